// Drives the message reader with arbitrary bytes from a peer. The input is split into a
// script of reads and the message itself:
//   byte 0: n, the script length; bytes 1..n: one read per byte; the rest: the message.
// Every read is checked against an independent big-endian decode of the message, and
// the reader's bookkeeping (size, unread bits, failure mark) against its contract.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Fuzz/FuzzCheck.h"
#include "Private/Transport/NetworkInMessageImpl.h"

using namespace Korvix;

namespace
{

using Korvix::FuzzRig::Check;

uint64_t DecodeBigEndian(const unsigned char* p, size_t n)
{
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i)
    {
        v = (v << 8) | p[i];
    }
    return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
    {
        return 0;
    }
    const size_t scriptLength = data[0] < size - 1 ? data[0] : size - 1;
    const uint8_t* script = data + 1;
    // A copy of exact size, so that ASan catches any read past the message.
    std::vector<unsigned char> message(data + 1 + scriptLength, data + size);
    const unsigned int messageSize = static_cast<unsigned int>(message.size());

    NetworkInMessageImpl in(message.data(), messageSize);
    std::vector<unsigned char> arrayOut(65536);

    for (size_t i = 0; i < scriptLength; ++i)
    {
        const unsigned int unreadBefore = in.GetUnreadBitsCount();
        Check(unreadBefore % 8 == 0 && unreadBefore <= messageSize * 8u);
        const size_t offset = messageSize - unreadBefore / 8;
        const size_t left = messageSize - offset;
        const unsigned char* at = message.data() + offset;
        const bool failedBefore = in.HasFailed();

        size_t width = 0; // bytes the read needs, 0 for strings and arrays
        uint64_t value = 0;
        const uint8_t op = script[i];
        switch (op % 12)
        {
        case 0: width = 1; value = in.ReadByte(); break;
        case 1: width = 2; value = static_cast<uint16_t>(in.ReadInt16()); break;
        case 2: width = 2; value = in.ReadUInt16(); break;
        case 3: width = 4; value = static_cast<uint32_t>(in.ReadInt32()); break;
        case 4: width = 4; value = in.ReadUInt32(); break;
        case 5: width = 8; value = static_cast<uint64_t>(in.ReadInt64()); break;
        case 6: width = 8; value = in.ReadUInt64(); break;
        case 7:
        {
            width = 4;
            const float f = in.ReadFloat();
            uint32_t bits;
            std::memcpy(&bits, &f, 4);
            value = bits;
            break;
        }
        case 8:
        {
            width = 8;
            const double d = in.ReadDouble();
            std::memcpy(&value, &d, 8);
            break;
        }
        case 9:
        case 10:
        {
            std::string text;
            if (op % 12 == 9)
            {
                ref_ptr<XString> s = in.ReadString();
                Check(s);
                text = s->GetString();
            }
            else
            {
                text = in.ReadStdString();
            }
            const size_t fieldLength = left >= 2 ? DecodeBigEndian(at, 2) : 0;
            if (!failedBefore && left >= 2 && fieldLength <= left - 2)
            {
                const size_t textLength = strnlen(reinterpret_cast<const char*>(at + 2), fieldLength);
                Check(!in.HasFailed());
                Check(text == std::string(reinterpret_cast<const char*>(at + 2), textLength));
                Check(in.GetUnreadBitsCount() == unreadBefore - (2 + fieldLength) * 8);
            }
            else
            {
                Check(text.empty() && in.HasFailed() && in.GetUnreadBitsCount() == 0);
            }
            break;
        }
        default:
        {
            // Lengths up to the buffer, and far beyond anything present: a peer's count
            // must be checked before the reader writes a single byte.
            const bool huge = (op & 0x80) != 0;
            const unsigned int length = huge ? 0xFFFFFFF0u + (op & 0x0F) : static_cast<unsigned int>(op) * 37u;
            if (huge)
            {
                unsigned char small[4] = {0xEE, 0xEE, 0xEE, 0xEE};
                in.ReadArray(small, length);
                Check(small[0] == 0xEE && small[3] == 0xEE);
                Check(in.HasFailed() && in.GetUnreadBitsCount() == 0);
            }
            else
            {
                in.ReadArray(arrayOut.data(), length);
                if (!failedBefore && length <= left)
                {
                    Check(!in.HasFailed());
                    Check(length == 0 || std::memcmp(arrayOut.data(), at, length) == 0);
                    Check(in.GetUnreadBitsCount() == unreadBefore - length * 8);
                }
                else
                {
                    Check((length == 0 && failedBefore == in.HasFailed()) || in.HasFailed());
                }
            }
            break;
        }
        }

        if (width > 0)
        {
            if (!failedBefore && width <= left)
            {
                Check(!in.HasFailed());
                Check(value == DecodeBigEndian(at, width));
                Check(in.GetUnreadBitsCount() == unreadBefore - width * 8);
            }
            else
            {
                Check(value == 0 && in.HasFailed() && in.GetUnreadBitsCount() == 0);
            }
        }

        // The mark is sticky, the size and data pointer never change.
        Check(!failedBefore || in.HasFailed());
        Check(in.GetSize() == messageSize);
        Check(in.GetData() == message.data());
    }
    return 0;
}
