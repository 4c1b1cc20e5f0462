// Feeds arbitrary sync messages from one peer to a sync manager, as they would arrive on
// message 140, with an Update after each: a primary client's manager hearing its server,
// or a server's manager hearing an untrusted client, with a second, well-behaved client
// (the observer) connected to the same server. Whatever the bytes, the manager must
// neither crash nor touch memory it does not own, and:
// - a peer that the manager refuses ("... refused: ...") is disconnected by the end of
//   that delivery and Update, and a peer is never disconnected without an error line;
// - on the server, what a refused operation did not finish never reaches the tree: once
//   the server and the observer have exchanged everything, their trees are equal. Every
//   change the server keeps is relayed to the observer, so an operation refused halfway
//   through its Apply, or a change made without being relayed, shows up as a difference;
// - the observer is never refused and never loses its link.
//
// Input: one flags byte (bit 0: the peer's identity is accepted first; bit 1: the manager
// under test is the server's), then messages, each an unsigned 16-bit big-endian length
// and that many bytes (the message without its identifier byte, which the target adds).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "Fuzz/FuzzCheck.h"
#include "Private/Transport/NetworkInMessageImpl.h"
#include "Private/Transport/NetworkOutMessageImpl.h"
#include "Private/Sync/SyncManagerImpl.h"
#include "Private/Sessions/UserImpl.h"
#include "Public/ListenerList.h"
#include "Public/Logger.h"
#include "Public/NetworkConnection.h"
#include "Public/NetworkConnectionListener.h"
#include "Public/ObjectElement.h"
#include "Public/SyncManager.h"
#include "Public/XSocket.h"
#include "Tests/Support/StubConnection.h"
#include "Harness/SyncTreeSnapshot.h"

using namespace Korvix;

namespace
{

using Korvix::FuzzRig::Check;

// Counts the error lines: a refusal, and every other reason to break a connection, is
// one. Refusals are expected by the thousand, so nothing is printed.
class CountingWriter : public LogWriter
{
public:
    void WriteLogEntry(LogSeverity severity, const std::string& text) override
    {
        if (severity == LogSeverity::Error)
        {
            ++m_errors;
            if (text.find(" refused: ") != std::string::npos)
            {
                ++m_refusals;
            }
        }
    }

    int m_errors = 0;
    int m_refusals = 0;
};

// The peer under fuzz: everything sent to it is dropped; Disconnect tells the listeners
// at once, as a real connection does.
class FuzzConnection : public Test::StubConnection
{
public:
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
    bool m_connected = true;
};

// One end of the in-process link between the server and the observer: what is sent
// waits in the other end's queue until Deliver.
class LinkEnd : public Test::StubConnection
{
public:
    static void Join(LinkEnd* a, LinkEnd* b)
    {
        a->m_other = b;
        b->m_other = a;
    }

    bool IsConnected() const override { return m_connected; }
    unsigned long long GetConnectionGUID() const override { return reinterpret_cast<unsigned long long>(this); }
    bool Send(const ref_ptr<NetworkOutMessage>& msg, MessagePriority, MessageReliability, MessageChannel, bool) override
    {
        if (m_connected && m_other != nullptr)
        {
            m_other->m_queue.emplace_back(msg->GetData(), msg->GetData() + msg->GetSize());
        }
        return m_connected;
    }
    // The observer's link must never be closed; the target stops at the first attempt.
    void Disconnect() override { m_connected = false; }
    ref_ptr<XString> GetRemoteAddress() const override { return new XString("observer"); }

    size_t Deliver()
    {
        size_t delivered = 0;
        const ref_ptr<NetworkConnection> self(this);
        while (!m_queue.empty())
        {
            const std::vector<unsigned char> bytes = std::move(m_queue.front());
            m_queue.pop_front();
            for (int i = m_listeners->GetListenerCount() - 1; i >= 0; --i)
            {
                NetworkInMessageImpl reader(bytes.data(), static_cast<unsigned int>(bytes.size()));
                reader.ReadByte();
                m_listeners->NotifyListener(i, &NetworkConnectionListener::OnMessageReceived, self, reader);
            }
            ++delivered;
        }
        return delivered;
    }

private:
    LinkEnd* m_other = nullptr;
    std::deque<std::vector<unsigned char>> m_queue;
    bool m_connected = true;
};

ref_ptr<NetworkOutMessage> IdentityMessage(Sync::AuthorityLevel level, int systemID, const char* name, int userID)
{
    ref_ptr<NetworkOutMessage> identity = new NetworkOutMessageImpl();
    identity->Write(static_cast<unsigned char>(MessageID::SyncData));
    identity->Write(static_cast<unsigned char>(Sync::SyncManagerImpl::kIdentityInfo));
    identity->Write(static_cast<unsigned char>(level));
    identity->Write(systemID);
    identity->Write(std::string(name));
    identity->Write(userID);
    return identity;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static CountingWriter s_writer;
    static ref_ptr<Logger> s_logger = [] {
        ref_ptr<Logger> logger = new Logger();
        logger->SetWriter(&s_writer);
        return logger;
    }();

    if (size == 0)
    {
        return 0;
    }
    const bool identityFirst = (data[0] & 1) != 0;
    const bool serverRole = (data[0] & 2) != 0;

    const int kFuzzUserID = 9;
    const int kObserverUserID = 8;
    ref_ptr<User> self = serverRole ? new UserImpl("SessionServer", -1, false) : new UserImpl("Fuzz", 7, false);
    ref_ptr<User> observerUser = new UserImpl("Observer", kObserverUserID, false);
    ref_ptr<Sync::SyncManager> manager = Sync::SyncManager::Create(
        MessageID::SyncData, serverRole ? Sync::AuthorityLevel::Server : Sync::AuthorityLevel::PrimaryClient, self);
    Sync::SyncManagerImpl* impl = static_cast<Sync::SyncManagerImpl*>(manager.get());

    // Something for the peer's operations to meet: "/Root/a" (int), "/Root/o" (object of
    // the observer's user, with a string child) and "/Root/arr" (int array of two entries).
    const ref_ptr<ObjectElement> root = manager->GetRootObject();
    root->CreateIntElement(new XString("a"), 5);
    root->CreateObjectElement(new XString("o"), new XString("T"), observerUser.get())
        ->CreateStringElement(new XString("s"), new XString("v"));
    ref_ptr<IntArrayElement> array = root->CreateIntArrayElement(new XString("arr"));
    array->InsertValue(0, 1);
    array->InsertValue(1, 2);

    ref_ptr<FuzzConnection> connection = new FuzzConnection();
    manager->AddConnection(connection);

    // The server's observer, joined as a session joins a client: its user is pinned.
    ref_ptr<Sync::SyncManager> observer;
    ref_ptr<LinkEnd> serverEnd;
    ref_ptr<LinkEnd> observerEnd;
    if (serverRole)
    {
        impl->SetPeerUserID(connection, kFuzzUserID);
        observer = Sync::SyncManager::Create(MessageID::SyncData, Sync::AuthorityLevel::PrimaryClient, observerUser);
        serverEnd = new LinkEnd();
        observerEnd = new LinkEnd();
        LinkEnd::Join(serverEnd.get(), observerEnd.get());
        manager->AddConnection(serverEnd);
        observer->AddConnection(observerEnd);
        impl->SetPeerUserID(serverEnd, kObserverUserID);
    }

    // Updates both and delivers between the server and the observer until nothing moves
    // (the link never stays busy when nobody changes anything), then compares their trees.
    const auto settleAndCompare = [&] {
        if (!serverRole)
        {
            return;
        }
        bool settled = false;
        for (int round = 0; round < 64 && !settled; ++round)
        {
            manager->Update();
            observer->Update();
            Check(serverEnd->IsConnected() && observerEnd->IsConnected());
            settled = serverEnd->Deliver() + observerEnd->Deliver() == 0;
        }
        Check(settled);
        Check(Test::TakeSnapshot(manager->GetRootObject()) == Test::TakeSnapshot(observer->GetRootObject()));
    };

    // One step: the delivery (or nothing) and an Update; then the peer invariants.
    const auto step = [&](const std::vector<unsigned char>* bytes) {
        const int errorsBefore = s_writer.m_errors;
        const int refusalsBefore = s_writer.m_refusals;
        const bool connectedBefore = connection->IsConnected();
        if (bytes != nullptr)
        {
            connection->Deliver(*bytes);
        }
        manager->Update();
        if (s_writer.m_refusals > refusalsBefore)
        {
            Check(!connection->IsConnected());
        }
        if (connectedBefore && !connection->IsConnected())
        {
            Check(s_writer.m_errors > errorsBefore);
        }
        settleAndCompare();
    };

    if (identityFirst)
    {
        const ref_ptr<NetworkOutMessage> identity =
            serverRole ? IdentityMessage(Sync::AuthorityLevel::PrimaryClient, 43, "Client", kFuzzUserID)
                       : IdentityMessage(Sync::AuthorityLevel::Server, 42, "Server", -1);
        const std::vector<unsigned char> bytes(identity->GetData(), identity->GetData() + identity->GetSize());
        step(&bytes);
    }
    else
    {
        step(nullptr);
    }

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
        step(&message);
    }

    manager->IsFullySynced();
    if (serverRole)
    {
        manager->RemoveConnection(serverEnd);
        observer->RemoveConnection(observerEnd);
    }
    return 0;
}
