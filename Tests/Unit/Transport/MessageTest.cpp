// ctest: labels=unit
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "Private/Transport/NetworkInMessageImpl.h"
#include "Private/Transport/NetworkOutMessageImpl.h"
#include "Private/Transport/ReliableUdp/BitStream.h"
#include "Support/TestLog.h"

using namespace Korvix;
using Bytes = std::vector<unsigned char>;
using ::testing::ElementsAreArray;

namespace
{

// Checks the message encoding from both ends: writers against hand-written bytes, and readers
// against bytes made by the writer or laid out by hand. Tables of named cases pair a small
// function with its expected result, and one loop runs each on a fresh message. The wire carries
// no type marks, so reads have to follow the order of the writes. Much of the reading side
// concerns data that ends too early, where a failed read must leave the message failed and empty
// of further data. The final test covers the bit stream class directly.
Bytes BytesOf(const ref_ptr<NetworkOutMessage>& msg)
{
    return Bytes(msg->GetData(), msg->GetData() + msg->GetSize());
}

// The expected bytes are those of the value alone; the test that runs the table puts the
// identifier byte in front of them.
struct WriteCase
{
    const char* name;
    std::function<void(NetworkOutMessage&)> write;
    Bytes expected;
};

// The wire encoding is shared with every peer: numbers big-endian, strings as a 16-bit
// length and the bytes up to the first NUL, arrays raw.
const WriteCase kWriteCases[] = {
    {"byte", [](NetworkOutMessage& m) { m.Write(static_cast<unsigned char>(0xAB)); }, {0xAB}},
    {"short", [](NetworkOutMessage& m) { m.Write(static_cast<short>(-2)); }, {0xFF, 0xFE}},
    {"ushort", [](NetworkOutMessage& m) { m.Write(static_cast<unsigned short>(0x1234)); }, {0x12, 0x34}},
    {"int", [](NetworkOutMessage& m) { m.Write(-2); }, {0xFF, 0xFF, 0xFF, 0xFE}},
    {"uint", [](NetworkOutMessage& m) { m.Write(0x01020304u); }, {0x01, 0x02, 0x03, 0x04}},
    {"int64", [](NetworkOutMessage& m) { m.Write(-1LL); }, Bytes(8, 0xFF)},
    {"uint64",
     [](NetworkOutMessage& m) { m.Write(0x0102030405060708ULL); },
     {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
    {"float 1.0", [](NetworkOutMessage& m) { m.Write(1.0f); }, {0x3F, 0x80, 0x00, 0x00}},
    {"float -0.5", [](NetworkOutMessage& m) { m.Write(-0.5f); }, {0xBF, 0x00, 0x00, 0x00}},
    {"double 1.0", [](NetworkOutMessage& m) { m.Write(1.0); }, {0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
    {"xstring", [](NetworkOutMessage& m) { m.Write(ref_ptr<XString>(new XString("abc"))); }, {0, 3, 'a', 'b', 'c'}},
    {"empty xstring", [](NetworkOutMessage& m) { m.Write(ref_ptr<XString>(new XString(""))); }, {0, 0}},
    {"null xstring", [](NetworkOutMessage& m) { m.Write(ref_ptr<XString>()); }, {0, 0}},
    {"percent is not a format", [](NetworkOutMessage& m) { m.Write(std::string("%d")); }, {0, 2, 0x25, 0x64}},
    {"std::string cut at NUL",
     [](NetworkOutMessage& m) { m.Write(std::string("ab\0cd", 5)); },
     {0, 2, 'a', 'b'}},
    {"xstring cut at NUL",
     [](NetworkOutMessage& m) { m.Write(ref_ptr<XString>(new XString(std::string("\0x", 2)))); },
     {0, 0}},
    {"array",
     [](NetworkOutMessage& m) {
         // A local array is enough here because the bytes are compared after this function has
         // returned, so the message must have copied them.
         const unsigned char data[] = {9, 8, 7};
         m.WriteArray(data, 3);
     },
     {9, 8, 7}},
    {"empty array", [](NetworkOutMessage& m) { m.WriteArray(nullptr, 0); }, {}},
};

TEST(NetworkOutMessageTest, WritesGoldenBytes)
{
    for (const WriteCase& c : kWriteCases)
    {
        SCOPED_TRACE(c.name);
        ref_ptr<NetworkOutMessage> msg = new NetworkOutMessageImpl();
        msg->Write(static_cast<unsigned char>(140)); // values follow the identifier unpadded
        c.write(*msg);
        // The parts are joined before comparing, so padding after the identifier would show up as
        // a mismatch. For the short case the whole message is 140, 0xFF, 0xFE.
        Bytes expected{140};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_THAT(BytesOf(msg), ElementsAreArray(expected));
    }
}

// The length field has 16 bits, so 65535 is the most it can state. Text of 65536 would wrap that
// field to 0 if it were not cut, and the reader would then take the text for the next fields.
TEST(NetworkOutMessageTest, TextOverLengthLimitIsCutWithOneError)
{
    Korvix::Test::ScopedTestLogger log;
    struct Case
    {
        size_t length;
        size_t written;
        // Errors expected for one write; each case is written twice, once per string form.
        size_t errors;
    } cases[] = {{65535, 65535, 0}, {65536, 65535, 1}, {70000, 65535, 1}};

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.length);
        log.Writer().Clear();
        const std::string text(c.length, 'x');
        // Form 0 writes a std::string and form 1 an XString, and both must be cut alike.
        for (int form = 0; form < 2; ++form)
        {
            ref_ptr<NetworkOutMessage> msg = new NetworkOutMessageImpl();
            if (form == 0)
            {
                msg->Write(text);
            }
            else
            {
                msg->Write(ref_ptr<XString>(new XString(text)));
            }
            msg->Write(static_cast<unsigned char>(0x5A)); // the next field must stay in place

            // Two length bytes, the kept text and the marker byte: 65538 in total for an input of
            // 70000.
            ASSERT_EQ(msg->GetSize(), 2 + c.written + 1);
            NetworkInMessageImpl in(msg->GetData(), msg->GetSize());
            EXPECT_EQ(in.ReadStdString(), std::string(c.written, 'x'));
            EXPECT_EQ(in.ReadByte(), 0x5A);
            EXPECT_FALSE(in.HasFailed());
        }
        // Both forms share one log, hence twice the count per write: 70000 characters give 2
        // entries, 65535 give none.
        EXPECT_EQ(log.Writer().Count("cut to 65535", static_cast<int>(LogSeverity::Error)), 2 * c.errors);
    }
}

// Reset drops the contents but not the memory, so a reused message does not have to allocate again
// for data that fits the size it once grew to.
TEST(NetworkOutMessageTest, ResetEmptiesAndKeepsGrownBuffer)
{
    NetworkOutMessageImpl msg;
    EXPECT_EQ(msg.GetSize(), 0u);
    EXPECT_EQ(msg.GetCapacity(), NetworkOutMessageImpl::kInitialSize);

    const Bytes big(5000, 0x11);
    msg.WriteArray(big.data(), static_cast<unsigned int>(big.size()));
    msg.Write(7);
    // 5000 array bytes and 4 for the int.
    ASSERT_EQ(msg.GetSize(), 5004u);
    const unsigned int grown = msg.GetCapacity();
    EXPECT_GE(grown, 5004u);

    msg.Reset();
    EXPECT_EQ(msg.GetSize(), 0u);
    EXPECT_EQ(msg.GetCapacity(), grown);

    msg.Write(static_cast<unsigned short>(0xBEEF));
    // Writing after a reset starts at the front of the same buffer, so the old 0x11 bytes must not
    // show in the two checked below.
    EXPECT_EQ(msg.GetCapacity(), grown);
    ASSERT_EQ(msg.GetSize(), 2u);
    EXPECT_EQ(msg.GetData()[0], 0xBE);
    EXPECT_EQ(msg.GetData()[1], 0xEF);
}

// Extreme values are used because a wrong width or a lost sign would change them. The reads mirror
// the writes one for one; a single read of the wrong size would shift every later field.
TEST(NetworkInMessageTest, ReadsBackEveryValueType)
{
    ref_ptr<NetworkOutMessage> out = new NetworkOutMessageImpl();
    out->Write(static_cast<unsigned char>(255));
    out->Write(std::numeric_limits<short>::min());
    out->Write(static_cast<unsigned short>(65535));
    out->Write(std::numeric_limits<int>::min());
    out->Write(std::numeric_limits<unsigned int>::max());
    out->Write(std::numeric_limits<long long>::min());
    out->Write(std::numeric_limits<unsigned long long>::max());
    out->Write(-1.25e-30f);
    out->Write(std::numeric_limits<double>::infinity());
    // NaN compares unequal even to itself, so it is checked with isnan when read back.
    out->Write(std::nan(""));
    out->Write(ref_ptr<XString>(new XString("written as XString")));
    out->Write(std::string("written as std::string"));
    const unsigned char raw[] = {1, 2, 3, 4};
    out->WriteArray(raw, 4);

    NetworkInMessageImpl in(out->GetData(), out->GetSize());
    EXPECT_EQ(in.ReadByte(), 255);
    EXPECT_EQ(in.ReadInt16(), std::numeric_limits<short>::min());
    EXPECT_EQ(in.ReadUInt16(), 65535);
    EXPECT_EQ(in.ReadInt32(), std::numeric_limits<int>::min());
    EXPECT_EQ(in.ReadUInt32(), std::numeric_limits<unsigned int>::max());
    EXPECT_EQ(in.ReadInt64(), std::numeric_limits<long long>::min());
    EXPECT_EQ(in.ReadUInt64(), std::numeric_limits<unsigned long long>::max());
    EXPECT_EQ(in.ReadFloat(), -1.25e-30f);
    EXPECT_EQ(in.ReadDouble(), std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(in.ReadDouble()));
    // Both string forms are the same field on the wire.
    EXPECT_EQ(in.ReadStdString(), "written as XString");
    ref_ptr<XString> s = in.ReadString();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->GetString(), "written as std::string");
    unsigned char back[4] = {};
    in.ReadArray(back, 4);
    EXPECT_THAT(back, ElementsAreArray(raw));

    // Nothing left over means that the reads consumed exactly as many bytes as the writes
    // produced.
    EXPECT_EQ(in.GetUnreadBitsCount(), 0u);
    EXPECT_FALSE(in.HasFailed());
}

TEST(NetworkInMessageTest, ReadsInPlaceAndCountsUnreadBits)
{
    const unsigned char data[] = {144, 1, 2, 3, 4};
    NetworkInMessageImpl in(data, sizeof(data));

    EXPECT_EQ(in.GetData(), data); // no copy: the bytes where the network left them
    EXPECT_EQ(in.GetSize(), 5u);
    // Unread data is counted in bits: 5 bytes are 40, and reading one byte leaves 32.
    EXPECT_EQ(in.GetUnreadBitsCount(), 40u);
    EXPECT_EQ(in.ReadByte(), 144);
    EXPECT_EQ(in.GetUnreadBitsCount(), 32u);
    EXPECT_EQ(in.ReadInt32(), 0x01020304);
    // Size and data pointer describe the whole message and do not move with the read position.
    EXPECT_EQ(in.GetSize(), 5u);
    EXPECT_EQ(in.GetData(), data);
    EXPECT_EQ(in.GetUnreadBitsCount(), 0u);

    // Zero-length reads at the very end are no failure.
    in.ReadArray(nullptr, 0);
    EXPECT_FALSE(in.HasFailed());
}

TEST(NetworkInMessageTest, StringFieldEndsAtNulButSkipsWholeField)
{
    // The first field states 3 bytes: 'a', NUL, 'b'. The text stops at the NUL, but the reader
    // passes all three, so 0x7A comes next. Skipping just the text would misread the rest. The
    // last two zeros are the length of an empty string.
    const unsigned char data[] = {0, 3, 'a', 0, 'b', 0x7A, 0, 0};
    NetworkInMessageImpl in(data, sizeof(data));
    EXPECT_EQ(in.ReadStdString(), "a");
    EXPECT_EQ(in.ReadByte(), 0x7A);
    ref_ptr<XString> empty = in.ReadString();
    // An empty string field yields an object of length 0, not a null reference.
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->GetLength(), 0u);
    EXPECT_FALSE(in.HasFailed());
}

struct ShortReadCase
{
    const char* name;
    Bytes data;
    // Performs the one read under test and tells whether it gave zero or empty; the failed state
    // is checked afterwards by the test on the same message.
    std::function<bool(NetworkInMessage&)> readYieldsZero;
};

// A peer may send less than its format says. Every such read yields zero or empty,
// marks the message and ends reading, so that what follows is not misread.
const ShortReadCase kShortReadCases[] = {
    {"byte of nothing", {}, [](NetworkInMessage& m) { return m.ReadByte() == 0; }},
    {"uint16 with one byte", {0x12}, [](NetworkInMessage& m) { return m.ReadUInt16() == 0; }},
    {"int16 with one byte", {0x12}, [](NetworkInMessage& m) { return m.ReadInt16() == 0; }},
    {"int32 with three bytes", {1, 2, 3}, [](NetworkInMessage& m) { return m.ReadInt32() == 0; }},
    {"uint32 with three bytes", {1, 2, 3}, [](NetworkInMessage& m) { return m.ReadUInt32() == 0; }},
    {"int64 with seven bytes", Bytes(7, 1), [](NetworkInMessage& m) { return m.ReadInt64() == 0; }},
    {"uint64 with seven bytes", Bytes(7, 1), [](NetworkInMessage& m) { return m.ReadUInt64() == 0; }},
    {"float with two bytes", {0x3F, 0x80}, [](NetworkInMessage& m) { return m.ReadFloat() == 0.0f; }},
    {"double with four bytes", {0x3F, 0xF0, 0, 0}, [](NetworkInMessage& m) { return m.ReadDouble() == 0.0; }},
    {"string length of one byte", {0}, [](NetworkInMessage& m) { return m.ReadStdString().empty(); }},
    {"string of 5 with 3 bytes",
     {0, 5, 'a', 'b', 'c'},
     [](NetworkInMessage& m) {
         // Even a failed read must give a string object, so callers can use the result without a
         // null check.
         ref_ptr<XString> s = m.ReadString();
         return s && s->GetLength() == 0;
     }},
    {"std string of 65535 with 3 bytes",
     {0xFF, 0xFF, 'a', 'b', 'c'},
     [](NetworkInMessage& m) { return m.ReadStdString().empty(); }},
    {"array of 4 with 3 bytes",
     {1, 2, 3},
     [](NetworkInMessage& m) {
         // The 0xEE fill shows whether anything was written: a partial copy would put 1 in the
         // first element.
         unsigned char out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
         m.ReadArray(out, 4);
         return out[0] == 0xEE && out[3] == 0xEE; // nothing copied
     }},
    {"array count far beyond the message",
     {1, 2, 3},
     [](NetworkInMessage& m) {
         unsigned char out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
         // A peer-sent count: checked before copying, so the small array is safe.
         m.ReadArray(out, 0xFFFFFFFFu);
         return out[0] == 0xEE && out[3] == 0xEE;
     }},
};

TEST(NetworkInMessageTest, ReadPastEndYieldsZeroAndStaysFailed)
{
    for (const ShortReadCase& c : kShortReadCases)
    {
        SCOPED_TRACE(c.name);
        NetworkInMessageImpl in(c.data.data(), static_cast<unsigned int>(c.data.size()));
        EXPECT_TRUE(c.readYieldsZero(in));
        EXPECT_TRUE(in.HasFailed());
        // The failed read discards what was left. Three bytes are too few for an int32, yet 0
        // unread bits are expected afterwards, not 24.
        EXPECT_EQ(in.GetUnreadBitsCount(), 0u);
        EXPECT_EQ(in.GetSize(), c.data.size());
        // The mark stays, and later reads give nothing even where bytes were left.
        EXPECT_EQ(in.ReadByte(), 0);
        EXPECT_TRUE(in.HasFailed());
    }
}

// A caller can fail the message itself, with the same effect as a read past the end. Two bytes
// remain here, but the unread count drops to 0 and the next read gives 0 instead of 2.
TEST(NetworkInMessageTest, MarkFailedEndsReading)
{
    const unsigned char data[] = {1, 2, 3};
    NetworkInMessageImpl in(data, sizeof(data));
    EXPECT_EQ(in.ReadByte(), 1);
    EXPECT_FALSE(in.HasFailed());
    in.MarkFailed(); // a parser found a count larger than the bytes left
    EXPECT_TRUE(in.HasFailed());
    EXPECT_EQ(in.GetUnreadBitsCount(), 0u);
    EXPECT_EQ(in.ReadByte(), 0);
}

TEST(BitStreamTest, StreamOverCallerBytesCopiesBeforeWriting)
{
    unsigned char data[] = {0xA1, 0xA2};
    // With false as the last argument the stream uses the caller's array in place, as the pointer
    // comparison below confirms.
    RakNet::BitStream stream(data, sizeof(data), false);
    EXPECT_EQ(stream.GetData(), data);
    EXPECT_EQ(stream.GetNumberOfBitsUsed(), 16u);

    unsigned char first = 0;
    ASSERT_TRUE(stream.Read(first));
    EXPECT_EQ(first, 0xA1);

    // Writing appends after the 16 bits already there and leaves the read position, now at 8 bits,
    // alone. The stream has to move to its own buffer first, since the array has no room and
    // belongs to the caller.
    stream.Write(static_cast<unsigned short>(0x0102));
    EXPECT_NE(stream.GetData(), data);
    EXPECT_EQ(data[0], 0xA1); // the caller's bytes are never written
    EXPECT_EQ(data[1], 0xA2);
    EXPECT_EQ(stream.GetNumberOfBytesUsed(), 4u);
    // Four bytes are 32 bits, and 8 of them have been read.
    EXPECT_EQ(stream.GetNumberOfUnreadBits(), 24u);

    unsigned char rest[3] = {};
    ASSERT_TRUE(stream.ReadAlignedBytes(rest, 3));
    EXPECT_EQ(rest[0], 0xA2);
    EXPECT_EQ(rest[1], 0x01);
    EXPECT_EQ(rest[2], 0x02);
    // The three bytes above were the last, so even a single further byte is refused.
    EXPECT_FALSE(stream.ReadAlignedBytes(rest, 1));
}

} // namespace
