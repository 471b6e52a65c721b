/*
 * Checks the digit layout of the build number: 15 and 13 give 19150311, read as 19, 15, 03 (13
 * modulo 10) and 11.
 */
#include "crash/coredebug/BuildNumber.h"

#include <gtest/gtest.h>

namespace {

TEST(BuildNumber, KeepsTwoDigitsOfTheFirstAndOneOfTheSecond) {
    struct Case {
        int a, b, expected;
    };
    const Case cases[] = {
        {15, 0, 19150011},                       // the program's own
        {0, 0, 19000011},   {115, 0, 19150011},  // a wraps at 100
        {15, 13, 19150311},                      // b wraps at 10
        {99, 9, 19990911},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Corvanth::Debug::MakeBuildNumber(c.a, c.b), c.expected) << c.a << "," << c.b;
}

}  // namespace
