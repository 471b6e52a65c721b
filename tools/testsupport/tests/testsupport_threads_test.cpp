#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tools/testsupport/TestSupport.h"

namespace zn::test {
namespace {

// Tests of concurrent code fork children from many threads; each must see its own status.
TEST(TestSupportThreads, ChildrenForkedFromManyThreadsReportTheirOwnStatus) {
    std::vector<std::thread> threads;
    std::vector<int> codes(8, -1);
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([i, &codes] { codes[i] = RunInChild([i] { return 10 + i; }).code; });
    }
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(codes[i], 10 + i);
}

}  // namespace
}  // namespace zn::test
