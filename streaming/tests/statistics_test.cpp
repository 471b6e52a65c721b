// Download statistics and settings on a driven millisecond tick.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "streaming/StreamingSettings.h"
#include "streaming/internal/StatisticsClock.h"
#include "tools/testsupport/TestSupport.h"

namespace Corvanth::Streaming {
namespace {

// The driven clock. DrivenTick hands it to the code under test, and tests move time by changing
// this value.
uint32_t g_tick = 0;
uint32_t DrivenTick() {
    return g_tick;
}

struct Delivery {
    uint64_t counter1, counter2, bytes;
    uint32_t rate;
};
std::vector<Delivery> g_deliveries;
void Collect(uint64_t counter1, uint64_t counter2, uint64_t bytes, uint32_t rate) {
    g_deliveries.push_back({counter1, counter2, bytes, rate});
}

// The tick source and the throttle belong to the whole process, so TearDown puts both back for the
// tests that follow.
class Statistics : public ::testing::Test {
  protected:
    void SetUp() override {
        g_tick = 10000;  // a driven clock starts above 0: tick 0 marks an empty slot
        g_deliveries.clear();
        internal::SetStatisticsTickSourceForTesting(DrivenTick);
    }
    void TearDown() override {
        internal::SetStatisticsTickSourceForTesting(nullptr);
        SetStatisticsThrottle(true);
    }
};

// The rate is a byte difference divided by a millisecond difference in whole numbers, then times
// 1,000. Two samples: 3000 / 400 is 7, so 7,000. Three: (3000 - 1000) / (400 - 200) is 10, so
// 10,000, with the newest left out. In the division case 1999 / 1000 is 1, so the rate is 1,000
// and not 1,999.
TEST_F(Statistics, RateOverTheSampleRingDividesFirst) {
    struct Sample {
        uint32_t afterMs;  // after the start tick
        uint64_t bytes;
    };
    struct Case {
        const char* name;
        std::vector<Sample> samples;
        uint32_t rate;
    } cases[] = {
        {"empty ring", {}, 0},
        {"one sample counts from the start", {{500, 50000}}, 100000},
        {"two samples: the newest against the start", {{200, 1000}, {400, 3000}}, 7000},
        {"three: the oldest against the one before the newest",
         {{200, 1000}, {400, 3000}, {600, 9000}},
         10000},
        {"the division comes first", {{1000, 1999}}, 1000},
        {"no bytes", {{500, 0}}, 0},
        {"a full ring that wrapped", {}, 0},
    };
    // The wrapped ring: 60 samples of 1000 bytes each 100 ms apart.
    for (uint32_t i = 1; i <= 60; ++i)
        cases[6].samples.push_back({i * 100, i * 1000ull});
    // Between two samples n apart lie n x 1,000 bytes and n x 100 ms, so the quotient is 10
    // wherever the ring wraps.
    cases[6].rate = 10000;

    for (const Case& c : cases) {
        DownloadStatistics statistics;
        for (const Sample& s : c.samples) {
            // A sample stores the running total, so the total is set before AddSample.
            statistics.bytesDownloaded = s.bytes;
            statistics.AddSample(statistics.startTick + s.afterMs);
        }
        EXPECT_EQ(GetDownloadRate(statistics), c.rate) << c.name;
    }
}

// A gap of 100 ms is still too short, one of 101 ms is enough. The index is raised before the
// sample is stored, so the first one lands in slot 1.
TEST_F(Statistics, SamplesCloserThan101MsAreNotTaken) {
    DownloadStatistics statistics;
    RecordDownloadedBytes(statistics, 10);  // the first one always: the ring is empty
    EXPECT_EQ(statistics.sampleIndex, 1u);
    EXPECT_EQ(statistics.samples[1].tick, g_tick);
    g_tick += 100;
    RecordDownloadedBytes(statistics, 20);
    EXPECT_EQ(statistics.sampleIndex, 1u) << "100 ms after the newest sample";
    EXPECT_EQ(statistics.bytesDownloaded, 30u) << "the bytes count all the same";
    g_tick += 1;
    RecordDownloadedBytes(statistics, 5);
    EXPECT_EQ(statistics.sampleIndex, 2u);
    // 10 + 20 + 5: the sample holds the total, with the 20 bytes that got no sample of their own.
    EXPECT_EQ(statistics.samples[2].bytes, 35u);
    EXPECT_EQ(statistics.samples[2].tick, g_tick);
}

// afterMs counts from the making of the record, which takes its start tick then; with no delivery
// so far, the throttle measures from there. Each case needs at least 500, since the sample is
// placed 500 ms in and the rest of the wait is an unsigned subtraction.
TEST_F(Statistics, NotificationsWaitForTheThrottleAnEnabledRecordAndACallback) {
    struct Case {
        const char* name;
        bool throttle, enabled, callback;
        uint32_t afterMs;
        bool delivered;
    } cases[] = {
        {"4999 ms with the throttle", true, true, true, 4999, false},
        {"5000 ms with the throttle", true, true, true, 5000, true},
        {"at once without the throttle", false, true, true, 500, true},
        {"not enabled", false, false, true, 6000, false},
        {"no callback", false, true, false, 6000, false},
    };
    for (const Case& c : cases) {
        g_deliveries.clear();
        SetStatisticsThrottle(c.throttle);
        DownloadStatistics statistics;
        statistics.enabled = c.enabled;
        statistics.callback = c.callback ? Collect : nullptr;
        statistics.counter1 = 7;
        statistics.counter2 = 8;
        statistics.bytesDownloaded = 50000;
        g_tick += 500;
        statistics.AddSample(g_tick);
        g_tick += c.afterMs - 500;
        NotifyStatistics(statistics);
        ASSERT_EQ(g_deliveries.size(), c.delivered ? 1u : 0u) << c.name;
        if (c.delivered) {
            EXPECT_EQ(g_deliveries[0].counter1, 7u);
            EXPECT_EQ(g_deliveries[0].counter2, 8u);
            EXPECT_EQ(g_deliveries[0].bytes, 50000u);
            // The one sample against the start gives 50000 / 500 x 1,000; the time waited after it
            // does not lower the rate.
            EXPECT_EQ(g_deliveries[0].rate, 100000u) << c.name;
        }
        g_tick += 1;
    }
}

// Reset starts a new measurement for the same callback, while ClearSamples leaves neither a
// callback nor a start tick behind.
TEST_F(Statistics, ResetKeepsTheCallbackClearSamplesDropsIt) {
    DownloadStatistics statistics;
    statistics.callback = Collect;
    statistics.enabled = true;
    statistics.counter1 = 3;
    statistics.bytesDownloaded = 99;
    statistics.AddSample(g_tick + 200);
    // Moves the clock so that the new start tick differs from the old one.
    g_tick += 1000;
    statistics.Reset();
    EXPECT_EQ(statistics.callback, Collect);
    EXPECT_FALSE(statistics.enabled);
    EXPECT_EQ(statistics.counter1 + statistics.bytesDownloaded + statistics.sampleIndex, 0u);
    EXPECT_EQ(statistics.samples[1].tick, 0u);
    EXPECT_EQ(statistics.startTick, g_tick);

    statistics.AddSample(g_tick + 200);
    statistics.ClearSamples();
    EXPECT_EQ(statistics.callback, nullptr);
    EXPECT_EQ(statistics.startTick, 0u);
    EXPECT_EQ(statistics.samples[1].tick, 0u);
    EXPECT_EQ(statistics.sampleIndex, 1u) << "the index stays";
}

// With the throttle off each counter call delivers at once, and the second delivery carries both
// totals. Stopping alone leaves the totals; the flag asks for the reset, which keeps the callback
// until ClearStreamingCallbacks drops it from the process-wide record.
TEST_F(Statistics, StopWithResetStartsTheProcessRecordAfresh) {
    DownloadStatistics& global = GetDownloadStatistics();
    SetStatisticsThrottle(false);
    SetStatisticsCallback(Collect);
    global.enabled = true;
    AddStatisticsCounter1(2);
    AddStatisticsCounter2(5);
    ASSERT_EQ(g_deliveries.size(), 2u);
    EXPECT_EQ(g_deliveries[1].counter1, 2u);
    EXPECT_EQ(g_deliveries[1].counter2, 5u);

    g_tick += 777;
    StopDownloadStatistics(false);
    EXPECT_FALSE(global.enabled);
    EXPECT_EQ(global.counter1, 2u) << "without the flag nothing is cleared";
    StopDownloadStatistics(true);
    EXPECT_EQ(global.counter1 + global.counter2, 0u);
    EXPECT_EQ(global.startTick, g_tick);
    EXPECT_EQ(global.callback, Collect);
    ClearStreamingCallbacks();
    EXPECT_EQ(global.callback, nullptr);
}

TEST(StreamingSettings, ChunkSizeCannotChange) {
    EXPECT_EQ(GetStreamingChunkSize(), 16384u);
    SetStreamingChunkSize(8192);
    EXPECT_EQ(GetStreamingChunkSize(), 16384u);
    SetStreamingChunkSize(16384);
    EXPECT_EQ(GetStreamingChunkSize(), 16384u);
}

// These flags are process-wide. The throttle still reads true after the Statistics tests because
// their TearDown sets it again, and downloads are enabled again at the end to leave the process as
// it was.
TEST(StreamingSettings, FlagsStartAsTheStreamingDefaults) {
    EXPECT_FALSE(IsInitialized());
    EXPECT_TRUE(GetFlushOnClose());
    EXPECT_TRUE(GetStatisticsThrottle());
    EXPECT_FALSE(AreStreamingDownloadsDisabled());
    DisableStreamingDownloads();
    EXPECT_TRUE(AreStreamingDownloadsDisabled());
    EnableStreamingDownloads();
    EXPECT_FALSE(AreStreamingDownloadsDisabled());
}

TEST(StreamingSettings, TheServerWaitComesFromItsSetting) {
    struct Case {
        const char* value;  // null: unset
        uint32_t expected;
    } cases[] = {{nullptr, 1000}, {"", 1000}, {"150", 150}, {"fast", 1000}};
    for (const Case& c : cases) {
        // A child process for each case keeps the variable out of this process and of the next
        // case; its exit code, 0 or 1, carries the comparison back. Unset, empty and non-numeric
        // values all give 1,000.
        const zn::test::ChildStatus status = zn::test::RunInChild([&] {
            if (c.value)
                setenv("ZENTROVE_STREAMING_SERVER_WAIT_MS", c.value, 1);
            else
                unsetenv("ZENTROVE_STREAMING_SERVER_WAIT_MS");
            return GetServerWaitMs() == c.expected ? 0 : 1;
        });
        EXPECT_TRUE(status.ExitedWith(0)) << (c.value ? c.value : "unset") << ": " << status.Describe();
    }
}

}  // namespace
}  // namespace Corvanth::Streaming
