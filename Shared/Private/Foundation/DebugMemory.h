#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "Public/Utils/Mutex.h"

namespace Korvix
{

// Diagnostic aid for leaks and heap damage. It switches on the runtime's debug-heap
// checks, checks the heap on demand, and can keep a list of live allocations, each with
// the call stack that made it, and write that list to a report file "MemDump<n>.txt".
//
// On Linux the platform debug heap does not exist: a stand-in keeps the flag word that
// EnableDebugHeap sets, and CheckHeap always finds the heap intact. Call stacks come from
// backtrace; the report names symbols through the dynamic linker and has no line numbers.
//
// One process-wide tracker, created on first use. Any thread may track and untrack.
class MemoryManager
{
public:
    // The bits EnableDebugHeap adds: debug allocation (0x01), a check of the whole heap
    // at every allocation and release (0x04), the runtime's own blocks (0x10) and the
    // leak report at exit (0x20).
    static const int kDebugHeapFlags = 0x35;
    static const unsigned int kMaxFrames = 30;
    static const uint32_t kHeadCheck1 = 0xDEADBEEF;
    static const uint32_t kHeadCheck2 = 0xEFEFEFEF;
    // An address up to this many bytes past a tracked block's start still matches it.
    static const uintptr_t kUntrackSlack = 16;

    // One tracked allocation; taken from malloc, outside any tracked allocator. The two
    // guards frame the record so that damage to it can be detected.
    struct AllocationRecord
    {
        uint32_t m_headCheck1;
        AllocationRecord* m_next;
        const void* m_address;
        uint64_t m_size;
        uint64_t m_callStack[kMaxFrames];
        uint32_t m_frameCount;
        uint32_t m_headCheck2;
    };


    static void EnableDebugHeap();
    // True for an intact heap; a damaged one is an assertion failure.
    static bool CheckHeap();

    // The debug-heap flag word (the stand-in's equivalent of the runtime's flag query).
    static int GetDebugHeapFlags();
    static void SetDebugHeapFlags(int flags);

    // A null address is ignored.
    static void TrackAllocation(const void* address, uint64_t size);
    static void UntrackAllocation(const void* address);
    static uint64_t GetTotalTrackedBytes();
    // True when every record's guards are intact and the sizes add up to the total.
    static bool ValidateAllocations();
    // Writes the report "MemDump<n>.txt" into the working directory; n counts the reports
    // of the process from 0.
    static void DumpAllocations();

private:
    friend class MemoryManagerTestAccess;

    MemoryManager();
    ~MemoryManager();
    static MemoryManager& Instance();

    AllocationRecord* m_head;
    Mutex m_mutex;
    // Read by GetTotalTrackedBytes without the lock.
    std::atomic<uint64_t> m_total;
};

} // namespace Korvix
