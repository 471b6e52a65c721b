// Downloads over server lists: attempts run on the download thread while the
// loop waits on the caller's thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "core/net/DownloadURL.h"
#include "core/net/ServerList.h"
#include "core/net/tests/Recorder.h"
#include "tools/http-peer/HttpPeer.h"
#include "tools/http-peer/RawPeer.h"

namespace Corvanth::URL::test {
namespace {

using namespace std::chrono_literals;
using zn::test::HttpPeer;
using Calls = std::vector<std::string>;

#if defined(ZN_SANITIZER_THREAD) || defined(ZN_SANITIZER_ADDRESS)
constexpr unsigned kWaitMs = 1000;  // sanitized builds answer several times slower
#else
constexpr unsigned kWaitMs = 100;
#endif

const std::string kLastModified = "LastModified(Wed, 21 Oct 2015 07:28:00 GMT)";

struct Held {
    Held() : list(new ServerList) { list->AddRef(); }
    ~Held() { list->Release(); }
    ServerList* list;
};

// Seeds rand() so that the next Sort of a fresh list of `n` servers keeps them
// in the order they were added (strictly decreasing weights).
void SeedForAddedOrder(size_t n) {
    for (unsigned seed = 1;; ++seed) {
        std::srand(seed);
        int last = 100;
        bool decreasing = true;
        for (size_t i = 0; i < n; ++i) {
            const int w = std::rand() % 100;
            decreasing = decreasing && w < last && w > 0;
            last = w;
        }
        if (decreasing) {
            std::srand(seed);
            return;
        }
    }
}

ServerEntry Entry(ServerList* list, const std::string& name) {
    list->Lock();
    ServerEntry e = *list->FindServer(name.c_str());
    list->Unlock();
    return e;
}

Calls OkCalls(int length) {
    return {"Status(200)", "ResponseOk", "ContentLength(" + std::to_string(length) + ")",
            kLastModified, "Data",       "Complete(0)"};
}

class ThreeServers : public ::testing::Test {
  protected:
    // The first download of a process also starts the download thread and
    // libcurl: keep that out of the timed waits.
    void SetUp() override {
        Recorder warm(true);
        DownloadURL(c.Url("/empty").c_str(), &warm);
    }

    HttpPeer a, b, c;
    Held held;
    std::string Name(const HttpPeer& p, const std::string& route) { return p.Url(route); }
};

TEST_F(ThreeServers, AStallsAndBAnswers404SoCIsNeverAsked) {
    const std::string nameA = Name(a, "/delay/20000/gen/100/"), nameB = Name(b, "/status/404/");
    int round = 0;
    for (bool synchronous : {false, true}) {
        SCOPED_TRACE(synchronous ? "synchronous" : "asynchronous");
        ++round;
        Held fresh;  // statistics of the first round would change the order
        fresh.list->Add(nameA.c_str());
        fresh.list->Add(nameB.c_str());
        fresh.list->Add(Name(c, "/gen/100/").c_str());
        Recorder rec(synchronous);
        std::set<std::string> tried;
        SeedForAddedOrder(3);
        ASSERT_TRUE(DownloadFromServers(fresh.list, "f.bin", &rec, &tried, kWaitMs));
        if (!synchronous) {
            ASSERT_TRUE(rec.AwaitCompletion());
        }
        Calls expected = {"Status(404)", "Complete(3)"};
        if (synchronous)
            expected.push_back("Wait");
        EXPECT_EQ(rec.Calls(), expected);
        EXPECT_EQ(tried, (std::set<std::string>{nameA, nameB}));
        EXPECT_EQ(a.TotalCount(), round);
        EXPECT_EQ(b.TotalCount(), round);
        EXPECT_EQ(c.TotalCount(), 1);  // the warm-up
        const ServerEntry ea = Entry(fresh.list, nameA), eb = Entry(fresh.list, nameB);
        EXPECT_EQ(ea.attempts, 1.0);
        EXPECT_EQ(ea.timeouts, 1.0);
        EXPECT_EQ(eb.attempts, 1.0);
        EXPECT_EQ(eb.failures, 1.0);
        EXPECT_EQ(eb.timeouts, 0.0);
    }
}

TEST_F(ThreeServers, AStallsAndBAnswersSoOnlyBsBodyReachesTheCaller) {
    const std::string nameA = Name(a, "/delay/20000/gen/100/");
    held.list->Add(nameA.c_str());
    held.list->Add(Name(b, "/gen/1000/").c_str());
    held.list->Add(Name(c, "/gen/5000/").c_str());
    Recorder rec(false);
    SeedForAddedOrder(3);
    ASSERT_TRUE(DownloadFromServers(held.list, "f.bin", &rec, nullptr, kWaitMs));
    ASSERT_TRUE(rec.AwaitCompletion());
    EXPECT_EQ(rec.Calls(), OkCalls(1000));
    EXPECT_EQ(rec.Body().size(), 1000u);
    EXPECT_EQ(b.Count("/gen/1000/f.bin"), 1);
    EXPECT_EQ(c.TotalCount(), 1);
    // A's late answer still feeds its latency, and never reaches the caller.
    a.Stop();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (Entry(held.list, nameA).latency.count == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(Entry(held.list, nameA).latency.count, 1);
    EXPECT_EQ(rec.Calls(), OkCalls(1000));
}

TEST_F(ThreeServers, AFirstServerAnsweringWithAFailureEndsTheDownload) {
    held.list->Add(Name(a, "/status/404/").c_str());
    held.list->Add(Name(b, "/gen/100/").c_str());
    held.list->Add(Name(c, "/gen/100/").c_str());
    Recorder rec(false);
    SeedForAddedOrder(3);
    ASSERT_TRUE(DownloadFromServers(held.list, "/f.bin", &rec, nullptr, 2000));
    ASSERT_TRUE(rec.AwaitCompletion());
    EXPECT_EQ(rec.Result(), DOWNLOAD_NOT_FOUND);
    // The first attempt's URL is the path join: one '/' between name and path.
    EXPECT_EQ(a.Count("/status/404/f.bin"), 1);
    EXPECT_EQ(b.TotalCount() + c.TotalCount(), 1);
}

// Holds the status call of the answer until the loop's wait for that server has
// run out (the loop counts the entry's time-out before it decides): the answer
// began in time, but the wait ended before it had arrived.
class HoldingRecorder : public Recorder {
  public:
    HoldingRecorder(ServerList* list, std::string server)
        : Recorder(false), list_(list), server_(std::move(server)) {}
    void OnStatusCode(int status) override {
        for (int i = 0; i < 10000 && Entry(list_, server_).timeouts < 1.0; ++i)
            std::this_thread::sleep_for(1ms);
        Recorder::OnStatusCode(status);
    }

  private:
    ServerList* list_;
    std::string server_;
};

TEST(ServerListDownload, AnAnswerRightAtTheWaitReachesTheCallerAsOneSequence) {
    HttpPeer a, b;
    constexpr unsigned kAtTheWaitMs = 20;
    const std::string nameA = a.Url("/delay/" + std::to_string(kAtTheWaitMs) + "/gen/1000/");
    // The second server is asked only when the first was let go: then it is the one heard.
    int firstWon = 0, secondWon = 0;
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        Held held;
        held.list->Add(nameA.c_str());
        held.list->Add(b.Url("/gen/1000/").c_str());
        Recorder rec(false);
        SeedForAddedOrder(2);
        const int asked = b.TotalCount();
        ASSERT_TRUE(DownloadFromServers(held.list, "f.bin", &rec, nullptr, kAtTheWaitMs));
        ASSERT_TRUE(rec.AwaitCompletion());
        ASSERT_EQ(rec.Calls(), OkCalls(1000));
        ASSERT_EQ(rec.Body().size(), 1000u);
        ++(b.TotalCount() > asked ? secondWon : firstWon);
    }
    EXPECT_EQ(a.TotalCount(), 200);
    RecordProperty("firstServerWon", firstWon);
    RecordProperty("secondServerWon", secondWon);
    std::printf("200 answers at the wait: the first server won %d, the second %d\n", firstWon, secondWon);

    // Steered: the first server's answer has begun when the wait runs out, so it
    // stays the one; its time-out is counted all the same.
    {
        HttpPeer first, second;
        Held held;
        const std::string name = first.Url("/gen/1000/");
        held.list->Add(name.c_str());
        held.list->Add(second.Url("/gen/1000/").c_str());
        HoldingRecorder rec(held.list, name);
        SeedForAddedOrder(2);
        ASSERT_TRUE(DownloadFromServers(held.list, "f.bin", &rec, nullptr, kWaitMs));
        ASSERT_TRUE(rec.AwaitCompletion());
        EXPECT_EQ(rec.Calls(), OkCalls(1000));
        EXPECT_EQ(Entry(held.list, name).timeouts, 1.0);
        EXPECT_EQ(second.TotalCount(), 0);
        ++firstWon;
    }
    // Steered: the first server is silent until long after the wait, so the second wins.
    {
        HttpPeer first, second;
        Held held;
        held.list->Add(first.Url("/delay/20000/gen/1000/").c_str());
        held.list->Add(second.Url("/gen/1000/").c_str());
        Recorder rec(false);
        SeedForAddedOrder(2);
        ASSERT_TRUE(DownloadFromServers(held.list, "f.bin", &rec, nullptr, kWaitMs));
        ASSERT_TRUE(rec.AwaitCompletion());
        EXPECT_EQ(rec.Calls(), OkCalls(1000));
        EXPECT_EQ(first.TotalCount(), 1);
        EXPECT_EQ(second.TotalCount(), 1);
        ++secondWon;
    }
    EXPECT_GT(firstWon, 0);
    EXPECT_GT(secondWon, 0);
}

TEST(ServerListDownload, AbsoluteURLsBypassTheList) {
    HttpPeer server, direct;
    zn::test::RawPeer tls("");
    Held held;
    held.list->Add(server.Url("/gen/10/").c_str());
    std::set<std::string> tried;
    // "https://" goes to DownloadURL unchanged (the raw peer sees the TLS hello).
    Recorder secure(false);
    const std::string https = "https://127.0.0.1:" + std::to_string(tls.port()) + "/x";
    ASSERT_TRUE(DownloadFromServers(held.list, https.c_str(), &secure, &tried, 50));
    ASSERT_TRUE(secure.AwaitCompletion());
    EXPECT_EQ(tls.Connections(), 1);
    // "http://" in capitals too.
    Recorder plain(false);
    const std::string http = "HTTP://127.0.0.1:" + std::to_string(direct.port()) + "/gen/10";
    ASSERT_TRUE(DownloadFromServers(held.list, http.c_str(), &plain, &tried, 50));
    ASSERT_TRUE(plain.AwaitCompletion());
    EXPECT_EQ(plain.Result(), DOWNLOAD_OK);
    EXPECT_EQ(direct.Count("/gen/10"), 1);
    EXPECT_EQ(server.TotalCount(), 0);
    EXPECT_TRUE(tried.empty());
    EXPECT_EQ(Entry(held.list, server.Url("/gen/10/")).attempts, 0.0);
}

TEST(ServerListDownload, StartsAtTheFirstUntriedServerOrAtTheFirstWhenAllWereTried) {
    HttpPeer a, b;
    Held held;
    const std::string nameA = a.Url("/gen/10/"), nameB = b.Url("/gen/10/");
    held.list->Add(nameA.c_str());
    held.list->Add(nameB.c_str());
    struct Row {
        std::set<std::string> tried;
        int countA, countB;
    } rows[] = {{{nameA}, 0, 1}, {{nameA, nameB}, 1, 0}, {{}, 1, 0}};
    int expectA = 0, expectB = 0;
    for (Row& row : rows) {
        Recorder rec(false);
        SeedForAddedOrder(2);
        // Earlier rounds left statistics: reset both entries, A first, so that the
        // seeded weights decide the order again.
        held.list->Lock();
        held.list->Servers().clear();
        for (const std::string* n : {&nameA, &nameB}) {
            ServerEntry fresh;
            fresh.name = *n;
            held.list->Servers().push_back(fresh);
        }
        held.list->Unlock();
        ASSERT_TRUE(DownloadFromServers(held.list, "f.bin", &rec, &row.tried, 2000));
        ASSERT_TRUE(rec.AwaitCompletion());
        expectA += row.countA;
        expectB += row.countB;
        EXPECT_EQ(a.TotalCount(), expectA);
        EXPECT_EQ(b.TotalCount(), expectB);
    }
}

TEST(ServerListDownload, RefusedAttemptsWaitTheirTurnAndTheCallerHearsNothing) {
    HttpPeer a, b;
    Held held;
    held.list->Add(a.Url("/gen/10/").c_str());
    held.list->Add(b.Url("/gen/10/").c_str());
    Recorder rec(false);
    rec.range = {5, 4};  // every attempt is refused by DownloadURL
    std::set<std::string> tried;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(DownloadFromServers(held.list, "f.bin", &rec, &tried, 30));
    // The wait counts whole ticks of the millisecond clock, so it may end up to 1 ms early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 29ms);
    EXPECT_TRUE(rec.Calls().empty());
    EXPECT_EQ(tried.size(), 2u);
    EXPECT_EQ(a.TotalCount() + b.TotalCount(), 0);
}

TEST(ServerListDownload, HostHeaderOfTheEntryIsSentUnlessTheCallerSetsOne) {
    HttpPeer peer;
    Held held;
    const std::string name = peer.Url("/echo/");
    held.list->Add(name.c_str());
    held.list->Lock();
    held.list->FindServer(name.c_str())->hostHeader = "files.example";
    held.list->Unlock();
    Recorder plain(false);
    ASSERT_TRUE(DownloadFromServers(held.list, "f.bin", &plain, nullptr, 2000));
    ASSERT_TRUE(plain.AwaitCompletion());
    Recorder own(false);
    own.headers = std::map<std::string, std::string>{{"Host", "mine.example"}, {"X-Own", "1"}};
    ASSERT_TRUE(DownloadFromServers(held.list, "f.bin", &own, nullptr, 2000));
    ASSERT_TRUE(own.AwaitCompletion());
    const auto log = peer.Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].Header("Host"), "files.example");
    EXPECT_EQ(log[1].Header("Host"), "mine.example");
    EXPECT_EQ(log[1].Header("X-Own"), "1");
    EXPECT_EQ(log[0].Header("User-Agent"), "Corvanth Web Client");
}

TEST(ServerListDownload, SortLeavesTheOrderAloneWhileAnotherThreadHoldsTheList) {
    Held held;
    for (const char* n : {"a", "b", "c", "d"})
        held.list->Add(n);
    std::atomic<bool> holding{false}, done{false};
    std::thread holder([&] {
        held.list->Lock();
        holding = true;
        while (!done)
            std::this_thread::sleep_for(1ms);
        held.list->Unlock();
    });
    while (!holding)
        std::this_thread::sleep_for(1ms);
    held.list->Sort();  // returns at once
    done = true;
    holder.join();
    held.list->Lock();
    std::string order;
    for (const auto& e : held.list->Servers()) {
        order += e.name;
        EXPECT_EQ(e.weight, 100);
    }
    held.list->Unlock();
    EXPECT_EQ(order, "abcd");
}

}  // namespace
}  // namespace Corvanth::URL::test
