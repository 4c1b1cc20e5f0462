// Feeds arbitrary sync messages from one peer to a client's sync manager, as they would
// arrive on message 140, with an Update after each. Whatever the bytes, the manager must
// neither crash nor touch memory it does not own; a peer that breaks the protocol is
// refused and its link closed.
//
// Input: one flags byte (bit 0: the peer's identity is accepted first), then messages,
// each an unsigned 16-bit big-endian length and that many bytes (the message without its
// identifier byte, which the target adds).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Private/NetworkInMessageImpl.h"
#include "Private/NetworkOutMessageImpl.h"
#include "Private/Sync/SyncManagerImpl.h"
#include "Private/UserImpl.h"
#include "Public/ListenerList.h"
#include "Public/Logger.h"
#include "Public/NetworkConnection.h"
#include "Public/NetworkConnectionListener.h"
#include "Public/ObjectElement.h"
#include "Public/SyncManager.h"
#include "Public/XSocket.h"
#include "Tests/Support/StubConnection.h"

using namespace Korvix;

namespace
{

// Swallows log lines: refusals are expected by the thousand.
class QuietWriter : public LogWriter
{
public:
    void WriteLogEntry(LogSeverity, const std::string&) override {}
};

// The manager's one peer: everything sent to it is dropped; Disconnect tells the
// listeners at once, as a real connection does.
class FuzzConnection : public Test::StubConnection
{
public:
    FuzzConnection() : m_connected(true) {}

    bool IsConnected() const override { return m_connected; }
    unsigned long long GetConnectionGUID() const override { return 1; }
    bool Send(const ref_ptr<NetworkOutMessage>&, MessagePriority, MessageReliability, MessageChannel, bool) override
    {
        return true;
    }
    void Disconnect() override
    {
        if (m_connected)
        {
            m_connected = false;
            m_listeners->NotifyListeners(&NetworkConnectionListener::OnDisconnected, ref_ptr<NetworkConnection>(this));
        }
    }
    ref_ptr<XString> GetRemoteAddress() const override { return new XString("fuzz"); }

    void Deliver(const std::vector<unsigned char>& bytes)
    {
        const ref_ptr<NetworkConnection> self(this);
        for (int i = m_listeners->GetListenerCount() - 1; i >= 0; --i)
        {
            NetworkInMessageImpl reader(bytes.data(), static_cast<unsigned int>(bytes.size()));
            reader.ReadByte();
            m_listeners->NotifyListener(i, &NetworkConnectionListener::OnMessageReceived, self, reader);
        }
    }

private:
    bool m_connected;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static QuietWriter s_writer;
    static ref_ptr<Logger> s_logger = [] {
        ref_ptr<Logger> logger = new Logger();
        logger->SetWriter(&s_writer);
        return logger;
    }();

    if (size == 0)
    {
        return 0;
    }

    ref_ptr<User> user = new UserImpl("Fuzz", 7, false);
    ref_ptr<User> other = new UserImpl("Other", 8, false);
    ref_ptr<Sync::SyncManager> manager = Sync::SyncManager::Create(MessageID::SyncData, Sync::AuthorityLevel::PrimaryClient, user);

    // Something for the peer's operations to meet: "/Root/a" (int), "/Root/o" (object of
    // another user, with a string child) and "/Root/arr" (int array of two entries).
    const ref_ptr<ObjectElement> root = manager->GetRootObject();
    root->CreateIntElement(new XString("a"), 5);
    root->CreateObjectElement(new XString("o"), new XString("T"), other.get())
        ->CreateStringElement(new XString("s"), new XString("v"));
    ref_ptr<IntArrayElement> array = root->CreateIntArrayElement(new XString("arr"));
    array->InsertValue(0, 1);
    array->InsertValue(1, 2);

    ref_ptr<FuzzConnection> connection = new FuzzConnection();
    manager->AddConnection(connection);

    if ((data[0] & 1) != 0)
    {
        ref_ptr<NetworkOutMessage> identity = new NetworkOutMessageImpl();
        identity->Write(static_cast<unsigned char>(MessageID::SyncData));
        identity->Write(static_cast<unsigned char>(0));
        identity->Write(static_cast<unsigned char>(Sync::AuthorityLevel::Server));
        identity->Write(42);
        identity->Write(std::string("Server"));
        identity->Write(-1);
        connection->Deliver(std::vector<unsigned char>(identity->GetData(), identity->GetData() + identity->GetSize()));
    }
    manager->Update();

    size_t offset = 1;
    while (offset + 2 <= size)
    {
        const size_t length = (static_cast<size_t>(data[offset]) << 8) | data[offset + 1];
        offset += 2;
        const size_t available = length < size - offset ? length : size - offset;
        std::vector<unsigned char> message;
        message.reserve(available + 1);
        message.push_back(MessageID::SyncData);
        message.insert(message.end(), data + offset, data + offset + available);
        offset += available;

        connection->Deliver(message);
        manager->Update();
    }

    manager->IsFullySynced();
    return 0;
}
