#pragma once

#include "Private/Transport/ReliableUdp/BitStream.h"
#include "Public/NetworkInMessage.h"

namespace Korvix
{

// Reads a received message in place: the caller's bytes are neither copied nor changed
// and must outlive the reader, which receivers keep on their stack for one callback.
// Reading starts at byte 0, the identifier.
class NetworkInMessageImpl : public NetworkInMessage
{
public:
    NetworkInMessageImpl(const unsigned char* data, unsigned int size);

    NetworkInMessageImpl(const NetworkInMessageImpl&) = delete;
    NetworkInMessageImpl& operator=(const NetworkInMessageImpl&) = delete;

    unsigned char ReadByte() override;
    short ReadInt16() override;
    int ReadInt32() override;
    long long ReadInt64() override;
    float ReadFloat() override;
    double ReadDouble() override;
    ref_ptr<XString> ReadString() override;
    void ReadArray(unsigned char* out, unsigned int length) override;
    unsigned int GetUnreadBitsCount() const override;
    unsigned int GetSize() const override;
    unsigned short ReadUInt16() override;
    unsigned int ReadUInt32() override;
    unsigned long long ReadUInt64() override;
    std::string ReadStdString() override;
    const unsigned char* GetData() const override;

    bool HasFailed() const override { return m_failed; }
    void MarkFailed() override;

private:
    template <typename T>
    T ReadNumber()
    {
        T value = T();
        if (!m_stream.Read(value))
        {
            MarkFailed();
            return T();
        }
        return value;
    }

    RakNet::BitStream m_stream;
    bool m_failed;
};

} // namespace Korvix
