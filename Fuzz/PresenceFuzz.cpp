// Feeds arbitrary user presence messages (145) from the paired device to both sides of
// presence: the primary's leader, which takes them as changes asked for by the
// secondary, and the secondary's follower, which takes them as the primary's pushes.
// Whatever the bytes:
// - a message that does not read (a name and a 32-bit mute value) changes nothing,
//   notifies nobody and sends nothing;
// - one that reads sets the user's name to the name read and mutes it when the value is
//   above zero, and notifies the listeners once (the follower) or twice (the leader);
// - the leader pushes both changes while paired, and nothing otherwise; the follower
//   never answers a push. The leader's pushes, read by a second follower, leave that
//   follower's user equal to the leader's.
//
// Input: byte 0 holds flags (bit 0: the devices are paired; bit 1: the follower has a
// user); then messages, each an unsigned 16-bit big-endian length and that many bytes
// (the message after its identifier byte).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Fuzz/QuietLog.h"
#include "Private/Transport/NetworkInMessageImpl.h"
#include "Private/Sessions/UserImpl.h"
#include "Private/Sessions/UserPresenceManagerFollowerImpl.h"
#include "Private/Sessions/UserPresenceManagerLeaderImpl.h"
#include "Public/MessageTypes.h"
#include "Public/UserPresenceManagerListener.h"
#include "Public/XString.h"
#include "Tests/Support/StubConnection.h"

using namespace Korvix;

namespace
{

typedef std::vector<unsigned char> Bytes;

void Check(bool condition)
{
    if (!condition)
    {
        abort();
    }
}

// The paired connection of one device: keeps what is sent on it.
class PairedConnection : public Test::StubConnection
{
public:
    explicit PairedConnection(bool connected) : m_connected(connected) {}

    bool IsConnected() const override { return m_connected; }
    unsigned long long GetConnectionGUID() const override { return 5; }
    bool Send(const ref_ptr<NetworkOutMessage>& msg, MessagePriority, MessageReliability, MessageChannel, bool) override
    {
        m_sent.emplace_back(msg->GetData(), msg->GetData() + msg->GetSize());
        return true;
    }
    void Disconnect() override { m_connected = false; }
    ref_ptr<XString> GetRemoteAddress() const override { return new XString("paired"); }

    // `body` is the message after its identifier byte.
    void Deliver(const Bytes& body)
    {
        Bytes message(1, MessageID::UserPresence);
        message.insert(message.end(), body.begin(), body.end());
        const ref_ptr<NetworkConnection> self(this);
        for (int i = m_listeners->GetListenerCount() - 1; i >= 0; --i)
        {
            NetworkInMessageImpl reader(message.data(), static_cast<unsigned int>(message.size()));
            reader.ReadByte();
            m_listeners->NotifyListener(i, &NetworkConnectionListener::OnMessageReceived, self, reader);
        }
    }

    std::vector<Bytes> m_sent;

private:
    bool m_connected;
};

class CountingListener : public UserPresenceManagerListener
{
public:
    void OnUserPresenceChanged(const ref_ptr<User>&) override { ++m_count; }
    int m_count = 0;
};

struct Presence
{
    std::string name;
    bool muted;
};

Presence Of(const ref_ptr<User>& user)
{
    return Presence{user->GetName()->GetString(), user->GetMuteState()};
}

bool Same(const Presence& a, const Presence& b)
{
    return a.name == b.name && a.muted == b.muted;
}

// What a presence message says, read as a peer's message is; false when it does not read.
bool Read(const Bytes& body, Presence& out)
{
    Bytes message(1, MessageID::UserPresence);
    message.insert(message.end(), body.begin(), body.end());
    NetworkInMessageImpl reader(message.data(), static_cast<unsigned int>(message.size()));
    reader.ReadByte();
    const ref_ptr<XString> name = reader.ReadString();
    const int mute = reader.ReadInt32();
    if (reader.HasFailed())
    {
        return false;
    }
    out = Presence{name->GetString(), mute > 0};
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzRig::SilenceLog();

    if (size == 0)
    {
        return 0;
    }
    const bool paired = (data[0] & 1) != 0;
    const bool followerHasUser = (data[0] & 2) != 0;

    ref_ptr<User> primaryUser = new UserImpl("primary", 3, false);
    ref_ptr<PairedConnection> leaderLink = new PairedConnection(paired);
    // Counted objects: a notification holds its manager until it returns.
    const ref_ptr<UserPresenceManagerLeaderImpl> leader = new UserPresenceManagerLeaderImpl(leaderLink, primaryUser);
    CountingListener leaderListener;
    leader->AddListener(&leaderListener);

    ref_ptr<User> secondaryUser = new UserImpl("secondary", 3, true);
    ref_ptr<PairedConnection> followerLink = new PairedConnection(paired);
    const ref_ptr<UserPresenceManagerFollowerImpl> follower = new UserPresenceManagerFollowerImpl(followerLink);
    if (followerHasUser)
    {
        follower->SetUser(secondaryUser);
    }
    CountingListener followerListener;
    follower->AddListener(&followerListener);

    // Hears the leader's pushes, as the secondary would.
    ref_ptr<User> mirrorUser = new UserImpl("mirror", 3, false);
    ref_ptr<PairedConnection> mirrorLink = new PairedConnection(paired);
    const ref_ptr<UserPresenceManagerFollowerImpl> mirror = new UserPresenceManagerFollowerImpl(mirrorLink);
    mirror->SetUser(mirrorUser);

    size_t offset = 1;
    while (offset + 2 <= size)
    {
        const size_t length = (static_cast<size_t>(data[offset]) << 8) | data[offset + 1];
        offset += 2;
        const size_t available = length < size - offset ? length : size - offset;
        const Bytes body(data + offset, data + offset + available);
        offset += available;

        Presence asked;
        const bool reads = Read(body, asked);

        // The leader->
        const Presence leaderBefore = Of(primaryUser);
        const int leaderNotices = leaderListener.m_count;
        const size_t leaderSent = leaderLink->m_sent.size();
        leaderLink->Deliver(body);
        if (!reads)
        {
            Check(Same(Of(primaryUser), leaderBefore));
            Check(leaderListener.m_count == leaderNotices);
            Check(leaderLink->m_sent.size() == leaderSent);
        }
        else
        {
            Check(Same(Of(primaryUser), asked));
            Check(leaderListener.m_count == leaderNotices + 2);
            Check(leaderLink->m_sent.size() == leaderSent + (paired ? 2 : 0));
            Check(leader->GetName()->GetString() == asked.name && leader->GetMuteState() == asked.muted);
        }
        for (size_t i = leaderSent; i < leaderLink->m_sent.size(); ++i)
        {
            const Bytes& push = leaderLink->m_sent[i];
            Check(!push.empty() && push[0] == MessageID::UserPresence);
            mirrorLink->Deliver(Bytes(push.begin() + 1, push.end()));
        }
        if (paired)
        {
            Check(Same(Of(mirrorUser), Of(primaryUser)) || leaderLink->m_sent.empty());
        }

        // The follower->
        const Presence followerBefore = Of(secondaryUser);
        const int followerNotices = followerListener.m_count;
        followerLink->Deliver(body);
        Check(followerLink->m_sent.empty());
        if (!reads)
        {
            Check(Same(Of(secondaryUser), followerBefore));
            Check(followerListener.m_count == followerNotices);
        }
        else
        {
            Check(followerListener.m_count == followerNotices + 1);
            Check(Same(Of(secondaryUser), followerHasUser ? asked : followerBefore));
            if (followerHasUser)
            {
                Check(follower->GetName()->GetString() == asked.name && follower->GetMuteState() == asked.muted);
            }
        }
    }
    Check(mirrorLink->m_sent.empty());
    return 0;
}
