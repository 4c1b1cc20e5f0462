// Sends arbitrary raw datagrams from a plain UDP socket to a started reliable-UDP peer on
// loopback: the unconnected ping and pong that the layer reads beside ENet's traffic on
// the same socket, anything else that carries the layer's prefix, and bytes for ENet
// itself. Whatever the bytes:
// - a ping (its magic, a 4-byte time and a flags byte, and anything after) is answered
//   with exactly one pong to its sender: the pong magic, the ping's time, and the peer's
//   offline response (cut at 400 bytes); a ping that asks for an answer only while
//   connections are accepted gets none from a peer that accepts none;
// - a pong (its magic and at least a 4-byte time) reaches the application as exactly one
//   packet: identifier 28, then everything after the magic, from the sender's address;
// - anything else with the prefix is dropped without an answer or a packet, and nothing
//   else ever becomes a pong packet or is answered with a pong.
//
// Input: byte 0 holds flags (bit 0: the peer accepts incoming connections); byte 1 gives
// the length of the offline response in pairs of bytes (taken round the rest of the
// input); then datagrams, each a flags byte (bit 0: sent as it is, else behind the
// layer's 3-byte prefix), a length byte and that many bytes.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Fuzz/FuzzCheck.h"
#include "Fuzz/QuietLog.h"
#include "Private/Transport/ReliableUdp/BitStream.h"
#include "Private/Transport/ReliableUdp/MessageIdentifiers.h"
#include "Private/Transport/ReliableUdp/RakPeerInterface.h"
#include "Tests/Support/PumpUntil.h"

using namespace Korvix;

namespace
{

typedef std::vector<unsigned char> Bytes;

using Korvix::FuzzRig::Check;

const unsigned char kPrefix[3] = {0x7F, 'G', 'W'};
const unsigned char kPingMagic[8] = {0x7F, 'G', 'W', '-', 'P', 'I', 'N', 'G'};
const unsigned char kPongMagic[8] = {0x7F, 'G', 'W', '-', 'P', 'O', 'N', 'G'};
const size_t kMaxResponse = 400;

bool StartsWith(const Bytes& bytes, const unsigned char* prefix, size_t length)
{
    return bytes.size() >= length && std::memcmp(bytes.data(), prefix, length) == 0;
}

// A non-blocking UDP socket on 127.0.0.1 that plays the remote machine.
struct RawSocket
{
    RawSocket()
    {
        descriptor = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        Check(descriptor >= 0 && bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
              getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) == 0);
        port = ntohs(address.sin_port);
        fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) | O_NONBLOCK);
    }

    void SendTo(unsigned short to, const Bytes& datagram) const
    {
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(to);
        // Loopback puts the datagram in the receiver's queue before sendto returns.
        Check(sendto(descriptor, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&address),
                     sizeof(address)) == static_cast<ssize_t>(datagram.size()));
    }

    // Everything that has arrived.
    std::vector<Bytes> Drain() const
    {
        std::vector<Bytes> received;
        unsigned char buffer[65536];
        for (;;)
        {
            const ssize_t length = recv(descriptor, buffer, sizeof(buffer), 0);
            if (length < 0)
            {
                return received;
            }
            received.emplace_back(buffer, buffer + length);
        }
    }

    int descriptor;
    unsigned short port;
};

// A peer started on a fresh host for each input, so that no half-open ENet connection
// left by one input changes what the next one sees.
RakNet::RakPeerInterface* StartPeer(unsigned short& port)
{
    for (int attempt = 0; attempt < 20; ++attempt)
    {
        if (port == 0)
        {
            port = Test::FindFreeUdpPort();
        }
        RakNet::RakPeerInterface* peer = RakNet::RakPeerInterface::GetInstance();
        RakNet::SocketDescriptor descriptor(port, nullptr);
        if (peer->Startup(2, &descriptor, 1, RakNet::RakNetSmartPtr<RakNet::SignaledEvent>()) ==
            RakNet::RAKNET_STARTED)
        {
            return peer;
        }
        RakNet::RakPeerInterface::DestroyInstance(peer);
        port = 0;
    }
    Check(false);
    return nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzRig::SilenceLog();
    static RawSocket s_remote;
    static unsigned short s_peerPort = 0;

    if (size < 2)
    {
        return 0;
    }
    const bool accepting = (data[0] & 1) != 0;
    Bytes response(static_cast<size_t>(data[1]) * 2);
    for (size_t i = 0; i < response.size(); ++i)
    {
        response[i] = size > 2 ? data[2 + i % (size - 2)] : static_cast<unsigned char>(i);
    }

    RakNet::RakPeerInterface* peer = StartPeer(s_peerPort);
    peer->SetMaximumIncomingConnections(accepting ? 1 : 0);
    if (!response.empty())
    {
        peer->SetOfflinePingResponse(reinterpret_cast<const char*>(response.data()),
                                     static_cast<unsigned int>(response.size()));
    }
    if (response.size() > kMaxResponse)
    {
        response.resize(kMaxResponse);
    }
    const RakNet::SystemAddress remote("127.0.0.1", s_remote.port);
    RakNet::BitStream scratch;
    s_remote.Drain();

    bool enetTraffic = false;
    size_t offset = 2;
    while (offset + 2 <= size)
    {
        const bool asIs = (data[offset] & 1) != 0;
        const size_t length = data[offset + 1];
        offset += 2;
        const size_t available = length < size - offset ? length : size - offset;
        Bytes datagram;
        if (!asIs)
        {
            datagram.assign(kPrefix, kPrefix + sizeof(kPrefix));
        }
        datagram.insert(datagram.end(), data + offset, data + offset + available);
        offset += available;
        if (datagram.empty())
        {
            continue;
        }

        enetTraffic = enetTraffic || !StartsWith(datagram, kPrefix, sizeof(kPrefix));
        s_remote.SendTo(s_peerPort, datagram);
        peer->RunUpdateCycle(scratch);

        std::vector<Bytes> pongPackets;
        for (RakNet::Packet* packet = peer->Receive(); packet != nullptr; packet = peer->Receive())
        {
            if (packet->length > 0 && packet->data[0] == RakNet::ID_UNCONNECTED_PONG)
            {
                Check(packet->systemAddress == remote);
                pongPackets.emplace_back(packet->data, packet->data + packet->length);
            }
            peer->DeallocatePacket(packet);
        }
        std::vector<Bytes> pongs;
        for (const Bytes& answer : s_remote.Drain())
        {
            if (StartsWith(answer, kPongMagic, sizeof(kPongMagic)))
            {
                pongs.push_back(answer);
            }
        }

        const bool ping = datagram.size() >= sizeof(kPingMagic) + 5 && StartsWith(datagram, kPingMagic, sizeof(kPingMagic));
        const bool pong = datagram.size() >= sizeof(kPongMagic) + 4 && StartsWith(datagram, kPongMagic, sizeof(kPongMagic));
        if (ping)
        {
            const bool onlyIfAccepting = (datagram[sizeof(kPingMagic) + 4] & 1) != 0;
            Check(pongPackets.empty());
            if (onlyIfAccepting && !accepting)
            {
                Check(pongs.empty());
            }
            else
            {
                Bytes expected(kPongMagic, kPongMagic + sizeof(kPongMagic));
                expected.insert(expected.end(), datagram.begin() + sizeof(kPingMagic),
                                datagram.begin() + sizeof(kPingMagic) + 4);
                expected.insert(expected.end(), response.begin(), response.end());
                // Bytes for ENet may have opened a connection that takes the one slot.
                Check(pongs.size() == 1 || (onlyIfAccepting && enetTraffic && pongs.empty()));
                Check(pongs.empty() || pongs[0] == expected);
            }
        }
        else if (pong)
        {
            Bytes expected(1, RakNet::ID_UNCONNECTED_PONG);
            expected.insert(expected.end(), datagram.begin() + sizeof(kPongMagic), datagram.end());
            Check(pongPackets.size() == 1 && pongPackets[0] == expected);
            Check(pongs.empty());
        }
        else
        {
            Check(pongPackets.empty() && pongs.empty());
        }
    }

    peer->Shutdown(0);
    RakNet::RakPeerInterface::DestroyInstance(peer);
    return 0;
}
