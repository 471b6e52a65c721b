#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "core/system/SystemInfo.h"

namespace Corvanth::System {
namespace {

struct Answers {
    CpuInfo info;
    uint32_t features, logical, packages;
};

// Each test runs in a process of its own, so these are the first calls: the
// caches are filled by all eight threads at once.
TEST(SystemInfo, FirstCallsFromManyThreadsAgree) {
    constexpr int kThreads = 8;
    std::vector<Answers> answers(kThreads);
    std::atomic<int> waiting{kThreads};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            // Start together, so that the first calls overlap.
            waiting.fetch_sub(1);
            while (waiting.load() > 0) {
            }
            Answers& a = answers[i];
            GetCpuInfo(&a.info);
            a.features = GetCpuFeatures();
            a.logical = GetLogicalCpuCount();
            a.packages = GetCpuPackageCount();
        });
    }
    for (std::thread& t : threads)
        t.join();
    Answers after;
    GetCpuInfo(&after.info);
    EXPECT_EQ(after.info.one, 1u);
    for (const Answers& a : answers) {
        EXPECT_EQ(std::memcmp(&a.info, &after.info, sizeof(CpuInfo)), 0);
        EXPECT_EQ(a.features, GetCpuFeatures());
        EXPECT_EQ(a.logical, GetLogicalCpuCount());
        EXPECT_EQ(a.packages, GetCpuPackageCount());
        EXPECT_EQ(a.info.features, a.features);
    }
}

}  // namespace
}  // namespace Corvanth::System
