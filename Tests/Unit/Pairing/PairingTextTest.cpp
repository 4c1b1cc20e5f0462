// ctest: labels=unit
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "Client/Core/Pairing/PairingInfo.h"
#include "Support/TestLog.h"

using namespace Korvix;

namespace
{

IPAddressV4 Address(const char* dotted)
{
    return IPAddressV4(std::string(dotted));
}

std::vector<std::string> Dotted(const PairingInfo& info)
{
    std::vector<std::string> out;
    for (const IPAddressV4& address : info.GetAddresses())
    {
        out.push_back(address.ToString());
    }
    return out;
}

TEST(PairingTextTest, EncodesTheDocumentedExample)
{
    PairingInfo info;
    info.SetAddresses({Address("192.168.1.20"), Address("10.0.0.5")});
    info.SetPort(20603);
    info.SetLocalKey(0x1234abcd);
    info.SetRemoteKey(7);
    EXPECT_EQ(info.Encode(), "Kvx>2;c0.a8.1.14;a.0.0.5;507b;1234abcd;7;");

    // An empty offer writes its zeros, and is not an offer.
    const std::string empty = PairingInfo().Encode();
    EXPECT_EQ(empty, "Kvx>0;0;0;0;");
    PairingInfo decoded;
    EXPECT_FALSE(decoded.Decode(empty));
}

TEST(PairingTextTest, DecodesTheLenientFormsOfTheStandardConversion)
{
    struct Case
    {
        const char* text;
        std::vector<std::string> addresses;
        unsigned short port;
        int localKey;
        int remoteKey;
    } const cases[] = {
        {"Kvx>2;c0.a8.1.14;a.0.0.5;507b;1;2;", {"192.168.1.20", "10.0.0.5"}, 20603, 1, 2},
        {"Kvx>1;C0.A8.1.14;507B;A;B;", {"192.168.1.20"}, 20603, 10, 11},
        {"Kvx>0x1;;0xc0.0XA8..1.14;;507b;;1;2", {"192.168.1.20"}, 20603, 1, 2},
        {"Kvx>1; 7f.0.0.1;+507b;-1;7fffffff;", {"127.0.0.1"}, 20603, -1, 2147483647},
        // The low 8 bits of an address piece, the low 16 of the port.
        {"Kvx>1;1ff.0.0.1;1507b;0;0;", {"255.0.0.1"}, 20603, 0, 0},
        // Reading stops at the first character that is not a digit.
        {"Kvx>1zz;7f.0.0.1x;507bq;5k;6 ;", {"127.0.0.1"}, 20603, 5, 6},
        // Tokens after the remote key are ignored.
        {"Kvx>1;7f.0.0.1;507b;1;2;whatever;more;", {"127.0.0.1"}, 20603, 1, 2},
        // "0x" without a digit after it is the number 0 followed by other text.
        {"Kvx>1;7f.0x.0.1;507b;0x;1;", {"127.0.0.1"}, 20603, 0, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        PairingInfo info;
        ASSERT_TRUE(info.Decode(c.text));
        EXPECT_EQ(Dotted(info), c.addresses);
        EXPECT_EQ(info.GetPort(), c.port);
        EXPECT_EQ(info.GetLocalKey(), c.localKey);
        EXPECT_EQ(info.GetRemoteKey(), c.remoteKey);
    }
}

TEST(PairingTextTest, RefusesEveryMalformedOffer)
{
    Korvix::Test::ScopedTestLogger log;
    const char* const cases[] = {
        "",
        "Kvx",
        "Kvx>",
        "Kvx>;;;",
        " Kvx>1;7f.0.0.1;507b;1;2;",   // text before the prefix
        "kvx>1;7f.0.0.1;507b;1;2;",    // the prefix in another case
        "Kvx>0;507b;1;2;",             // no address
        "Kvx>zz;7f.0.0.1;507b;1;2;",   // a count without digits
        "Kvx>2;7f.0.0.1;507b;1;2;",    // fewer addresses than counted
        "Kvx>7fffffff;7f.0.0.1;",      // a count far beyond the tokens
        "Kvx>100000000;7f.0.0.1;507b;1;2;", // a count beyond 32 bits
        "Kvx>1;7f.0.1;507b;1;2;",      // three pieces
        "Kvx>1;7f.0.0.0.1;507b;1;2;",  // five pieces
        "Kvx>1;7f..0.1;507b;1;2;",     // empty pieces do not count
        "Kvx>1;7f.0.0.g;507b;1;2;",    // a piece without digits
        "Kvx>1;100000000.0.0.1;507b;1;2;", // a piece beyond 32 bits
        "Kvx>1;7f.0.0.1;",             // ends after the addresses
        "Kvx>1;7f.0.0.1;507b;",        // ends after the port
        "Kvx>1;7f.0.0.1;507b;1;",      // ends after the local key
        "Kvx>1;7f.0.0.1;;507b;;1;;",   // doubled separators do not make tokens
        "Kvx>1;7f.0.0.1;x;1;2;",       // a port without digits
        "Kvx>1;7f.0.0.1;0;1;2;",       // port 0
        "Kvx>1;7f.0.0.1;10000;1;2;",   // port 0 in its low 16 bits
        "Kvx>1;7f.0.0.1;507b;ffffffff;2;", // a key beyond the signed range
        "Kvx>1;7f.0.0.1;507b;1;-80000001;",
        "Kvx>1;7f.0.0.1;507b;1;fffffffffffffffffffff;",
        "Kvx>1;7f.0.0.1;507b;-;2;",    // a sign alone
    };
    for (const char* text : cases)
    {
        SCOPED_TRACE(text);
        PairingInfo info;
        EXPECT_FALSE(info.Decode(text));
    }
    EXPECT_EQ(log.Writer().Count("Refusing a pairing offer for port 0", 2), 2u);
}

// The address count is checked against the tokens before any address is read: it must be
// positive, and each address needs a token of its own before the port and the two keys.
TEST(PairingTextTest, TheAddressCountMustBePositiveAndFitTheTokens)
{
    struct Case
    {
        const char* what;
        const char* text;
        bool accepted;
        size_t addresses;
    } const cases[] = {
        {"negative", "Kvx>-1;507b;1;2;", false, 0},
        {"negative, with an address after it", "Kvx>-1;7f.0.0.1;507b;1;2;", false, 0},
        {"the most negative", "Kvx>-80000000;7f.0.0.1;507b;1;2;", false, 0},
        {"zero", "Kvx>0;507b;1;2;", false, 0},
        {"zero, with an address after it", "Kvx>0;7f.0.0.1;507b;1;2;", false, 0},
        {"one more than the tokens hold", "Kvx>2;7f.0.0.1;7f.0.0.2;507b;1;", false, 0},
        {"addresses where the port and keys should be", "Kvx>4;7f.0.0.1;7f.0.0.2;7f.0.0.3;7f.0.0.4;", false, 0},
        {"the largest count", "Kvx>7fffffff;7f.0.0.1;507b;1;2;", false, 0},
        {"one", "Kvx>1;7f.0.0.1;507b;1;2;", true, 1},
        {"as many as the tokens hold", "Kvx>3;7f.0.0.1;7f.0.0.2;7f.0.0.3;507b;1;2;", true, 3},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        PairingInfo info;
        EXPECT_EQ(c.accepted, info.Decode(c.text));
        if (c.accepted)
        {
            EXPECT_EQ(c.addresses, info.GetAddresses().size());
        }
    }
}

// Whatever the addresses, port and keys a receiver can hold, the text reads back to the
// same offer.
TEST(PairingTextTest, EveryOfferReadsBackFromItsText)
{
    std::mt19937 random(20603);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> port(1, 65535);
    std::uniform_int_distribution<int> key(0, 2147483647);
    std::uniform_int_distribution<int> count(1, 12);
    for (int round = 0; round < 2000; ++round)
    {
        PairingInfo offer;
        std::vector<IPAddressV4> addresses(count(random));
        for (IPAddressV4& address : addresses)
        {
            for (int i = 0; i < 4; ++i)
            {
                address[i] = static_cast<unsigned char>(byte(random));
            }
        }
        offer.SetAddresses(addresses);
        offer.SetPort(static_cast<unsigned short>(port(random)));
        offer.SetLocalKey(round == 0 ? 2147483647 : key(random));
        offer.SetRemoteKey(round == 0 ? 0 : key(random));

        const std::string text = offer.Encode();
        SCOPED_TRACE(text);
        ASSERT_EQ(text.find_first_not_of("Kvx>0123456789abcdef.;"), std::string::npos);
        PairingInfo decoded;
        ASSERT_TRUE(decoded.Decode(text));
        EXPECT_EQ(Dotted(decoded), Dotted(offer));
        EXPECT_EQ(decoded.GetPort(), offer.GetPort());
        EXPECT_EQ(decoded.GetLocalKey(), offer.GetLocalKey());
        EXPECT_EQ(decoded.GetRemoteKey(), offer.GetRemoteKey());
        EXPECT_EQ(decoded.Encode(), text);
    }
}

TEST(PairingTextTest, LogFormHidesBothKeys)
{
    struct Case
    {
        const char* text;
        const char* masked;
    } const cases[] = {
        {"Kvx>2;c0.a8.1.14;a.0.0.5;507b;1234abcd;7;", "Kvx>2;c0.a8.1.14;a.0.0.5;507b;*;*;"},
        {"Kvx>1;;7f.0.0.1;;507b;;5a5a;;6b6b", "Kvx>1;;7f.0.0.1;;507b;;*;;*"},
        {"Kvx>-1;507b;5a5a;6b6b;", "Kvx>-1;507b;*;*;"},
        {"Kvx>1;7f.0.0.1;507b;5a5a;6b6b;tail;", "Kvx>1;7f.0.0.1;507b;*;*;tail;"},
        // A count that does not read hides everything after it.
        {"Kvx>q;7f.0.0.1;507b;5a5a;6b6b;", "Kvx>q;*;*;*;*;"},
        // A count as large as it gets: no token stands where keys would.
        {"Kvx>7fffffff;7f.0.0.1;507b;1;2;", "Kvx>7fffffff;7f.0.0.1;507b;1;2;"},
        // Not an offer: shown as it is.
        {"hello;world", "hello;world"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(PairingInfo::MaskKeys(c.text), c.masked);
    }
}

} // namespace
