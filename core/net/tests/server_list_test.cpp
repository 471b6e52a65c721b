/*
 * Checks how download servers are scored, ordered and matched against URLs. Latency and throughput
 * samples pass through RunningAverage into ServerScore, Sort multiplies the score by a random
 * weight, and SplitURL and RemoteFile turn URLs into list entries plus a path. The tests look at
 * entries between Lock and Unlock, because a list can be shared between threads. Sort draws from
 * std::rand, so a test seeds it and repeats the same draws to know the result in advance.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/net/ServerList.h"

namespace Corvanth::URL {
namespace {

// Holds the creator's reference for a test.
struct Held {
    // The destructor gives this reference back, so a test that stops early at a failed ASSERT
    // still releases the list.
    Held() : list(new ServerList) { list->AddRef(); }
    ~Held() { list->Release(); }
    ServerList* list;
};

TEST(RunningAverage, AveragesTheMostRecentTwentySamples) {
    RunningAverage avg;
    EXPECT_EQ(avg.average, 0.0);
    avg.Add(10.0);
    avg.Add(20.0);
    EXPECT_DOUBLE_EQ(avg.average, 15.0);
    for (int i = 0; i < 20; ++i)
        avg.Add(100.0);  // the two old samples are overwritten
    // The count runs on past the window of twenty: 2 + 20 samples give 22.
    EXPECT_EQ(avg.count, 22);
    EXPECT_DOUBLE_EQ(avg.average, 100.0);
    avg.Add(0.0);
    // The new sample pushes out one of the twenty 100s: (19 * 100 + 0) / 20 = 95.
    EXPECT_DOUBLE_EQ(avg.average, 95.0);
}

TEST(ServerScore, FollowsLatencyFailuresTimeoutsAndThroughput) {
    ServerEntry fresh;
    // The comparison is exact, so changing the order of the multiplications can fail here through
    // rounding alone.
    EXPECT_EQ(ServerScore(fresh, 0.0, 1000.0), 146.41000000000008);
    EXPECT_EQ(ServerScore(fresh, 0.0, 1000.0), (1.1 * 100.0) * 1.1 * 1.1 * 1.1);

    ServerEntry bad;  // one attempt, failed and timed out, slower than the wait, no throughput
    bad.attempts = 1.0;
    bad.failures = 1.0;
    bad.timeouts = 1.0;
    bad.latency.Add(5e9);
    // Latency, failures and timeouts each fall to the lowest factor 0.1, while throughput without
    // a sample keeps 1.1: 0.1 * 100 * 0.1 * 0.1 * 1.1 = 0.11.
    EXPECT_NEAR(ServerScore(bad, 0.0, 1000.0), 0.11, 1e-9);

    ServerEntry good;  // half the wait, no failures, half the best throughput
    good.attempts = 2.0;
    good.latency.Add(500e6);
    good.throughput.Add(50.0);
    EXPECT_NEAR(ServerScore(good, 100.0, 1000.0), 0.6 * 100.0 * 1.1 * 1.1 * 0.6, 1e-9);
    // With a best throughput of 0, an entry that has a sample gets 0.1, not the 1.1 of an entry
    // without one.
    EXPECT_NEAR(ServerScore(good, 0.0, 1000.0), 0.6 * 100.0 * 1.1 * 1.1 * 0.1, 1e-9);
}

TEST(ServerList, AddKeepsOneEntryPerExactName) {
    Held h;
    h.list->Add("http://a/");
    h.list->Add("http://a/");
    // Names are compared with case, so this adds a second entry.
    h.list->Add("http://A/");
    h.list->Lock();
    ASSERT_EQ(h.list->Servers().size(), 2u);
    EXPECT_EQ(h.list->Servers()[0].weight, 100);
    EXPECT_NE(h.list->FindServer("http://A/"), h.list->End());
    EXPECT_EQ(h.list->FindServer("http://b/"), h.list->End());
    h.list->Unlock();
    h.list->RaiseBestThroughput(5.0);
    h.list->RaiseBestThroughput(3.0);
    EXPECT_EQ(h.list->BestThroughput(), 5.0);
    h.list->Clear();
    EXPECT_EQ(h.list->BestThroughput(), 0.0);
    h.list->Lock();
    EXPECT_TRUE(h.list->Servers().empty());
    h.list->Unlock();
}

// The weights Sort will draw after srand(seed), in entry order.
std::vector<int> WeightsFor(unsigned seed, size_t n) {
    std::srand(seed);
    std::vector<int> w;
    for (size_t i = 0; i < n; ++i)
        w.push_back(std::rand() % 100);
    return w;
}

TEST(ServerList, SortOrdersByWeightTimesScoreAndAZeroWeightLast) {
    Held h;
    for (const char* n : {"s0", "s1", "s2", "s3"})
        h.list->Add(n);
    // Equal scores (no attempts): the drawn weights alone decide.
    for (unsigned seed = 1; seed < 30; ++seed) {
        const std::vector<int> w = WeightsFor(seed, 4);
        // WeightsFor has used up four draws, so the seed is set again to make Sort draw the same
        // ones.
        std::srand(seed);
        h.list->Sort();
        h.list->Lock();
        const auto& s = h.list->Servers();
        for (size_t i = 1; i < s.size(); ++i)
            EXPECT_GE(s[i - 1].weight, s[i].weight);
        // Sort moves weights along with their entries, so w[i] need not belong to s[i] afterwards;
        // the sums still have to agree.
        int sum = 0, drawn = 0;
        for (size_t i = 0; i < 4; ++i) {
            sum += s[i].weight;
            drawn += w[i];
        }
        EXPECT_EQ(sum, drawn);
        h.list->Unlock();
    }
    // The fresh server (best score) draws 0: it goes last behind servers that failed.
    Held z;
    for (const char* n : {"fresh", "bad1", "bad2"})
        z.list->Add(n);
    z.list->Lock();
    for (auto& e : z.list->Servers()) {
        if (e.name != "fresh") {
            e.attempts = 1.0;
            e.failures = 1.0;
            e.timeouts = 1.0;
            e.latency.Add(5e9);
        }
    }
    z.list->Unlock();
    unsigned seed = 1;
    // "fresh" is entry 0, so w[0] is its weight. Zero times its high score is 0, below the small
    // but positive products of the two failed servers.
    for (;; ++seed) {
        const std::vector<int> w = WeightsFor(seed, 3);
        if (w[0] == 0 && w[1] > 0 && w[2] > 0)
            break;
    }
    std::srand(seed);
    z.list->Sort();
    z.list->Lock();
    EXPECT_EQ(z.list->Servers().back().name, "fresh");
    EXPECT_EQ(z.list->Servers().back().weight, 0);
    z.list->Unlock();
}

TEST(ServerList, StripServerPrefixReturnsThePartAfterTheFirstMatchingName) {
    Held h;
    h.list->Add("http://one.example/");
    h.list->Add("http://two.example/base/");
    const char* url = "http://two.example/base/d/f.bin";
    EXPECT_STREQ(h.list->StripServerPrefix(url), "d/f.bin");
    const char* other = "http://three.example/x";
    // This compares pointers: without a match the caller gets back the very pointer it passed in.
    EXPECT_EQ(h.list->StripServerPrefix(other), other);
}

TEST(SplitURL, SplitsAtTheLastSlash) {
    Held h;
    std::string path = "unchanged";
    SplitURL("http://host/d/f.bin", path, h.list);
    EXPECT_EQ(path, "f.bin");
    // Without a slash the whole text becomes the server name and path keeps its old value.
    SplitURL("no-slash", path, h.list);
    EXPECT_EQ(path, "f.bin");
    h.list->Lock();
    ASSERT_EQ(h.list->Servers().size(), 2u);
    EXPECT_EQ(h.list->Servers()[0].name, "http://host/d/");
    EXPECT_EQ(h.list->Servers()[1].name, "no-slash");
    h.list->Unlock();
}

// When the URL contains one of the '|' separated alternatives, each of them takes that place in a
// server name, and the rest of the URL, leading slash included, becomes the path.
TEST(RemoteFile, AlternativesBecomeServersWithTheSharedPath) {
    struct Case {
        const char* url;
        const char* alternatives;
        const char* path;
        std::vector<std::string> servers;
    } cases[] = {
        {"http://a.example/d/f.bin", nullptr, "f.bin", {"http://a.example/d/"}},
        {"http://a.example/d/f.bin",
         "a.example|b.example",
         "/d/f.bin",
         {"http://a.example", "http://b.example"}},
        {"http://b.example/d/f.bin",
         "a.example|b.example",
         "/d/f.bin",
         {"http://a.example", "http://b.example"}},
        // No alternative in the URL: split as without alternatives.
        {"http://c.example/d/f.bin", "a.example|b.example", "f.bin", {"http://c.example/d/"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        RemoteFile file = c.alternatives ? RemoteFile(c.url, c.alternatives) : RemoteFile(c.url);
        EXPECT_EQ(file.url, c.url);
        EXPECT_EQ(file.path, c.path);
        file.servers->Lock();
        std::vector<std::string> names;
        for (const auto& e : file.servers->Servers())
            names.push_back(e.name);
        file.servers->Unlock();
        EXPECT_EQ(names, c.servers);
    }
}

}  // namespace
}  // namespace Corvanth::URL
