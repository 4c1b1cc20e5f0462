#pragma once

#include <string>

#include "Public/RefCounted.h"
#include "Public/XString.h"

namespace Korvix
{

// Writer of one outgoing message. Values are appended in order, byte-aligned:
// numbers big-endian (IEEE 754 bits for float and double), a string as an unsigned
// 16-bit length and its bytes up to the first NUL, a byte array raw without a count.
// A text longer than 65,535 bytes is cut to its first 65,535 bytes, with an error line.
// Writers come from a connection's message pool; one thread uses a writer at a time.
class NetworkOutMessage : public AtomicRefCounted
{
public:
    virtual ~NetworkOutMessage() {}

    virtual void Write(unsigned char value) = 0;
    virtual void Write(short value) = 0;
    virtual void Write(int value) = 0;
    virtual void Write(long long value) = 0;
    virtual void Write(float value) = 0;
    virtual void Write(double value) = 0;
    // A null reference writes an empty text.
    virtual void Write(const ref_ptr<XString>& value) = 0;
    virtual void WriteArray(const unsigned char* data, unsigned int length) = 0;
    // Empties the message and keeps its memory.
    virtual void Reset() = 0;
    virtual void Write(unsigned short value) = 0;
    virtual void Write(unsigned int value) = 0;
    virtual void Write(unsigned long long value) = 0;
    // The bytes written so far; valid until the next Write, WriteArray or Reset.
    virtual const unsigned char* GetData() const = 0;
    virtual unsigned int GetSize() const = 0;
    virtual void Write(const std::string& value) = 0;
};

} // namespace Korvix
