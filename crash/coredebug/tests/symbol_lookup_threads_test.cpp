// Lookups from many threads at once: one mutex covers the cache (loaded by
// whichever thread misses first) and the demangler, so every thread gets the
// answers a single thread gets.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "crash/coredebug/SymbolLookup.h"

namespace zn_probe_threads {
// Every N gives a function with its own symbol and its own arithmetic, Probe<1>(v) being v * 6 -
// 1, so no two bodies are alike enough to be folded into one address.
template <int N>
__attribute__((noinline)) int Probe(int value) {
    asm volatile("" ::: "memory");
    return value * (N + 5) - N;
}
}  // namespace zn_probe_threads

namespace {

// Pushes two addresses for each N in ascending order, the start and one byte in, so Probe<N> sits
// at indexes 2 * N and 2 * N + 1. The 25 probes of the test make 50 entries.
template <int... N>
std::vector<uint64_t> ProbeAddresses(std::integer_sequence<int, N...>) {
    std::vector<uint64_t> out;
    for (uint64_t start : {reinterpret_cast<uint64_t>(&zn_probe_threads::Probe<N>)...})
        for (uint64_t offset : {0, 1})
            out.push_back(start + offset);
    return out;
}

std::vector<std::string> LookUpAll(const std::vector<uint64_t>& addresses) {
    std::vector<std::string> names;
    std::vector<char> name(24576);
    for (uint64_t address : addresses) {
        uint32_t offset = 0;
        System_StackCrawl::LookupSymbol(address, name.data(), name.size(), &offset, nullptr, 0, nullptr);
        names.push_back(std::string(name.data()) + " +" + std::to_string(offset));
    }
    return names;
}

TEST(SymbolLookupThreads, EightThreadsAtOnceAllAgree) {
    const std::vector<uint64_t> addresses = ProbeAddresses(std::make_integer_sequence<int, 25>());
    std::vector<std::vector<std::string>> results(8);
    std::vector<std::thread> threads;
    // The vector has its final size before the first thread starts, so the captured references
    // stay valid, and every thread writes a slot of its own without a lock.
    for (auto& result : results)
        threads.emplace_back([&result, &addresses] {
            for (int round = 0; round < 5; ++round)
                result = LookUpAll(addresses);
        });
    for (std::thread& thread : threads)
        thread.join();
    // Runs after the joins, so the test's first lookups come from the competing threads and not
    // from this one.
    const std::vector<std::string> single = LookUpAll(addresses);
    ASSERT_EQ(single.size(), 50u);
    EXPECT_EQ(single[2], "int zn_probe_threads::Probe<1>(int) +0");
    EXPECT_EQ(single[3], "int zn_probe_threads::Probe<1>(int) +1");
    for (const auto& result : results)
        EXPECT_EQ(result, single);
}

}  // namespace
