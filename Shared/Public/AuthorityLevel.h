#pragma once

#include <cstdint>

namespace Korvix
{
namespace Sync
{

// Rank that settles conflicts between concurrent operations: the lower wins.
// Unassigned marks a level not yet known (acknowledgements and the shared Noop carry it).
// A plain enum in a struct scope: values read as AuthorityLevel::Server and still
// convert to their byte for the wire and for comparison.
struct AuthorityLevelValues
{
    enum Value : uint8_t
    {
        Server = 0,
        PrimaryClient = 1,
        SecondaryClient = 2,
        Unassigned = 3,
    };
};
using AuthorityLevel = AuthorityLevelValues::Value;

} // namespace Sync
} // namespace Korvix
