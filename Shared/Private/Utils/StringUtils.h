#pragma once

#include <string>
#include <vector>

namespace Korvix
{
namespace StringUtils
{

// Splits a NUL-terminated text at every `separator`. Empty pieces (leading, trailing or
// doubled separators) are dropped and the separator never appears in a piece; with a
// NUL separator the whole text is one piece. text must not be null.
std::vector<std::string> Tokenize(const char* text, char separator);

} // namespace StringUtils
} // namespace Korvix
