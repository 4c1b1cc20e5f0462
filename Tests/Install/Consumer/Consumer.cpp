// A C++ application of the installed client library. It connects to the server, creates
// a session and shares one value with another member of it:
//
//   gatherwell-consumer SESSION [SERVER [KEY-FILE]]
//
// It creates SESSION on SERVER (127.0.0.1 by default), puts "FromCpp" = 42 into the
// shared tree, and waits for another client to add "FromManaged" = 43. With KEY-FILE, the
// server's access key file, it gives the file's text to ClientConfig::SetAccessKey. The
// exit status is 0 once it has seen that value, 1 when a step does not happen within a
// minute.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "Public/IntElement.h"
#include "Public/ObjectElement.h"
#include "Public/Session.h"
#include "Public/SessionManager.h"
#include "Public/SharingManager.h"

using namespace Korvix;

namespace
{

const int kOwnValue = 42;
const int kPeerValue = 43;

// Runs the client's frames until `done` holds, waking when the client has work; false,
// with a line saying what did not happen, after a minute.
bool RunUntil(SharingManager& client, const char* what, const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done())
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            std::fprintf(stderr, "consumer: %s did not happen within a minute\n", what);
            return false;
        }
        client.WaitUntilUpdateDue(100);
        client.Update();
    }
    std::printf("consumer: %s\n", what);
    std::fflush(stdout);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf(stderr, "usage: gatherwell-consumer SESSION [SERVER [KEY-FILE]]\n");
        return 2;
    }
    const std::string sessionName = argv[1];
    const std::string server = argc > 2 ? argv[2] : "127.0.0.1";

    ref_ptr<ClientConfig> config(new ClientConfig(ClientRole::Primary));
    config->SetServerAddress(server);
    config->SetProfilerEnabled(false);
    if (argc > 3)
    {
        // The server's access key: the text of its key file.
        std::ifstream keyFile(argv[3]);
        std::stringstream keyText;
        keyText << keyFile.rdbuf();
        if (!keyFile || !config->SetAccessKey(keyText.str()))
        {
            std::fprintf(stderr, "consumer: no access key in %s\n", argv[3]);
            return 1;
        }
    }
    ref_ptr<SharingManager> client = SharingManager::Create(config);
    const ref_ptr<SessionManager>& sessions = client->GetSessionManager();

    if (!RunUntil(*client, "connected to the server", [&] { return sessions->IsServerConnected(); }))
    {
        return 1;
    }
    if (!sessions->CreateSession(ref_ptr<XString>(new XString(sessionName))))
    {
        std::fprintf(stderr, "consumer: the session could not be requested\n");
        return 1;
    }
    if (!RunUntil(*client, "created and joined the session", [&] {
            ref_ptr<Session> current = sessions->GetCurrentSession();
            return current != nullptr && current->IsJoined();
        }))
    {
        return 1;
    }

    ref_ptr<ObjectElement> root = client->GetRootSyncObject();
    ref_ptr<IntElement> own = root->CreateIntElement(ref_ptr<XString>(new XString("FromCpp")), kOwnValue);
    const ref_ptr<XString> peerName(new XString("FromManaged"));
    if (own == nullptr ||
        !RunUntil(*client, "received FromManaged = 43", [&] {
            ref_ptr<IntElement> peer = IntElement::Cast(root->GetElement(peerName));
            return peer != nullptr && peer->GetValue() == kPeerValue;
        }))
    {
        return 1;
    }
    return 0;
}
