#include <gtest/gtest.h>

#include "Public/Logger.h"
#include "Support/TestLog.h"

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Death tests fork; "threadsafe" re-executes the binary so that threads started
    // before the death test (network threads) do not leave the child deadlocked.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return RUN_ALL_TESTS();
}
