// Push/pop throughput of the lock-free ring, against a mutex-guarded deque of byte
// vectors measured in the same run as the baseline. After the table, each ring run's
// time as a ratio to the mutex queue's under the same load (below 1: the ring is faster).
//
//   ninja -C <build> LFQueueBench && <build>/Bench/LFQueueBench
//
// ci-run: --benchmark_min_time=0.01
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "Bench/BenchMain.h"
#include "Bench/RunTimes.h"
#include "Private/Utils/LFQueue.h"
#include "Public/Buffer.h"
#include "Public/RefCounted.h"

namespace
{

using Korvix::Buffer;
using Korvix::LFQueue;
using Korvix::TypedLFQueue;

// The socket manager's message ring size.
const unsigned int kRingBytes = 0x300000;

// The baseline: what the ring replaces, bounded by bytes the same way.
class MutexQueue
{
public:
    explicit MutexQueue(unsigned int capacity) : m_capacity(capacity), m_usedBytes(0) {}

    // Charges each entry its size plus 4 bytes and refuses a push that would bring the total up to
    // the capacity. With kRingBytes (3,145,728) and 8-byte entries at 12 bytes each, 262,143
    // entries fit; one more would make exactly 3,145,728 and is refused.
    bool TryPush(const void* data, unsigned int size)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The cast makes the whole sum 64-bit, so a large size cannot wrap around and pass the
        // check.
        if (static_cast<uint64_t>(m_usedBytes) + size + 4 >= m_capacity)
        {
            return false;
        }
        const unsigned char* bytes = static_cast<const unsigned char*>(data);
        m_entries.emplace_back(bytes, bytes + size);
        m_usedBytes += size + 4;
        return true;
    }
    bool TryPop(Buffer& out)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_entries.empty())
        {
            return false;
        }
        // A reference into the deque, not a copy: the bytes and the size must be read before
        // pop_front destroys the entry.
        const std::vector<unsigned char>& front = m_entries.front();
        out.Set(front.data(), static_cast<unsigned int>(front.size()));
        m_usedBytes -= static_cast<unsigned int>(front.size()) + 4;
        m_entries.pop_front();
        return true;
    }

private:
    std::mutex m_mutex;
    const unsigned int m_capacity;
    // The sum of size + 4 over m_entries. TryPop must give back exactly what TryPush charged, or
    // the bound drifts. Guarded by m_mutex, as m_entries is.
    unsigned int m_usedBytes;
    std::deque<std::vector<unsigned char>> m_entries;
};

// The uncontended cost: each iteration pushes one entry and pops it again, so the queue never
// fills up and the results of both calls can be ignored. Queue needs a constructor taking a
// capacity, TryPush(pointer, size) and TryPop(Buffer&).
template <typename Queue>
void PushPopOneThread(benchmark::State& state)
{
    const unsigned int size = static_cast<unsigned int>(state.range(0));
    std::vector<unsigned char> entry(size, 0x5A);
    Queue queue(kRingBytes);
    Buffer out(size);
    for (auto _ : state)
    {
        queue.TryPush(entry.data(), size);
        queue.TryPop(out);
        benchmark::DoNotOptimize(out.GetData());
    }
    state.SetItemsProcessed(state.iterations());
    // Payload only; the 4 bytes of accounting per entry are not counted.
    state.SetBytesProcessed(state.iterations() * size);
}

// The benchmark's thread pushes while a second thread pops. Only the pushes are timed, but a full
// queue makes the producer wait, so a long run is also held to the consumer's pace.
template <typename Queue>
void PushPopTwoThreads(benchmark::State& state)
{
    const unsigned int size = static_cast<unsigned int>(state.range(0));
    std::vector<unsigned char> entry(size, 0x5A);
    Queue queue(kRingBytes);
    std::atomic<bool> stop(false);
    std::thread consumer([&] {
        Buffer out(size);
        for (;;)
        {
            if (queue.TryPop(out))
            {
                continue;
            }
            // Looked at only after a failed pop. An entry may have arrived between that pop and
            // this load, hence the second drain; no push follows the store to stop, so an empty
            // queue is then final.
            if (stop.load())
            {
                // Drain what the producer left, then end.
                while (queue.TryPop(out))
                {
                }
                return;
            }
            std::this_thread::yield();
        }
    });

    for (auto _ : state)
    {
        while (!queue.TryPush(entry.data(), size))
        {
            std::this_thread::yield();
        }
    }
    // Must come before the join, since the consumer returns only once it sees stop. The join in
    // turn must come before queue and stop, which the thread uses by reference, are destroyed.
    stop.store(true);
    consumer.join();
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * size);
}

class Item : public Korvix::AtomicRefCounted
{
};

// `item` holds a reference throughout, so no Item is freed inside the timed loop.
void TypedPushPopOneThread(benchmark::State& state)
{
    TypedLFQueue<Korvix::ref_ptr<Item>> queue(kRingBytes);
    Korvix::ref_ptr<Item> item(new Item());
    Korvix::ref_ptr<Item> out;
    for (auto _ : state)
    {
        queue.TryPush(item);
        queue.TryPop(out);
        benchmark::DoNotOptimize(out.get());
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK_TEMPLATE(PushPopOneThread, LFQueue)->Arg(8)->Arg(64)->Arg(512);
BENCHMARK_TEMPLATE(PushPopOneThread, MutexQueue)->Arg(8)->Arg(64)->Arg(512);
// Wall-clock time, because the work is spread over two threads. It also adds "/real_time" to the
// run names, which the lookups in main must spell out.
BENCHMARK_TEMPLATE(PushPopTwoThreads, LFQueue)->Arg(8)->Arg(512)->UseRealTime();
BENCHMARK_TEMPLATE(PushPopTwoThreads, MutexQueue)->Arg(8)->Arg(512)->UseRealTime();
BENCHMARK(TypedPushPopOneThread);

} // namespace

int main(int argc, char** argv)
{
    Korvix::Bench::RunTimes times;
    return Korvix::Bench::RunBenchmarks(argc, argv, &times, [&] {
        std::printf("\nLock-free ring, time per item as a ratio to the mutex queue:\n");
        // The sizes must match the Arg values registered above, as the run names are built from
        // them.
        for (const char* size : {"8", "64", "512"})
        {
            const std::string label = std::string("one thread, ") + size + " bytes";
            times.PrintRatio(label.c_str(), std::string("PushPopOneThread<LFQueue>/") + size,
                             std::string("PushPopOneThread<MutexQueue>/") + size);
        }
        for (const char* size : {"8", "512"})
        {
            const std::string label = std::string("two threads, ") + size + " bytes";
            times.PrintRatio(label.c_str(), std::string("PushPopTwoThreads<LFQueue>/") + size + "/real_time",
                             std::string("PushPopTwoThreads<MutexQueue>/") + size + "/real_time");
        }
        // A ratio that could not be computed is a failure, not a shorter report.
        return times.MissingCount() == 0;
    });
}
