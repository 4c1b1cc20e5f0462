/*
 * Checks string holding, hashing and splitting against fixed expected results. The string cases
 * build reference-counted strings from raw bytes and compare length, content and equality. The
 * hash cases pin exact values, then tie the two hash functions together: they agree on text
 * without NUL bytes and part where a NUL stands inside the buffer. The last case runs the splitter
 * over a table of texts and separators, including a text with nothing to return.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Private/Utils/StringUtils.h"
#include "Public/HashString.h"
#include "Public/XString.h"

namespace Korvix
{
namespace
{

ref_ptr<XString> MakeString(const std::string& text)
{
    return new XString(text);
}

TEST(XStringTest, HoldsTheTextAsOpaqueBytes)
{
    // The explicit length 4 is needed: built from the bare literal, the string would stop at the
    // NUL and hold only "a".
    const std::string withNul("a\0b\xff", 4);
    ref_ptr<XString> s = MakeString(withNul);
    EXPECT_EQ(4u, s->GetLength());
    EXPECT_EQ(withNul, s->GetString());

    ref_ptr<XString> empty = new XString();
    EXPECT_EQ(0u, empty->GetLength());
    EXPECT_TRUE(empty->IsEqual(MakeString("")));
}

TEST(XStringTest, IsEqualComparesEveryByte)
{
    struct Case
    {
        std::string other;
        bool equal;
    };
    const Case cases[] = {
        {"abc", true},
        {"abd", false},
        {"ab", false},
        {"abcd", false},
        {std::string("abc\0", 4), false},
        {"ABC", false},
    };
    ref_ptr<XString> abc = MakeString("abc");
    EXPECT_EQ(3u, abc->GetLength());
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.other);
        EXPECT_EQ(c.equal, abc->IsEqual(MakeString(c.other)));
        // Asked from both sides, so that a shorter text cannot pass as equal merely because it is
        // a prefix of the longer one.
        EXPECT_EQ(c.equal, MakeString(c.other)->IsEqual(abc));
    }
    EXPECT_FALSE(abc->IsEqual(ref_ptr<XString>()));
}

// GUIDs are these hashes, so every participant must compute exactly these values.
TEST(HashTest, KnownValuesForTextAndBuffer)
{
    struct Case
    {
        std::string bytes;
        long long hash;
    };
    // The hash starts at 31 and each byte makes it h * 101 + c. "a" gives 31 * 101 + 97 = 3228.
    // For the last row, 0xC3 counts as -61 and 0xA9 as -87: 31 * 101 - 61 = 3070, then 3070 * 101
    // - 87 = 309983.
    const Case cases[] = {
        {"", 31},
        {"a", 3228},
        {"abc", 32938825},
        {"\xC3\xA9", 309983}, // bytes of 0x80 and above count as negative
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(c.hash, HashString(c.bytes.c_str()));
        EXPECT_EQ(c.hash, HashBuffer(c.bytes.data(), c.bytes.size()));
    }
}

TEST(HashTest, BufferIncludesNulBytesWhereTextStops)
{
    const char bytes[] = {'a', '\0', 'b'};
    // The NUL adds nothing but still multiplies by 101, hence the two factors after the 3228 of
    // "a".
    EXPECT_EQ(3228LL * 101 * 101 + 'b', HashBuffer(bytes, sizeof(bytes)));
    EXPECT_NE(HashString("a"), HashBuffer(bytes, sizeof(bytes)));
    EXPECT_EQ(HashString("a"), HashString(bytes)); // the text form stops at the NUL
    EXPECT_EQ(HashString("a"), HashBuffer(bytes, 1));
}

TEST(HashTest, LongTextWrapsModulo64Bits)
{
    // 10,000 bytes overflow 64 bits many times over; each step must still be
    // h * 101 + c in wrapping arithmetic (a sanitizer build also catches signed overflow).
    std::string text;
    for (int i = 0; i < 10000; ++i)
    {
        // Values run from 1 to 200: no NUL that would end the text form early, and those from 128
        // up exercise the negative bytes.
        text.push_back(static_cast<char>(i % 200 + 1));
    }
    const long long full = HashString(text.c_str());
    EXPECT_EQ(full, HashBuffer(text.data(), text.size()));

    const std::string prefix = text.substr(0, text.size() - 1);
    // The last byte is 200, which must enter the sum as -56, so it is sign-extended before the
    // conversion to unsigned.
    const auto last = static_cast<std::int64_t>(static_cast<signed char>(text.back()));
    const std::uint64_t expected =
        static_cast<std::uint64_t>(HashString(prefix.c_str())) * 101u + static_cast<std::uint64_t>(last);
    EXPECT_EQ(static_cast<long long>(expected), full);
}

TEST(TokenizeTest, SplitsAndDropsEmptyPieces)
{
    struct Case
    {
        const char* text;
        char separator;
        std::vector<std::string> pieces;
    };
    // Separators at either end or in a row yield no empty pieces, and a NUL separator leaves the
    // text in one piece.
    const Case cases[] = {
        {"192.168.0.1", '.', {"192", "168", "0", "1"}},
        {",a,,b,", ',', {"a", "b"}},
        {"", ',', {}},
        {",,,", ',', {}},
        {"no separator", ',', {"no separator"}},
        {"a,b", '\0', {"a,b"}},
        {"x", 'x', {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string("text '") + c.text + "' separator '" + c.separator + "'");
        EXPECT_EQ(c.pieces, StringUtils::Tokenize(c.text, c.separator));
    }
}

} // namespace
} // namespace Korvix
