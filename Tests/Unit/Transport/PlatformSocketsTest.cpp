// ctest: labels=unit
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "Private/Transport/Platform/Sockets.h"

namespace Korvix
{
namespace
{

// The bytes of a value as they lie in memory: network order puts the high byte first.
template <typename T>
std::vector<unsigned char> BytesOf(T value)
{
    std::vector<unsigned char> bytes(sizeof(value));
    std::memcpy(bytes.data(), &value, sizeof(value));
    return bytes;
}

TEST(PlatformSocketsTest, NetworkOrderPutsTheHighByteFirst)
{
    EXPECT_EQ((std::vector<unsigned char>{0x4E, 0x23}), BytesOf(Platform::HostToNetworkOrder16(20003)));
    const uint32_t loopbackInNetworkOrder = Platform::HostToNetworkOrder16(1) == 1 ? 0x7F000001u : 0x0100007Fu;
    EXPECT_EQ(0x7F000001u, Platform::NetworkToHostOrder32(loopbackInNetworkOrder));
}

// Only names the hosts file answers: a name that fails would ask the name service.
TEST(PlatformSocketsTest, ParsesDottedTextAndResolvesNamesToIPv4)
{
    const struct
    {
        const char* text;
        bool parsed;
        unsigned char bytes[4];
    } cases[] = {
        {"127.0.0.1", true, {127, 0, 0, 1}},
        {"192.168.1.20", true, {192, 168, 1, 20}},
        {"255.255.255.255", true, {255, 255, 255, 255}},
        {"localhost", true, {127, 0, 0, 1}},
        {"", false, {0, 0, 0, 0}},
        {nullptr, false, {0, 0, 0, 0}},
    };
    for (const auto& c : cases)
    {
        const char* name = c.text != nullptr ? c.text : "(null)";
        uint32_t address = 0xA5A5A5A5u;
        EXPECT_EQ(c.parsed, Platform::ParseOrResolveIPv4(c.text, address)) << name;
        if (c.parsed)
        {
            EXPECT_EQ((std::vector<unsigned char>(c.bytes, c.bytes + 4)), BytesOf(address)) << name;
        }
        else
        {
            EXPECT_EQ(0xA5A5A5A5u, address) << name << ": a failed parse leaves the address alone";
        }
    }
}

} // namespace
} // namespace Korvix
