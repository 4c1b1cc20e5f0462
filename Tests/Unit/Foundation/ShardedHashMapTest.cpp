#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>

#include "Private/Utils/ShardedHashMap.h"

namespace Korvix
{
namespace
{

typedef ShardedHashMap<long long, int> Map;

// The map against the standard one, through random insertions, re-insertions, overwrites
// and erasures, before and after it is split into shards, with lookups of keys present
// and absent.
TEST(ShardedHashMapTest, AgreesWithTheStandardMapWhileItGrowsAndShrinks)
{
    std::mt19937_64 random(7);
    Map map;
    std::unordered_map<long long, int> reference;
    bool sawSharded = false;
    const long long kKeys = 60000;
    for (int step = 0; step < 400000; ++step)
    {
        const long long key = static_cast<long long>(random() % kKeys);
        const int value = static_cast<int>(random() % 1000);
        switch (random() % 8)
        {
        case 0:
        case 1:
        case 2:
        case 3:
            EXPECT_EQ(reference.emplace(key, value).second, map.Emplace(key, value)) << "step " << step;
            break;
        case 4:
            reference[key] = value;
            map.InsertOrAssign(key, value);
            break;
        case 5:
            EXPECT_EQ(reference.erase(key) != 0, map.Erase(key)) << "step " << step;
            break;
        default:
        {
            const int* found = map.Find(key);
            const std::unordered_map<long long, int>::const_iterator expected = reference.find(key);
            ASSERT_EQ(expected != reference.end(), found != nullptr) << "step " << step;
            if (found != nullptr)
            {
                EXPECT_EQ(expected->second, *found) << "step " << step;
            }
        }
        }
        ASSERT_EQ(reference.size(), map.Size()) << "step " << step;
        sawSharded = sawSharded || map.IsSharded();
    }
    EXPECT_TRUE(sawSharded) << "the test never grew the map large enough to split it";
    for (long long key = 0; key < kKeys; ++key)
    {
        const int* found = map.Find(key);
        ASSERT_EQ(reference.count(key) != 0, found != nullptr) << key;
    }
}

// A map that grows past the threshold is split once, keeps every key and value on the
// way, and Clear makes it one small table again.
TEST(ShardedHashMapTest, AGrowingMapIsSplitOnceAndKeepsEveryEntry)
{
    Map map;
    for (long long key = 0; key < 200000; ++key)
    {
        ASSERT_TRUE(map.Emplace(key * 7919, static_cast<int>(key)));
        ASSERT_EQ(key + 1 >= static_cast<long long>(Map::kShardFrom), map.IsSharded()) << key;
        if (key % 997 == 0)
        {
            for (long long probe = 0; probe <= key; probe += 101)
            {
                const int* found = map.Find(probe * 7919);
                ASSERT_NE(nullptr, found) << probe << " after " << key;
                EXPECT_EQ(probe, *found);
            }
        }
    }
    EXPECT_FALSE(map.Emplace(5 * 7919, 0));
    EXPECT_EQ(5, *map.Find(5 * 7919));
    map.Clear();
    EXPECT_EQ(0u, map.Size());
    EXPECT_FALSE(map.IsSharded());
    EXPECT_EQ(nullptr, map.Find(5 * 7919));
}

} // namespace
} // namespace Korvix
