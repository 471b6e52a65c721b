// Fetches over several content-server listeners: fail-over inside one fetch,
// and many threads fetching one file at once, each with its own buffer.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/net/ServerList.h"
#include "streaming/HttpCallback.h"
#include "streaming/tests/TransportTestSupport.h"

namespace Corvanth::Streaming::Transport::test {
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using zn::test::FaultKind;
using zn::test::RequestRecord;

#if defined(ZN_SANITIZER_THREAD) || defined(ZN_SANITIZER_ADDRESS)
// The wait goes into the environment as text, so it is a string of milliseconds rather than a
// number.
constexpr const char* kServerWaitMs = "1000";  // sanitized builds answer several times slower
#else
constexpr const char* kServerWaitMs = "200";
#endif

// Fixture with three listeners on one server. The tests read the log from the mark in `logged`, so
// the warm-up request of SetUp does not upset their counts.
class ThreeListeners : public TransportTest {
  protected:
    void SetUp() override {
        TransportTest::SetUp();
        StartServer(3);
        // The first download of a process starts libcurl and the download
        // thread: keep that out of the server wait.
        ASSERT_TRUE(zn::test::WriteFile(root / "warm.txt", "warm"));
        System_Streaming::HttpCallback warm;
        // The warm-up asks listener 2, while the faults and closed ports of the tests below are on
        // listener 0.
        System_Streaming::DownloadFromServers(nullptr, server->Url(2, "/warm.txt").c_str(), &warm, 20000);
        server->Release();
        // Must come after the warm-up download, or that request would show up as the first record
        // of a test.
        logged = server->Log().size();
    }

    // Copies the entry while the list is locked, so a test can read its counters after the unlock.
    // The listener must already be in the list, because the result of the search is dereferenced
    // at once.
    URL::ServerEntry Entry(int listener) {
        const std::string name = "http://127.0.0.1:" + std::to_string(server->ports()[listener]) + "/";
        list->Lock();
        URL::ServerEntry e = *list->FindServer(name.c_str());
        list->Unlock();
        return e;
    }

    // A member is built before SetUp runs, so the shorter wait is already in force during the
    // warm-up.
    zn::test::ScopedEnv wait{"ZENTROVE_STREAMING_SERVER_WAIT_MS", std::string(kServerWaitMs)};
    size_t logged = 0;
};

TEST_F(ThreeListeners, AServerThatStallsItsHeadersPastTheWaitGivesTheRangeToTheNext) {
    const std::string data = zn::test::RandomBytes(4096, 21);
    const Manifests::TransportItem item = Publish("a.bin", data, 256, 1024);
    server->AddFault({.kind = FaultKind::kStallHeaders, .listener = 0});
    zn::test::SeedRandForFallingDraws(3);  // the sort keeps the order added

    Fenced out(500);
    // Bytes 1100 to 1599 lie inside the second block of 1024 bytes (1024 to 2047), which is why
    // the log shows the path ending in .1 and one request for each server tried.
    ASSERT_TRUE(FetchRange(Request("a.bin", &item), out.data(), 4096, 1100, 500));
    EXPECT_EQ(out.Content(), data.substr(1100, 500));
    EXPECT_TRUE(out.GuardsIntact());

    const std::vector<RequestRecord> log = LogFrom(logged);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].port, server->ports()[0]);
    EXPECT_EQ(log[0].fault, "stall-headers");
    EXPECT_EQ(log[1].port, server->ports()[1]);
    EXPECT_EQ(log[1].path, "/files/a.bin.1");
    EXPECT_EQ(log[1].range, log[0].range);
    EXPECT_EQ(log[1].status, 206);
    EXPECT_EQ(Entry(0).timeouts, 1.0);
    EXPECT_EQ(Entry(1).attempts, 1.0);
    // Still zero although the warm-up went through this listener, so this count shows that the
    // fail-over stopped at the second server.
    EXPECT_EQ(Entry(2).attempts, 0.0);
    EXPECT_TRUE(PostedOnThisThread().empty());
}

TEST_F(ThreeListeners, WithTheFirstPortClosedAnotherServerServesTheRange) {
    const std::string data = zn::test::RandomBytes(4096, 22);
    const Manifests::TransportItem item = Publish("a.bin", data, 256, 1024);
    server->CloseListener(0);
    zn::test::SeedRandForFallingDraws(3);  // the closed server is asked first

    Fenced out(700);
    ASSERT_TRUE(FetchRange(Request("a.bin", &item), out.data(), 4096, 2100, 700));
    EXPECT_EQ(out.Content(), data.substr(2100, 700));
    EXPECT_TRUE(out.GuardsIntact());

    const std::vector<RequestRecord> log = LogFrom(logged);
    ASSERT_EQ(log.size(), 1u) << "a refused connection reaches no log";
    // Either of the two open servers may answer, so the test excludes the closed port and does not
    // name the one that serves.
    EXPECT_NE(log[0].port, server->ports()[0]);
    EXPECT_EQ(log[0].path, "/files/a.bin.2");
    EXPECT_GE(Entry(0).failures, 1.0);
    EXPECT_GE(PauseCount(), 1u) << "the refusal was a failed attempt";
}

TEST_F(ThreeListeners, EightThreadsFetchingOneFileEachGetTheirOwnBytes) {
    const int64_t size = 300000;
    const std::string data = zn::test::RandomBytes(size, 23);
    const Manifests::TransportItem item = Publish("big.bin", data, 1024, 8192);
    const TransportRequest request = Request("big.bin", &item);

    constexpr int kThreads = 8;
    constexpr int kFetches = 6;
    // One slot for each thread, so the workers write without a lock. They collect text, and the
    // main thread does the checks after the joins.
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // A fixed seed for each thread repeats the same ranges in each run, while the threads
            // still ask for different ones.
            std::mt19937 random(static_cast<unsigned>(1000 + t));
            for (int f = 0; f < kFetches; ++f) {
                const int64_t length = std::uniform_int_distribution<int64_t>(1, 40000)(random);
                // The length is drawn first and limits the offset, so a range cannot pass the end
                // of the file: with length 40000 the offset is at most 260000.
                const int64_t offset = std::uniform_int_distribution<int64_t>(0, size - length)(random);
                Fenced out(static_cast<size_t>(length));
                if (!FetchRange(request, out.data(), size, offset, static_cast<int32_t>(length)))
                    failures[t] +=
                        "fetch of " + std::to_string(length) + " at " + std::to_string(offset) + " failed; ";
                else if (out.Content() !=
                         data.substr(static_cast<size_t>(offset), static_cast<size_t>(length)))
                    failures[t] += "wrong bytes at " + std::to_string(offset) + "; ";
                // Checked after a failed fetch too, since a fetch that gives up may still have
                // written to the buffer.
                if (!out.GuardsIntact())
                    failures[t] += "guard bytes changed; ";
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(failures[t], "") << "thread " << t;
}

}  // namespace
}  // namespace Corvanth::Streaming::Transport::test
