// ctest: labels=unit
//
// Message 150 on the wire: the exact bytes of every sub-type, what the reader makes of
// them, and how it refuses messages that are cut short, announce more bytes than they
// carry, or carry a sub-type it does not know.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Private/Transport/NetworkInMessageImpl.h"
#include "Private/Transport/NetworkOutMessageImpl.h"
#include "Private/Rooms/RoomMessage.h"
#include "Public/MessageTypes.h"
#include "Support/SyncTreeBuilders.h"

using namespace Korvix;
using Bytes = std::vector<unsigned char>;
using ::testing::ElementsAreArray;

namespace
{

using Korvix::Test::Str;

// Gives the characters alone, with no length prefix and no terminating zero. The golden cases
// spell the prefix out themselves, such as 0, 14 ahead of the 14 characters of "Room not found".
Bytes Text(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// Joins the parts in the order given, so an expected message can mix literal header bytes with the
// characters of a string, which one braced byte list cannot do.
Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
    {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// Writes a message 150 the way a connection's CreateMessage starts it.
Bytes Written(const std::function<void(NetworkOutMessage&)>& write)
{
    NetworkOutMessageImpl msg;
    // The identifier goes first because the Write functions under test add only what follows it:
    // the sub-type byte and its fields.
    msg.Write(static_cast<unsigned char>(MessageID::RoomAnchors));
    write(msg);
    // Copied out here because msg, which the pointer comes from, ends with this function.
    return Bytes(msg.GetData(), msg.GetData() + msg.GetSize());
}

// Parses a whole message (identifier included), as a receiving listener would.
struct Parsed
{
    RoomMessageStatus status;
    RoomMessage message;
    // A copy of the payload. m_data points into the vector handed to Parse, and for a braced
    // argument that vector is gone once the calling statement ends, so tests compare content
    // through this field and use m_data only for null checks.
    Bytes data;
    bool readerFailed;
};

Parsed Parse(const Bytes& bytes)
{
    NetworkInMessageImpl reader(bytes.data(), static_cast<unsigned int>(bytes.size()));
    // Takes the identifier, so that ReadRoomMessage starts at the sub-type byte.
    reader.ReadByte();
    Parsed parsed;
    parsed.status = ReadRoomMessage(reader, parsed.message);
    // Without a payload pointer there is nothing to copy and data stays empty.
    if (parsed.message.m_data != nullptr)
    {
        // The view must lie wholly inside the received bytes.
        EXPECT_GE(parsed.message.m_data, bytes.data());
        // Equality is allowed because the payload may end the message. In the golden upload
        // request it starts at offset 17 and holds 3 bytes, which gives exactly the message size
        // of 20.
        EXPECT_LE(parsed.message.m_data + parsed.message.m_dataSize, bytes.data() + bytes.size());
        parsed.data.assign(parsed.message.m_data, parsed.message.m_data + parsed.message.m_dataSize);
    }
    // Asked after ReadRoomMessage, so that it covers every read made for the message.
    parsed.readerFailed = reader.HasFailed();
    return parsed;
}

// One sub-type checked in both directions: write must produce exactly the expected bytes, and the
// fields from type onwards are what parsing those bytes must yield. Fields the sub-type does not
// carry must come back with their defaults.
struct GoldenCase
{
    const char* name;
    std::function<void(NetworkOutMessage&)> write;
    Bytes expected;
    // What the reader gives back.
    RoomMessageType type;
    // Is -1 for the two response sub-types, which carry no room ID.
    long long roomID;
    std::string anchorName;
    // Also false for the requests and for anchors changed, which have no success byte.
    bool success;
    // Filled only by a failure response. A success response drops the reason given to the writer,
    // which is why the upload response for success is just 150, 1, 1.
    std::string reason;
    Bytes data;
};

const unsigned char kAnchorBytes[] = {1, 2, 3};

// Integers are big-endian: 8 bytes for a room ID, 2 for a string's length and 4 for the payload
// count. Room -2 therefore appears as seven 0xFF bytes and 0xFE, and the ID 0x0102030405060708
// shows the byte order directly as 1 to 8.
const GoldenCase kGoldenCases[] = {
    {"upload request",
     [](NetworkOutMessage& m) { WriteUploadRequest(m, 4, Str("a"), kAnchorBytes, 3); },
     {150, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 1, 'a', 0, 0, 0, 3, 1, 2, 3},
     RoomMessageType::UploadRequest, 4, "a", false, "", {1, 2, 3}},
    {"upload response, success",
     [](NetworkOutMessage& m) { WriteUploadResponse(m, true, "ignored on success"); },
     {150, 1, 1},
     RoomMessageType::UploadResponse, -1, "", true, "", {}},
    {"upload response, failure",
     [](NetworkOutMessage& m) { WriteUploadResponse(m, false, "Room not found"); },
     Concat({{150, 1, 0, 0, 14}, Text("Room not found")}),
     RoomMessageType::UploadResponse, -1, "", false, "Room not found", {}},
    {"download request",
     [](NetworkOutMessage& m) { WriteDownloadRequest(m, -2, Str("anchor")); },
     Concat({{150, 2, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0, 6}, Text("anchor")}),
     RoomMessageType::DownloadRequest, -2, "anchor", false, "", {}},
    {"download response, success",
     [](NetworkOutMessage& m) { WriteDownloadResponse(m, true, kAnchorBytes, 3, "ignored on success"); },
     {150, 3, 1, 0, 0, 0, 3, 1, 2, 3},
     RoomMessageType::DownloadResponse, -1, "", true, "", {1, 2, 3}},
    {"download response, failure",
     [](NetworkOutMessage& m) { WriteDownloadResponse(m, false, nullptr, 0, "Room not found"); },
     Concat({{150, 3, 0, 0, 14}, Text("Room not found")}),
     RoomMessageType::DownloadResponse, -1, "", false, "Room not found", {}},
    {"anchors changed",
     [](NetworkOutMessage& m) { WriteAnchorsChanged(m, 0x0102030405060708LL); },
     {150, 4, 1, 2, 3, 4, 5, 6, 7, 8},
     RoomMessageType::AnchorsChanged, 0x0102030405060708LL, "", false, "", {}},
};

TEST(RoomMessageTest, EverySubTypeHasItsExactBytesAndReadsBack)
{
    for (const GoldenCase& c : kGoldenCases)
    {
        SCOPED_TRACE(c.name);
        const Bytes bytes = Written(c.write);
        EXPECT_THAT(bytes, ElementsAreArray(c.expected));

        const Parsed parsed = Parse(bytes);
        // A failure here leaves the whole test, so later cases do not run; the trace names the
        // case that stopped it.
        ASSERT_EQ(parsed.status, RoomMessageStatus::Valid);
        EXPECT_FALSE(parsed.readerFailed);
        EXPECT_EQ(parsed.message.m_type, c.type);
        EXPECT_EQ(parsed.message.m_roomID, c.roomID);
        EXPECT_EQ(parsed.message.m_anchorName, c.anchorName);
        EXPECT_EQ(parsed.message.m_success, c.success);
        EXPECT_EQ(parsed.message.m_reason, c.reason);
        EXPECT_THAT(parsed.data, ElementsAreArray(c.data));
    }
}

// The reader compares the byte with zero, not with 1. The value 0x80 also has its lowest bit
// clear, so testing that bit alone would fail here.
TEST(RoomMessageTest, AnyNonZeroSuccessByteMeansSuccess)
{
    const Parsed upload = Parse({150, 1, 7});
    ASSERT_EQ(upload.status, RoomMessageStatus::Valid);
    EXPECT_TRUE(upload.message.m_success);

    const Parsed download = Parse({150, 3, 0x80, 0, 0, 0, 1, 9});
    ASSERT_EQ(download.status, RoomMessageStatus::Valid);
    EXPECT_TRUE(download.message.m_success);
    EXPECT_THAT(download.data, ElementsAreArray({9}));
}

// Malformed stands for a known sub-type with unusable fields, or none at all; UnknownType is
// decided by the sub-type byte, whatever follows it. Among the counts, 0x7FFFFFFF would overflow a
// signed 32-bit sum of offset and count, and 0xFFFFFFFD is -3 when read as signed.
struct HostileCase
{
    const char* name;
    Bytes bytes;
    RoomMessageStatus expected;
};

// Upload of "a" into room 4 with the three bytes 1, 2, 3, cut or altered.
const HostileCase kHostileCases[] = {
    {"no sub-type", {150}, RoomMessageStatus::Malformed},
    {"sub-type 5", {150, 5, 0, 0, 0, 0, 0, 0, 0, 4}, RoomMessageStatus::UnknownType},
    {"sub-type 255", {150, 255}, RoomMessageStatus::UnknownType},
    {"upload cut in the room ID", {150, 0, 0, 0, 0, 0}, RoomMessageStatus::Malformed},
    {"upload cut in the name", {150, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 5, 'a'}, RoomMessageStatus::Malformed},
    {"upload without a count", {150, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 1, 'a'}, RoomMessageStatus::Malformed},
    {"upload count above the bytes",
     {150, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 1, 'a', 0, 0, 0, 4, 1, 2, 3},
     RoomMessageStatus::Malformed},
    {"upload count near 2^31",
     {150, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 1, 'a', 0x7F, 0xFF, 0xFF, 0xFF, 1, 2, 3},
     RoomMessageStatus::Malformed},
    {"upload count negative",
     {150, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 1, 'a', 0xFF, 0xFF, 0xFF, 0xFD, 1, 2, 3},
     RoomMessageStatus::Malformed},
    {"upload count zero", {150, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 1, 'a', 0, 0, 0, 0}, RoomMessageStatus::Malformed},
    {"upload response without success byte", {150, 1}, RoomMessageStatus::Malformed},
    {"upload failure without reason", {150, 1, 0}, RoomMessageStatus::Malformed},
    {"download request cut in the name", {150, 2, 0, 0, 0, 0, 0, 0, 0, 4, 0}, RoomMessageStatus::Malformed},
    {"download response count above the bytes", {150, 3, 1, 0, 0, 0, 2, 9}, RoomMessageStatus::Malformed},
    {"download response count negative", {150, 3, 1, 0x80, 0, 0, 0}, RoomMessageStatus::Malformed},
    {"download failure reason cut", {150, 3, 0, 0, 9, 'R'}, RoomMessageStatus::Malformed},
    {"anchors changed cut", {150, 4, 0, 0, 0, 0, 0, 0, 0}, RoomMessageStatus::Malformed},
};

TEST(RoomMessageTest, HostileMessagesAreRefusedWithoutContent)
{
    for (const HostileCase& c : kHostileCases)
    {
        SCOPED_TRACE(c.name);
        const Parsed parsed = Parse(c.bytes);
        EXPECT_EQ(parsed.status, c.expected);
        // Nothing half-read may be taken for content.
        EXPECT_EQ(parsed.message.m_data, nullptr);
        EXPECT_EQ(parsed.message.m_dataSize, 0u);
        EXPECT_TRUE(parsed.message.m_anchorName.empty());
        // Holds even where the ID itself was complete: "upload without a count" carries room 4 and
        // the name "a" in full, yet neither may show in the result.
        EXPECT_EQ(parsed.message.m_roomID, -1);
        // The reader's own failure flag is required only for malformed messages; for an unknown
        // sub-type the test leaves it open.
        if (c.expected == RoomMessageStatus::Malformed)
        {
            EXPECT_TRUE(parsed.readerFailed);
        }
    }
}

// A count of zero is valid in a download response, while the same count in an upload request is
// malformed. Whether m_data is null here is left open.
TEST(RoomMessageTest, DownloadOfZeroBytesIsWellFormed)
{
    const Parsed parsed = Parse({150, 3, 1, 0, 0, 0, 0});
    ASSERT_EQ(parsed.status, RoomMessageStatus::Valid);
    EXPECT_TRUE(parsed.message.m_success);
    EXPECT_EQ(parsed.message.m_dataSize, 0u);
}

// An empty name is refused, and so is a slash in any position: alone, leading, inside or trailing.
// Dots and hyphens are ordinary characters.
TEST(RoomMessageTest, AnchorNamesMustBeOneNonEmptyPathComponent)
{
    const struct
    {
        const char* name;
        bool valid;
    } cases[] = {
        {"", false}, {"/", false}, {"a/b", false}, {"a/", false}, {"/a", false},
        {"a", true}, {"table.anchor-1", true}, {"..", true},
    };
    for (const auto& c : cases)
    {
        // The quotes keep the empty name visible in a failure message.
        EXPECT_EQ(IsValidAnchorName(c.name), c.valid) << '"' << c.name << '"';
    }
}

} // namespace
