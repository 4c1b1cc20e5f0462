#pragma once

#include <string>

#include "Public/RefCounted.h"

namespace Korvix
{

// Shared, immutable text. Names, object types, addresses and every text handed to
// managed code travel as ref_ptr<XString>. The bytes are opaque: no encoding is
// interpreted. Because the text never changes, any number of threads may read it.
class XString : public AtomicRefCounted
{
public:
    XString();
    // Taken by value: a text built for the string (one read from a message, say) moves in.
    explicit XString(std::string text);
    ~XString() override;

    XString(const XString&) = delete;
    XString& operator=(const XString&) = delete;

    const std::string& GetString() const { return m_string; }
    std::string::size_type GetLength() const { return m_string.size(); }

    // Byte-for-byte comparison; a null other string is never equal.
    bool IsEqual(const ref_ptr<XString>& other) const;

private:
    std::string m_string;
};

} // namespace Korvix
