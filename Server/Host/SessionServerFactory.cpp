/*
 * Builds the session server from an access key and hands the caller sole ownership of it as a
 * ServiceBase.
 */
#include "Server/Core/SessionServer.h"
#include "Server/Host/ServerEntry.h"
#include "Server/Host/ServiceBase.h"

namespace Korvix
{

std::unique_ptr<ServiceBase> CreateSessionServer(const AccessKey& key)
{
    return std::unique_ptr<ServiceBase>(new SessionServer(key));
}

} // namespace Korvix
