#pragma once

// Reading JSON numbers of session-control messages into the system's integer types,
// without the undefined conversions of a double that does not fit. Each throws
// web::json::json_exception when the value is not a number, so a malformed message is
// refused where it entered.

#include <cstdint>

namespace web
{
namespace json
{
class value;
} // namespace json
} // namespace web

namespace Korvix
{
namespace SessionJSON
{

// The low 32 bits of the number's integral part (a fraction is dropped toward zero): -1
// gives 4294967295, 4294967297 gives 1. An infinite number throws.
uint32_t ToLow32(const web::json::value& value);

// The integer, or a double's integral part. A double outside the 64-bit range throws; an
// unsigned integer above the signed range keeps its bit pattern.
int64_t ToInt64(const web::json::value& value);

// A port: 1 to 65535 (a fraction dropped), anything else throws. A session's port comes
// from the server and is dialled as given; port 0 or a number that does not fit would
// otherwise be cut to some other port, or reach the socket layer's precondition.
uint16_t ToPort(const web::json::value& value);

} // namespace SessionJSON
} // namespace Korvix
