/*
 * Cuts text into its non-empty pieces in one pass: "a,,b," split at a comma gives "a" and "b".
 */
#include "Private/Utils/StringUtils.h"

namespace Korvix
{
namespace StringUtils
{

std::vector<std::string> Tokenize(const char* text, char separator)
{
    std::vector<std::string> pieces;
    const char* pieceStart = text;
    for (;;)
    {
        const char* cursor = pieceStart;
        while (*cursor != '\0' && *cursor != separator)
        {
            ++cursor;
        }
        if (cursor != pieceStart)
        {
            pieces.emplace_back(pieceStart, cursor);
        }
        // Tested after the piece is stored, so the last piece is kept and the cursor never steps
        // past the terminator.
        if (*cursor == '\0')
        {
            return pieces;
        }
        pieceStart = cursor + 1;
    }
}

} // namespace StringUtils
} // namespace Korvix
