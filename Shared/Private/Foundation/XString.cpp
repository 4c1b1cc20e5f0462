#include "Public/XString.h"

#include <utility>

namespace Korvix
{

XString::XString() = default;

XString::XString(std::string text)
    : m_string(std::move(text))
{
}

XString::~XString()
{
    // Overwrite before releasing, so that a dangling reader or a memory dump shows a
    // marker rather than the last real content.
    m_string = "DeletedXString";
}

bool XString::IsEqual(const ref_ptr<XString>& other) const
{
    if (!other)
    {
        return false;
    }
    return m_string == other->m_string;
}

} // namespace Korvix
