#pragma once

#include <string>

namespace Korvix
{

// A four-byte IPv4 address; byte 0 is the first number of the dotted text.
class IPAddressV4
{
public:
    IPAddressV4(); // 0.0.0.0
    // Parses dotted decimal text. Text that is not four dot-separated parts gives
    // 0.0.0.0; a part that is not a number logs an error and stops the parse, leaving
    // the bytes before it set and the rest 0. Each number is stored modulo 256.
    explicit IPAddressV4(const std::string& address);
    IPAddressV4(const IPAddressV4& other) = default;
    IPAddressV4& operator=(const IPAddressV4& other) = default;

    // index 0..3; anything else is a programming error.
    unsigned char& operator[](int index);
    unsigned char operator[](int index) const;

    // "a.b.c.d"
    std::string ToString() const;

private:
    unsigned char m_bytes[4];
};

} // namespace Korvix
