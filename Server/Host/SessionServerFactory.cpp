#include "Server/Core/SessionServer.h"
#include "Server/Core/ServiceEventLog.h"
#include "Server/Host/ServerEntry.h"
#include "Server/Host/ServiceBase.h"

namespace Korvix
{

namespace
{

// The session-list server as the service "Gatherwell": the service frame's handlers start
// and stop it, and its entries go to the frame's event log.
class SessionServerService : public ServiceBase, private ServiceEventLog
{
public:
    explicit SessionServerService(const AccessKey& key) : ServiceBase("Gatherwell"), m_server(key, *this) {}

    void OnStart(uint32_t argc, char** argv) override { m_server.OnStart(argc, argv); }
    void OnStop() override { m_server.OnStop(); }

private:
    void WriteInformation(const char* message) override { WriteEventLogEntry(message, kEventLogInformation); }

    // Destroyed before the frame whose event log it writes to: its session threads may
    // write entries until it has stopped them.
    SessionServer m_server;
};

} // namespace

std::unique_ptr<ServiceBase> CreateSessionServer(const AccessKey& key)
{
    return std::unique_ptr<ServiceBase>(new SessionServerService(key));
}

} // namespace Korvix
