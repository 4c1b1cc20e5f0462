#include "Public/Receipt.h"

#include <atomic>

namespace Korvix
{

namespace
{
// Zero at load; keys are unique across every registry of the process.
std::atomic<unsigned int> s_nextRegistrationKey(0);
} // namespace

unsigned int GetNewRegistrationKey()
{
    return s_nextRegistrationKey.fetch_add(1, std::memory_order_seq_cst);
}

} // namespace Korvix
