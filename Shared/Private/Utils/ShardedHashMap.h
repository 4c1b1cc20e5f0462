#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>

namespace Korvix
{

// A hash map whose growth never stops one insertion for long. std::unordered_map doubles
// its bucket array when it fills and moves every entry at once: at a few million entries
// that one insertion takes hundreds of milliseconds (allocating and touching the new
// array, then relinking every node), which a frame, or a session pass applying a peer's
// tree in slices, cannot afford. Once this map is large it spreads its entries over a
// fixed number of standard maps chosen by hash (the shards), each of which grows on its
// own: a growth then moves one shard's entries, a few hundredth of the whole. Small maps
// stay one standard map, without the shards' cost.
//
// Only what its users need: find, insert-if-absent, insert-or-assign, erase, size, clear.
// Not safe for concurrent use, like the standard map.
template <typename Key, typename Value, typename Hash = std::hash<Key>>
class ShardedHashMap
{
public:
    // A map reaching this many entries is split into kShards shards, at a cost of a few
    // hundred microseconds; below it a growth costs next to nothing.
    static constexpr size_t kShardFrom = 4096;
    static constexpr size_t kShards = 256;

    Value* Find(const Key& key)
    {
        return const_cast<Value*>(static_cast<const ShardedHashMap*>(this)->Find(key));
    }

    const Value* Find(const Key& key) const
    {
        const Table& table = TableOf(key);
        const typename Table::const_iterator found = table.find(key);
        return found != table.end() ? &found->second : nullptr;
    }

    // Adds the entry unless the key is there already; true when added.
    bool Emplace(const Key& key, Value value)
    {
        if (!TableOf(key).emplace(key, std::move(value)).second)
        {
            return false;
        }
        ++m_size;
        SplitIfLarge();
        return true;
    }

    void InsertOrAssign(const Key& key, Value value)
    {
        Table& table = TableOf(key);
        const std::pair<typename Table::iterator, bool> added = table.emplace(key, value);
        if (!added.second)
        {
            added.first->second = std::move(value);
            return;
        }
        ++m_size;
        SplitIfLarge();
    }

    // True when there was such an entry.
    bool Erase(const Key& key)
    {
        if (TableOf(key).erase(key) == 0)
        {
            return false;
        }
        --m_size;
        return true;
    }

    size_t Size() const { return m_size; }

    // Empties the map; a split map goes back to one table.
    void Clear()
    {
        m_single.clear();
        m_shards.reset();
        m_size = 0;
    }

    // For tests: whether the entries are spread over shards.
    bool IsSharded() const { return m_shards != nullptr; }

private:
    typedef std::unordered_map<Key, Value, Hash> Table;

    static size_t ShardOf(const Key& key)
    {
        // The top bits of a multiplicative mix: std::hash of an integer is the integer
        // itself, whose low bits the shards' own buckets use too.
        const uint64_t mixed = static_cast<uint64_t>(Hash()(key)) * 0x9E3779B97F4A7C15ull;
        return static_cast<size_t>(mixed >> 56) % kShards;
    }

    Table& TableOf(const Key& key) { return m_shards ? m_shards[ShardOf(key)] : m_single; }
    const Table& TableOf(const Key& key) const { return m_shards ? m_shards[ShardOf(key)] : m_single; }

    void SplitIfLarge()
    {
        if (m_shards || m_size < kShardFrom)
        {
            return;
        }
        m_shards.reset(new Table[kShards]);
        while (!m_single.empty())
        {
            typename Table::node_type node = m_single.extract(m_single.begin());
            Table& shard = m_shards[ShardOf(node.key())];
            shard.insert(std::move(node));
        }
        m_single = Table();
    }

    Table m_single;                   // until the map is large
    std::unique_ptr<Table[]> m_shards; // once it is
    size_t m_size = 0;
};

} // namespace Korvix
