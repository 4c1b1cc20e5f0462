#pragma once

#include <cstdint>

namespace Korvix
{

// Kind of a shared element. Travels as one byte inside create and replace operations.
enum class ElementType : uint8_t
{
    UnknownType = 0,
    BoolType = 1,
    Int32Type = 2,
    Int64Type = 3,
    FloatType = 4,
    DoubleType = 5,
    StringType = 6,
    ObjectType = 7,
    Int32ArrayType = 8,
    FloatArrayType = 9,
    StringArrayType = 10,
};

// Number of element types, UnknownType included; every byte at or above it is unknown.
const int kElementTypeCount = 11;

// The GUID of no element: the parent GUID of the root, the target of Ack and Noop.
const long long kInvalidXGuid = -1;

namespace Sync
{

// The enumerators' names, indexed by the ElementType value; the tree dump's type labels.
extern const char* const kElementTypeNames[kElementTypeCount];

} // namespace Sync

} // namespace Korvix
