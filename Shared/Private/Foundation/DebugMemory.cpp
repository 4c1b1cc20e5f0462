/*
 * Keeps live allocations in a singly linked list of malloc'd records, each with address, size and
 * call stack, and a running byte total beside it. TrackAllocation adds a record at the head,
 * UntrackAllocation unlinks and frees the matching one, and validation and the report walk the
 * same list. One mutex guards the list, and the total also changes under it, so a walk sees the
 * two in step. The debug-heap flags are a separate atomic word that the tracking does not consult.
 */
#include "Private/Foundation/DebugMemory.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <cxxabi.h>

#include "Private/Utils/Platform.h"
#include "Public/Assert.h"

namespace Korvix
{

namespace
{

std::atomic<int> s_debugHeapFlags(0);
std::atomic<unsigned int> s_reportCounter(0);

// More than a record can hold; TrackAllocation keeps the first kMaxFrames of them.
const int kMaxCapturedFrames = 62;
const size_t kMaxSymbolLength = 2000;

// The name of the function holding `address`, demangled, or empty when the dynamic
// linker knows none.
std::string SymbolName(uint64_t address)
{
    const char* linked = Platform::FindSymbolAt(reinterpret_cast<const void*>(static_cast<uintptr_t>(address)));
    if (linked == nullptr)
    {
        return std::string();
    }
    int status = 0;
    // The demangler returns a malloc'd string, or null with a non-zero status for a name that is
    // not mangled, such as a C function's. The linker's own name is used then, and free accepts
    // the null.
    char* demangled = abi::__cxa_demangle(linked, nullptr, nullptr, &status);
    std::string name = (status == 0 && demangled != nullptr) ? demangled : linked;
    std::free(demangled);
    if (name.size() > kMaxSymbolLength)
    {
        name.resize(kMaxSymbolLength);
    }
    return name;
}

} // namespace

MemoryManager::MemoryManager() : m_head(nullptr), m_total(0) {}

MemoryManager::~MemoryManager()
{
    // The records are the tracker's own; what they describe belongs to others.
    AllocationRecord* record = m_head;
    while (record != nullptr)
    {
        // Read the link before the record that holds it is freed.
        AllocationRecord* next = record->m_next;
        std::free(record);
        record = next;
    }
}

MemoryManager& MemoryManager::Instance()
{
    // A function-local static is constructed once even when several threads make the first call
    // together.
    static MemoryManager s_instance;
    return s_instance;
}

void MemoryManager::EnableDebugHeap()
{
    // Adds to the bits already set: a word of 0x02 becomes 0x37. SetDebugHeapFlags replaces the
    // whole word instead.
    s_debugHeapFlags.fetch_or(kDebugHeapFlags);
}

bool MemoryManager::CheckHeap()
{
    // The stand-in has no heap of its own to walk: the heap is always found intact.
    return true;
}

int MemoryManager::GetDebugHeapFlags()
{
    return s_debugHeapFlags.load();
}

void MemoryManager::SetDebugHeapFlags(int flags)
{
    s_debugHeapFlags.store(flags);
}

void MemoryManager::TrackAllocation(const void* address, uint64_t size)
{
    if (address == nullptr)
    {
        return;
    }
    MemoryManager& self = Instance();

    // Records come from malloc, never from an allocator that might itself be tracked.
    AllocationRecord* record = static_cast<AllocationRecord*>(std::malloc(sizeof(AllocationRecord)));
    // Out of memory: the allocation goes untracked and the caller is not told. A later untrack of
    // its address then normally finds no record.
    if (record == nullptr)
    {
        return;
    }
    std::memset(record, 0, sizeof(AllocationRecord));
    record->m_headCheck1 = kHeadCheck1;
    record->m_headCheck2 = kHeadCheck2;
    record->m_address = address;
    record->m_size = size;

    void* frames[kMaxCapturedFrames];
    const int captured = Platform::CaptureStack(frames, kMaxCapturedFrames);
    // The smaller of the two counts: 45 captured frames are cut to 30, while 12 stay 12.
    record->m_frameCount = static_cast<uint32_t>(captured) < kMaxFrames ? static_cast<uint32_t>(captured) : kMaxFrames;
    for (uint32_t i = 0; i < record->m_frameCount; ++i)
    {
        record->m_callStack[i] = reinterpret_cast<uintptr_t>(frames[i]);
    }

    // The record is complete before the lock is taken, so the stack capture does not hold up other
    // threads, and a walk never meets a half-filled record.
    ScopedLock lock(self.m_mutex);
    record->m_next = self.m_head;
    self.m_head = record;
    self.m_total += size;
}

// Searches from the newest record and removes the first match only, so an address tracked twice
// needs two calls. An address with no match changes nothing.
void MemoryManager::UntrackAllocation(const void* address)
{
    if (address == nullptr)
    {
        return;
    }
    MemoryManager& self = Instance();
    const uintptr_t given = reinterpret_cast<uintptr_t>(address);

    AllocationRecord* found = nullptr;
    {
        ScopedLock lock(self.m_mutex);
        // Points at the link that leads to the current record, so unlinking works the same for the
        // head as for a record further down.
        AllocationRecord** link = &self.m_head;
        while (*link != nullptr)
        {
            AllocationRecord* currentAlloc = *link;
            // The guards are checked before the record's address and link are used.
            KVX_ASSERT(currentAlloc->m_headCheck1 == 0xDEADBEEF && currentAlloc->m_headCheck2 == 0xEFEFEFEF);
            const uintptr_t recorded = reinterpret_cast<uintptr_t>(currentAlloc->m_address);
            // A block recorded at 0x1000 matches addresses 0x1000 to 0x1010. The first comparison
            // keeps the unsigned difference from wrapping for a lower address.
            if (given >= recorded && given - recorded <= kUntrackSlack)
            {
                *link = currentAlloc->m_next;
                self.m_total -= currentAlloc->m_size;
                found = currentAlloc;
                break;
            }
            link = &currentAlloc->m_next;
        }
    }
    // Freed after the lock is released; with no match the pointer is still null and free does
    // nothing.
    std::free(found);
}

uint64_t MemoryManager::GetTotalTrackedBytes()
{
    return Instance().m_total.load();
}

// The lock spans both the walk and the comparison with the total, so an allocation tracked
// meanwhile cannot make the sums differ.
bool MemoryManager::ValidateAllocations()
{
    MemoryManager& self = Instance();
    ScopedLock lock(self.m_mutex);
    uint64_t sum = 0;
    for (const AllocationRecord* record = self.m_head; record != nullptr; record = record->m_next)
    {
        if (record->m_headCheck1 != kHeadCheck1 || record->m_headCheck2 != kHeadCheck2)
        {
            return false;
        }
        sum += record->m_size;
    }
    return sum == self.m_total.load();
}

void MemoryManager::DumpAllocations()
{
    MemoryManager& self = Instance();
    // Held until the report is written, so other threads that track or untrack wait for the file
    // output.
    ScopedLock lock(self.m_mutex);

    // The number is used up even when the file cannot be opened, so report numbers may have gaps.
    const std::string fileName = "MemDump" + std::to_string(s_reportCounter.fetch_add(1)) + ".txt";
    FILE* file = std::fopen(fileName.c_str(), "w");
    if (file == nullptr)
    {
        return;
    }

    std::fprintf(file, "Total Memory Used:%u\n\n", static_cast<unsigned int>(self.m_total.load()));
    for (const AllocationRecord* record = self.m_head; record != nullptr; record = record->m_next)
    {
        std::fprintf(file, "Size: %u\n", static_cast<unsigned int>(record->m_size));
        // The third frame is the code that asked for the block (the first two are the
        // tracker and the allocator). Without a line table every location is unknown.
        std::fputs("Unknown File\n", file);
        std::fputs("Callstack:\n", file);
        for (uint32_t i = 0; i < record->m_frameCount && i < kMaxFrames; ++i)
        {
            const std::string name = SymbolName(record->m_callStack[i]);
            if (name.empty())
            {
                std::fprintf(file, "\t%i: Unknown\n", static_cast<int>(i));
            }
            else
            {
                std::fprintf(file, "\t%i: %s\n", static_cast<int>(i), name.c_str());
            }
        }
        std::fputs("\n", file);
    }
    // A null argument flushes every open output stream of the process, not just the report.
    std::fflush(nullptr);
    std::fclose(file);
}

} // namespace Korvix
