// ctest: labels=net
// Voice over real loopback connections: clients send message 143 to a session's voice
// processor and hear each other through the mixer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "Private/Voice/AudioConnectionClient.h"
#include "Private/Voice/ServerMixer/AudioSessionProcessorServer.h"
#include "Public/XSocketManager.h"
#include "Support/LoopbackConnectionKit.h"
#include "Support/PumpUntil.h"
#include "Support/TestLog.h"
#include "Unit/Voice/VoiceFakes.h"

using namespace Korvix;
using Korvix::Test::ConnectionEnd;
using Korvix::Test::PumpUntil;
using Korvix::Test::RecordingConnectionListener;
using Korvix::Test::TokenHandshakeLogic;

namespace
{

// What a client heard: each message's sample value (see VoiceTest::HeardValue).
std::vector<float> HeardValues(const RecordingConnectionListener& listener)
{
    std::vector<float> values;
    for (const std::vector<unsigned char>& body : listener.Bodies())
    {
        values.push_back(VoiceTest::HeardValue(body));
    }
    return values;
}

TEST(VoiceOverLoopbackTest, ClientsHearEachOtherAndAMalformedMessageHarmsNothing)
{
    Korvix::Test::ScopedTestLogger log;
    ref_ptr<XSocketManager> server = XSocketManager::Create();
    ref_ptr<XSocketManager> client = XSocketManager::Create();
    ref_ptr<AudioSessionProcessorServer> voice = new AudioSessionProcessorServer();

    const int kClients = 3; // the third never talks
    std::vector<std::unique_ptr<ConnectionEnd>> serverEnds;
    std::vector<std::unique_ptr<ConnectionEnd>> clientEnds;
    std::vector<std::unique_ptr<RecordingConnectionListener>> heard;
    for (int i = 0; i < kClients; ++i)
    {
        const unsigned short port = Korvix::Test::FindFreeUdpPort();
        ASSERT_NE(port, 0);
        serverEnds.emplace_back(new ConnectionEnd(new TokenHandshakeLogic(10 + i, 20 + i)));
        clientEnds.emplace_back(new ConnectionEnd(new TokenHandshakeLogic(20 + i, 10 + i)));
        serverEnds.back()->Listen(server, port);
        clientEnds.back()->Open(client, port);
        ASSERT_TRUE(PumpUntil({server.get(), client.get()},
                              [&] { return serverEnds.back()->Succeeded() && clientEnds.back()->Succeeded(); }));
        voice->AddConnection(serverEnds.back()->Connection());
        heard.emplace_back(new RecordingConnectionListener());
        clientEnds.back()->Connection()->AddListener(143, heard.back().get());
    }

    auto send = [&](int who, float value) {
        ref_ptr<AudioPacket> packet = VoiceTest::MakeTone(value);
        ref_ptr<NetworkOutMessage> message = clientEnds[who]->Connection()->CreateMessage(143);
        AudioConnectionClient::ConvertAudioPacketToNetworkOutMessage(packet, message);
        clientEnds[who]->Connection()->Send(message, MessagePriority::Immediate, MessageReliability::ReliableOrdered,
                                            MessageChannel::Audio, true);
    };

    // A malformed message first: a stream count that does not fit. The server drops it
    // with a warning and the connection goes on.
    {
        ref_ptr<NetworkOutMessage> bad = clientEnds[0]->Connection()->CreateMessage(143);
        bad->Write(static_cast<unsigned char>(5));
        bad->Write(static_cast<unsigned int>(1 | 7 << 3 | 7 << 6 | 3 << 9 | 960 << 13));
        clientEnds[0]->Connection()->Send(bad, MessagePriority::Immediate, MessageReliability::ReliableOrdered,
                                          MessageChannel::Audio, true);
    }

    // Talk as clients do, one packet each per round, until both have heard the other.
    // The mixer works only when packets arrive, so talking goes on while waiting.
    int rounds = 0;
    auto heardEachOther = [&] {
        if (rounds < 500)
        {
            send(0, 0.25f);
            send(1, 0.5f);
            ++rounds;
        }
        const std::vector<float> toA = HeardValues(*heard[0]);
        const std::vector<float> toB = HeardValues(*heard[1]);
        return toA.size() >= 30 && toB.size() >= 30 && std::count(toA.begin(), toA.end(), 0.5f) > 0 &&
               std::count(toB.begin(), toB.end(), 0.25f) > 0;
    };
    ASSERT_TRUE(PumpUntil({server.get(), client.get()}, heardEachOther));
    EXPECT_EQ(log.Writer().Count("m_actualStreamCount <= m_maxStreamCount", 1), 1u);

    // A hears silence (when mixed alone) or B, never itself; B likewise.
    const std::vector<float> toA = HeardValues(*heard[0]);
    const std::vector<float> toB = HeardValues(*heard[1]);
    for (float v : toA)
    {
        EXPECT_TRUE(v == 0.0f || v == 0.5f) << v;
    }
    for (float v : toB)
    {
        EXPECT_TRUE(v == 0.0f || v == 0.25f) << v;
    }
    EXPECT_GT(std::count(toA.begin(), toA.end(), 0.5f), 0);
    EXPECT_GT(std::count(toB.begin(), toB.end(), 0.25f), 0);
    EXPECT_EQ(heard[2]->MessageCount(), 0) << "a connection that never sent voice hears none";
    EXPECT_TRUE(serverEnds[0]->Connection()->IsConnected());

    for (int i = 0; i < kClients; ++i)
    {
        voice->RemoveConnection(serverEnds[i]->Connection());
        clientEnds[i]->Close();
        serverEnds[i]->Close();
    }
}

} // namespace
