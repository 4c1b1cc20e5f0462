#pragma once

// A message writer that keeps no bytes, only counts them: what an operation takes on the
// wire, measured by letting it serialize itself. A text counts its length prefix and at
// most the 65,535 bytes a string field carries; one with a NUL inside counts a little
// more than the writer would send. Used by one thread at a time.

#include <algorithm>
#include <string>

#include "Public/NetworkOutMessage.h"

namespace Korvix
{
namespace Sync
{

class ByteCountingWriter : public NetworkOutMessage
{
public:
    void Write(unsigned char) override { m_size += 1; }
    void Write(short) override { m_size += 2; }
    void Write(int) override { m_size += 4; }
    void Write(long long) override { m_size += 8; }
    void Write(float) override { m_size += 4; }
    void Write(double) override { m_size += 8; }
    void Write(const ref_ptr<XString>& value) override { AddString(value ? value->GetString().size() : 0); }
    void WriteArray(const unsigned char*, unsigned int length) override { m_size += length; }
    void Reset() override { m_size = 0; }
    void Write(unsigned short) override { m_size += 2; }
    void Write(unsigned int) override { m_size += 4; }
    void Write(unsigned long long) override { m_size += 8; }
    // Nothing is kept.
    const unsigned char* GetData() const override { return nullptr; }
    unsigned int GetSize() const override { return m_size; }
    void Write(const std::string& value) override { AddString(value.size()); }

private:
    void AddString(size_t length) { m_size += 2 + static_cast<unsigned int>(std::min<size_t>(length, 65535)); }

    unsigned int m_size = 0;
};

} // namespace Sync
} // namespace Korvix
