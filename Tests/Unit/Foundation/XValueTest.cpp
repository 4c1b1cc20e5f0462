// ctest: labels=unit
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "Private/Transport/NetworkInMessageImpl.h"
#include "Private/Transport/NetworkOutMessageImpl.h"
#include "Public/XValue.h"

using namespace Korvix;
using Bytes = std::vector<unsigned char>;
using ::testing::ElementsAreArray;

namespace
{

// Uses a fresh message for each value, so the bytes returned are exactly those that Serialize
// wrote.
Bytes Serialized(const XValue& value)
{
    ref_ptr<NetworkOutMessage> msg = new NetworkOutMessageImpl();
    value.Serialize(msg);
    return Bytes(msg->GetData(), msg->GetData() + msg->GetSize());
}

// One row per kind of value: the type code it must report, its full wire form including that code,
// and its text form.
struct TypeCase
{
    const char* name;
    XValue value;
    unsigned char type;
    Bytes wire;
    std::string text;
};

std::vector<TypeCase> TypeCases()
{
    // Numbers go out most significant byte first after the type code: -5 is 0xFFFFFFFB, so FF FF
    // FF FB. Strings carry a two-byte length before their bytes. A null string reference still
    // makes a String value of length 0, not an Empty one.
    return {
        {"empty", XValue(), XValue::Empty, {0}, "Unknown"},
        {"true", XValue(true), XValue::Bool, {1, 1}, "true"},
        {"false", XValue(false), XValue::Bool, {1, 0}, "false"},
        {"int", XValue(-5), XValue::Int, {2, 0xFF, 0xFF, 0xFF, 0xFB}, "-5"},
        {"uint", XValue(4294967295u), XValue::UInt, {3, 0xFF, 0xFF, 0xFF, 0xFF}, "4294967295"},
        {"int64", XValue(-2LL), XValue::Int64, {4, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}, "-2"},
        {"float", XValue(1.5f), XValue::Float, {5, 0x3F, 0xC0, 0, 0}, "1.500000"},
        {"double", XValue(0.1), XValue::Double, {6, 0x3F, 0xB9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9A}, "0.100000"},
        {"string", XValue(std::string("hi")), XValue::String, {7, 0, 2, 'h', 'i'}, "hi"},
        {"xstring", XValue(ref_ptr<XString>(new XString("abc"))), XValue::String, {7, 0, 3, 'a', 'b', 'c'}, "abc"},
        {"null xstring", XValue(ref_ptr<XString>()), XValue::String, {7, 0, 0}, ""},
    };
}

TEST(XValueTest, TypeWireBytesTextAndRoundTrip)
{
    for (const TypeCase& c : TypeCases())
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.value.GetType(), c.type);
        EXPECT_THAT(Serialized(c.value), ElementsAreArray(c.wire));
        EXPECT_EQ(c.value.ToString(), c.text);

        // Read back from the wire, with a trailing byte that must stay unread.
        Bytes wire = c.wire;
        // If reading took a byte too many or too few, the unread count below would differ from the
        // 8 bits of this one byte.
        wire.push_back(0x5A);
        NetworkInMessageImpl in(wire.data(), static_cast<unsigned int>(wire.size()));
        XValue back(12345); // deserialising replaces whatever was held
        back.Deserialize(in);
        EXPECT_FALSE(in.HasFailed());
        EXPECT_EQ(in.GetUnreadBitsCount(), 8u);
        EXPECT_EQ(back.GetType(), c.type);
        // Comparing with the original checks the value itself; the type check above would pass
        // with wrong contents.
        EXPECT_TRUE(back == c.value);
    }
}

TEST(XValueTest, GetGivesOnlyTheExactType)
{
    const XValue five(5);
    ASSERT_NE(five.Get<int>(), nullptr);
    EXPECT_EQ(*five.Get<int>(), 5);
    // Get never converts: even a type that could represent 5 gives null, so callers must test the
    // pointer before using it.
    EXPECT_EQ(five.Get<unsigned int>(), nullptr);
    EXPECT_EQ(five.Get<long long>(), nullptr);
    EXPECT_EQ(five.Get<float>(), nullptr);
    EXPECT_EQ(five.Get<char>(), nullptr); // not a value type at all

    EXPECT_EQ(XValue().Get<int>(), nullptr);
    EXPECT_EQ(XValue(5u).Get<int>(), nullptr);

    // Text passed in as an XString is read back as std::string; both ways of building a String
    // value share that one type.
    const XValue text(ref_ptr<XString>(new XString("abc")));
    ASSERT_NE(text.Get<std::string>(), nullptr);
    EXPECT_EQ(*text.Get<std::string>(), "abc");
}

TEST(XValueTest, Equality)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const XValue sharedNan(nan);
    // Copying shares the holder, so this pair would compare equal if equality took a shortcut on
    // identical holders. NaN must differ from itself even then.
    const XValue copyOfNan = sharedNan;

    struct Case
    {
        const char* name;
        XValue a;
        XValue b;
        bool equal;
    } cases[] = {
        {"both empty", XValue(), XValue(), true},
        {"empty and int 0", XValue(), XValue(0), false},
        {"int 0 and empty", XValue(0), XValue(), false},
        {"equal ints, separate holders", XValue(7), XValue(7), true},
        {"different ints", XValue(7), XValue(8), false},
        {"int and uint of the same bits", XValue(1), XValue(1u), false},
        {"int and float", XValue(1), XValue(1.0f), false},
        {"bools", XValue(true), XValue(true), true},
        {"bool values differ", XValue(true), XValue(false), false},
        {"nan, separate holders", XValue(nan), XValue(nan), false},
        {"nan, one shared holder", sharedNan, copyOfNan, false},
        {"zero and negative zero", XValue(0.0), XValue(-0.0), true},
        {"strings", XValue(std::string("ab")), XValue(std::string("ab")), true},
        {"strings differ", XValue(std::string("ab")), XValue(std::string("abc")), false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.a == c.b, c.equal);
        // Inequality is checked on its own because it must stay the exact opposite of equality,
        // for NaN too: there == is false and != is true.
        EXPECT_EQ(c.a != c.b, !c.equal);
        EXPECT_EQ(c.a.Equals(c.b), c.equal);
    }
}

TEST(XValueTest, CopiesShareAValueThatNeverChanges)
{
    XValue a(std::string("first"));
    XValue b = a;
    // Compares addresses, not texts: both values must point at the same stored string.
    EXPECT_EQ(a.Get<std::string>(), b.Get<std::string>()); // one holder

    // Type code 2 for int, then 9 in four bytes.
    const unsigned char wire[] = {2, 0, 0, 0, 9};
    NetworkInMessageImpl in(wire, sizeof(wire));
    // Reading into b must give it a new holder. Writing into the shared one would change a as
    // well, which the checks on a below would show.
    b.Deserialize(in);
    EXPECT_EQ(*b.Get<int>(), 9);
    ASSERT_NE(a.Get<std::string>(), nullptr);
    EXPECT_EQ(*a.Get<std::string>(), "first");

    XValue moved = std::move(a); // a move copies: the source keeps its value
    EXPECT_EQ(*a.Get<std::string>(), "first");
    EXPECT_EQ(*moved.Get<std::string>(), "first");
}

TEST(XValueTest, DeserializeReadsNonZeroBoolByteAsTrue)
{
    // Writing a bool gives 0 or 1, but a reader has to accept other bytes too; here 7 counts as
    // true.
    const unsigned char wire[] = {1, 7};
    NetworkInMessageImpl in(wire, sizeof(wire));
    XValue v;
    v.Deserialize(in);
    ASSERT_NE(v.Get<bool>(), nullptr);
    EXPECT_TRUE(*v.Get<bool>());
}

TEST(XValueTest, StringTextIsCutAtNulOnTheWireAnd511InText)
{
    const XValue withNul(std::string("ab\0cd", 5));
    // Five bytes are held, but only the two before the NUL are sent, and the length field says 2
    // to match.
    EXPECT_THAT(Serialized(withNul), ElementsAreArray(Bytes{7, 0, 2, 'a', 'b'}));

    // The markers sit on either side of the limit: index 510 is the last character kept and index
    // 511 the first one dropped.
    std::string long600(600, 'q');
    long600[510] = 'L';
    long600[511] = 'X';
    const std::string text = XValue(long600).ToString();
    EXPECT_EQ(text.size(), 511u);
    EXPECT_EQ(text.back(), 'L');
}

TEST(XValueTest, BadInputFromPeerLeavesValueEmptyAndMessageFailed)
{
    struct Case
    {
        const char* name;
        Bytes wire;
        unsigned char typeAfter;
    } cases[] = {
        // An unknown code: nothing after it is read as a value.
        {"type code 8", {8, 0, 0, 0, 5}, XValue::Empty},
        {"type code 255", {255, 1}, XValue::Empty},
        {"no type byte", {}, XValue::Empty},
        // A value that ends early reads as zero of its type.
        {"int cut short", {2, 0, 0}, XValue::Int},
        {"string longer than the message", {7, 0, 9, 'a'}, XValue::String},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        NetworkInMessageImpl in(c.wire.data(), static_cast<unsigned int>(c.wire.size()));
        // Starts as a Double, a type that no row expects afterwards, so an old value left in place
        // fails the type check.
        XValue v(3.5);
        v.Deserialize(in);
        EXPECT_TRUE(in.HasFailed());
        // A failed message reports nothing left to read, even where bytes followed the bad code,
        // as in the {255, 1} row.
        EXPECT_EQ(in.GetUnreadBitsCount(), 0u);
        EXPECT_EQ(v.GetType(), c.typeAfter);
    }
}

} // namespace
