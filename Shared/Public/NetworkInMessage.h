#pragma once

#include <string>

#include "Public/RefCounted.h"
#include "Public/XString.h"

namespace Korvix
{

// Reader of one received message, front to back, in the encoding NetworkOutMessage
// writes. A reader is lent for one call and reads the received bytes in place.
//
// The message comes from a peer and may be shorter than its format says. A read for
// which too few bytes remain yields zero (an empty string; ReadArray leaves `out`
// untouched), moves the reader to the end and marks the message failed; the mark stays. A parser checks
// HasFailed() before it acts on what it read, validates counts against
// GetUnreadBitsCount() before it allocates or loops, and drops a failed message.
class NetworkInMessage
{
public:
    virtual ~NetworkInMessage() {}

    virtual unsigned char ReadByte() = 0;
    virtual short ReadInt16() = 0;
    virtual int ReadInt32() = 0;
    virtual long long ReadInt64() = 0;
    virtual float ReadFloat() = 0;
    virtual double ReadDouble() = 0;
    // A new string, never null: the text up to the first NUL of the field's bytes.
    virtual ref_ptr<XString> ReadString() = 0;
    // Copies the next `length` bytes to `out`, which has room for them.
    virtual void ReadArray(unsigned char* out, unsigned int length) = 0;
    // Eight times the number of bytes not yet read.
    virtual unsigned int GetUnreadBitsCount() const = 0;
    // Bytes of the whole message, identifier and read bytes included.
    virtual unsigned int GetSize() const = 0;
    virtual unsigned short ReadUInt16() = 0;
    virtual unsigned int ReadUInt32() = 0;
    virtual unsigned long long ReadUInt64() = 0;
    virtual std::string ReadStdString() = 0;
    // Byte 0 of the whole message (its identifier), whatever has been read.
    virtual const unsigned char* GetData() const = 0;

    // True once a read ran past the end, or a parser found the content invalid.
    virtual bool HasFailed() const = 0;
    // For parsers that find the content invalid (a bad code, a count larger than the
    // bytes left): marks the message failed, like a read past the end.
    virtual void MarkFailed() = 0;
};

} // namespace Korvix
