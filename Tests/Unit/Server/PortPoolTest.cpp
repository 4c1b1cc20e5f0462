// ctest: labels=unit
#include <gtest/gtest.h>

#include <vector>

#include "Server/Core/PortPool.h"

using namespace Korvix;

namespace
{

std::vector<unsigned short> TakeAll(PortPool& pool)
{
    std::vector<unsigned short> ports;
    unsigned short port = 0;
    // The pool's refusal normally ends the loop. The size limit stops it after 1001 ports, so a
    // pool that never refuses fails the comparison instead of hanging the test.
    while (ports.size() <= 1000 && pool.GetPort(port))
    {
        ports.push_back(port);
    }
    return ports;
}

std::vector<unsigned short> Descending(unsigned short first, unsigned short last)
{
    std::vector<unsigned short> ports;
    // last must be at least 1: with 0 the unsigned counter would wrap around and the loop would
    // never end. Both ends are included, so 20601 down to 20346 gives 256 ports.
    for (unsigned port = first; port >= last; --port)
    {
        ports.push_back(static_cast<unsigned short>(port));
    }
    return ports;
}

TEST(PortPoolTest, HandsOut20601DownTo20346ThenRefuses)
{
    ref_ptr<PortPool> pool = new PortPool();
    EXPECT_EQ(Descending(20601, 20346), TakeAll(*pool));

    unsigned short port = 12345;
    EXPECT_FALSE(pool->GetPort(port));
    EXPECT_EQ(12345, port);
}

TEST(PortPoolTest, ReturnedPortComesBackAfterEveryOtherFreePort)
{
    ref_ptr<PortPool> pool = new PortPool();
    unsigned short first = 0;
    unsigned short second = 0;
    ASSERT_TRUE(pool->GetPort(first));
    ASSERT_TRUE(pool->GetPort(second));
    EXPECT_EQ(20601, first);
    EXPECT_EQ(20600, second);

    pool->ReleasePort(first);
    // Free ports form a queue: the returned 20601 goes behind 20599 to 20346 although it is the
    // highest.
    std::vector<unsigned short> expected = Descending(20599, 20346);
    expected.push_back(20601);
    EXPECT_EQ(expected, TakeAll(*pool));
}

TEST(PortPoolTest, PortsReturnedToAnEmptyPoolComeBackInReturnOrder)
{
    ref_ptr<PortPool> pool = new PortPool();
    TakeAll(*pool);
    pool->ReleasePort(20400);
    pool->ReleasePort(20601);
    pool->ReleasePort(20350);
    EXPECT_EQ(std::vector<unsigned short>({20400, 20601, 20350}), TakeAll(*pool));
}

} // namespace
