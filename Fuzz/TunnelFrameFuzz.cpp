// Feeds arbitrary bytes from a peer, as tunnel data (141) or tunnel control (142), to the
// two receivers of tunnel frames: a tunnel connection (on both its delivery paths) and a
// tunnel bridge. The carriers are real connections over in-memory sockets. A frame the
// bridge relays must leave byte for byte, with send parameters the transport accepts.
//
// Byte 0 of the input chooses the identifier (odd: control, even: data); the rest is the
// message after its identifier.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Fuzz/FuzzCheck.h"
#include "Private/Transport/NetworkConnectionImpl.h"
#include "Private/Transport/NetworkMessagePool.h"
#include "Private/Transport/TunnelBridge.h"
#include "Private/Transport/TunnelConnection.h"

using namespace Korvix;

namespace
{

typedef std::vector<unsigned char> Bytes;

using Korvix::FuzzRig::Check;

// An always-connected socket that keeps the last message sent on it.
class MemorySocket : public XSocket
{
public:
    uint64_t GetID() const override { return 1; }
    bool Send(const unsigned char* data, unsigned int size, MessagePriority priority, MessageReliability reliability,
              MessageChannel channel) override
    {
        Check(SendParameters::AreValid(priority, reliability, channel));
        m_last.assign(data, data + size);
        ++m_sendCount;
        return true;
    }
    ref_ptr<Receipt> RegisterListener(XSocketListener* listener) override
    {
        m_listener = listener;
        return CreateRegistrationReceipt(ref_ptr<MemorySocket>(this), &MemorySocket::Unregister, listener);
    }
    Status GetStatus() const override { return Connected; }
    bool IsConnected() const override { return true; }
    const std::string& GetRemoteSystemName() const override { return m_name; }
    unsigned short GetRemoteSystemPort() const override { return 1; }

    void Deliver(const Bytes& bytes)
    {
        m_listener->OnMessageReceivedAsync(this, bytes.data(), static_cast<unsigned int>(bytes.size()));
        m_listener->OnMessageReceived(this, bytes.data(), static_cast<unsigned int>(bytes.size()));
    }

    Bytes m_last;
    int m_sendCount = 0;

private:
    void Unregister(XSocketListener*) { m_listener = nullptr; }

    XSocketListener* m_listener = nullptr;
    std::string m_name = "memory";
};

// Reads every message it is given to the end.
class DrainingListener : public NetworkConnectionListener
{
public:
    void OnMessageReceived(const ref_ptr<NetworkConnection>&, NetworkInMessage& message) override
    {
        while (message.GetUnreadBitsCount() > 0)
        {
            message.ReadByte();
        }
    }
};

struct Rig
{
    Rig()
        : pool(new NetworkMessagePool(4)),
          tunnelSocket(new MemorySocket()),
          sessionSocket(new MemorySocket()),
          pairedSocket(new MemorySocket()),
          carrier(new NetworkConnectionImpl(pool)),
          session(new NetworkConnectionImpl(pool)),
          paired(new NetworkConnectionImpl(pool))
    {
        carrier->SetSocket(tunnelSocket);
        session->SetSocket(sessionSocket);
        paired->SetSocket(pairedSocket);
        tunnel = new TunnelConnection(carrier);
        bridge = new TunnelBridge(session, paired);
        for (int id = 134; id < 256; ++id)
        {
            tunnel->AddListener(static_cast<unsigned char>(id), &listener);
            tunnel->AddListenerAsync(static_cast<unsigned char>(id), &listener);
        }
    }

    ref_ptr_ts<NetworkMessagePool> pool;
    ref_ptr<MemorySocket> tunnelSocket;
    ref_ptr<MemorySocket> sessionSocket;
    ref_ptr<MemorySocket> pairedSocket;
    ref_ptr<NetworkConnectionImpl> carrier;
    ref_ptr<NetworkConnectionImpl> session;
    ref_ptr<NetworkConnectionImpl> paired;
    ref_ptr<TunnelConnection> tunnel;
    ref_ptr<TunnelBridge> bridge;
    DrainingListener listener;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Rig* rig = new Rig();
    if (size == 0)
    {
        return 0;
    }

    Bytes message(1, (data[0] & 1) ? MessageID::TunnelControl : MessageID::TunnelData);
    message.insert(message.end(), data + 1, data + size);
    message.shrink_to_fit();

    // The far side is there, so data frames reach the tunnel's listeners.
    rig->tunnelSocket->Deliver(Bytes{MessageID::TunnelControl, 0});
    rig->tunnelSocket->Deliver(message);

    const int before = rig->sessionSocket->m_sendCount;
    rig->pairedSocket->Deliver(message);
    if (message[0] == MessageID::TunnelData)
    {
        TunnelFrameView frame;
        const bool valid = ReadTunnelFrame(message.data(), static_cast<unsigned int>(message.size()), frame);
        Check(rig->sessionSocket->m_sendCount == before + (valid ? 1 : 0));
        if (valid)
        {
            Check(rig->sessionSocket->m_last == message);
        }
    }
    return 0;
}
