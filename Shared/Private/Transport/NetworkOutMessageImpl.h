#pragma once

#include "Private/Transport/ReliableUdp/BitStream.h"
#include "Public/NetworkOutMessage.h"

namespace Korvix
{

class NetworkOutMessageImpl : public NetworkOutMessage
{
public:
    // Room a fresh writer starts with; the buffer grows as needed and keeps its size
    // across Reset, so a pooled writer stops allocating once it has grown.
    static constexpr unsigned int kInitialSize = 100;
    // The largest text a string field's 16-bit length can describe.
    static constexpr unsigned int kMaxStringLength = 65535;

    NetworkOutMessageImpl();

    void Write(unsigned char value) override;
    void Write(short value) override;
    void Write(int value) override;
    void Write(long long value) override;
    void Write(float value) override;
    void Write(double value) override;
    void Write(const ref_ptr<XString>& value) override;
    void WriteArray(const unsigned char* data, unsigned int length) override;
    void Reset() override;
    void Write(unsigned short value) override;
    void Write(unsigned int value) override;
    void Write(unsigned long long value) override;
    const unsigned char* GetData() const override;
    unsigned int GetSize() const override;
    void Write(const std::string& value) override;

    // Bytes the writer can hold before it must grow.
    unsigned int GetCapacity() const { return m_stream.GetNumberOfBytesAllocated(); }

private:
    void WriteStringField(const char* text, size_t length);

    RakNet::BitStream m_stream;
};

} // namespace Korvix
