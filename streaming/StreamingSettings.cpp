/*
 * Keeps streaming's shared switches and measures download speed. RecordDownloadedBytes counts
 * arriving bytes and now and then stores a sample in a ring; NotifyStatistics then decides whether
 * the callback may run and passes it the rate GetDownloadRate works out from that ring. The
 * statistics take their time from StatisticsTick, which can be given another tick source.
 */
#include "streaming/StreamingSettings.h"

#include <atomic>
#include <climits>
#include <type_traits>

#include "core/base/Time.h"
#include "core/debug/ThreadErrorState.h"
#include "platform/Environment.h"
#include "streaming/internal/StatisticsClock.h"

namespace Corvanth::Streaming {
namespace {

constexpr int32_t kSeverityFailure = 20;

// Read by the streaming threads while the caller's thread may set them.
constinit std::atomic<bool> g_initialised{false};
// Nothing here stores a new value, so the default stays in force for the whole run.
constinit std::atomic<uint32_t> g_chunkSize{kDefaultChunkSize};
constinit std::atomic<bool> g_flushOnClose{true};
constinit std::atomic<bool> g_statisticsThrottle{true};
constinit std::atomic<bool> g_downloadsDisabled{false};

// The default constructor reads the clock and so could not be constant-initialised. This form
// leaves the start tick at 0 until ClearDownloadStatistics builds the record anew.
constinit DownloadStatistics g_statistics{DownloadStatistics::Unstarted{}};
static_assert(std::is_trivially_destructible_v<DownloadStatistics>);

// Null means the system's millisecond clock.
constinit std::atomic<internal::MillisecondTickSource> g_tickSource{nullptr};

uint32_t Now() {
    return internal::StatisticsTick();
}

// Both helpers walk the ring of 51 slots: Next(50) is 0 and Previous(0) is 50.
int Next(int slot) {
    return slot + 1 == kStatisticsSamples ? 0 : slot + 1;
}
int Previous(int slot) {
    return slot == 0 ? kStatisticsSamples - 1 : slot - 1;
}

}  // namespace

namespace internal {

uint32_t StatisticsTick() {
    // The acquire pairs with the release in the setter, so whatever the installing thread prepared
    // for the source is visible before it is called.
    if (MillisecondTickSource source = g_tickSource.load(std::memory_order_acquire))
        return source();
    return Time::MillisecondsSinceBoot();
}

void SetStatisticsTickSourceForTesting(MillisecondTickSource source) {
    g_tickSource.store(source, std::memory_order_release);
}

}  // namespace internal

// ---- Settings ------------------------------------------------------------------

bool IsInitialized() {
    return g_initialised.load(std::memory_order_relaxed);
}
void SetInitialized(bool value) {
    g_initialised.store(value, std::memory_order_relaxed);
}

uint32_t GetStreamingChunkSize() {
    return g_chunkSize.load(std::memory_order_relaxed);
}

void SetStreamingChunkSize(uint32_t size) {
    // Asking for the current size is accepted silently: with the default in force 16384 passes,
    // while 32768 posts the error.
    if (size != GetStreamingChunkSize()) {
        Debug::PostError(0,
                         "SetStreamingChunkSize - The chunk size cannot change while the chunk buffers exist",
                         kSeverityFailure);
    }
}

bool GetFlushOnClose() {
    return g_flushOnClose.load(std::memory_order_relaxed);
}
void SetFlushOnClose(bool value) {
    g_flushOnClose.store(value, std::memory_order_relaxed);
}

bool GetStatisticsThrottle() {
    return g_statisticsThrottle.load(std::memory_order_relaxed);
}
void SetStatisticsThrottle(bool value) {
    g_statisticsThrottle.store(value, std::memory_order_relaxed);
}

void DisableStreamingDownloads() {
    g_downloadsDisabled.store(true, std::memory_order_relaxed);
}
void EnableStreamingDownloads() {
    g_downloadsDisabled.store(false, std::memory_order_relaxed);
}
bool AreStreamingDownloadsDisabled() {
    return g_downloadsDisabled.load(std::memory_order_relaxed);
}

uint32_t GetServerWaitMs() {
    return zn::platform::GetMillisecondsSetting(zn::platform::Setting::kStreamingServerWaitMs);
}

// ---- Statistics ----------------------------------------------------------------

DownloadStatistics::DownloadStatistics() : startTick(Now()) {}

void DownloadStatistics::Reset() {
    enabled = false;
    counter1 = counter2 = bytesDownloaded = 0;
    for (DownloadSample& s : samples)
        s = {};
    sampleIndex = 0;
    startTick = Now();
}

void DownloadStatistics::ClearSamples() {
    callback = nullptr;
    startTick = 0;
    for (DownloadSample& s : samples)
        s = {};
}

void DownloadStatistics::Restart() {
    startTick = Now();
}

// The index advances before the store, so after a reset the first sample goes into slot 1 and slot
// 0 stays empty until the ring wraps.
void DownloadStatistics::AddSample(uint32_t tick) {
    sampleIndex = static_cast<uint32_t>(Next(static_cast<int>(sampleIndex)));
    samples[sampleIndex] = {bytesDownloaded, tick};
}

DownloadStatistics& GetDownloadStatistics() {
    return g_statistics;
}

// Replacing the whole record also disables notifications and drops the callback, which Reset would
// keep.
void ClearDownloadStatistics() {
    g_statistics = DownloadStatistics();
}

void ClearStreamingCallbacks() {
    g_statistics.callback = nullptr;
}

void SetStatisticsCallback(StatisticsCallback callback) {
    g_statistics.callback = callback;
}

void StopDownloadStatistics(bool reset) {
    g_statistics.enabled = false;
    if (reset)
        g_statistics.Reset();
}

// Each call tries to notify; the sample spacing that limits RecordDownloadedBytes does not apply
// here.
void AddStatisticsCounter1(uint64_t count) {
    g_statistics.counter1 += count;
    NotifyStatistics(g_statistics);
}

void AddStatisticsCounter2(uint64_t count) {
    g_statistics.counter2 += count;
    NotifyStatistics(g_statistics);
}

void RecordDownloadedBytes(DownloadStatistics& statistics, uint64_t count) {
    statistics.bytesDownloaded += count;
    const uint32_t now = Now();
    // Unsigned subtraction survives the wrap of the tick: with the newest sample at 4294967290 and
    // now at 100 the difference is 106, so a sample is taken. Bytes that arrive too soon for a
    // sample are still counted and show up in the next one.
    if (now - statistics.samples[statistics.sampleIndex].tick >= kMinSampleSpacingMs) {
        statistics.AddSample(now);
        NotifyStatistics(statistics);
    }
}

void NotifyStatistics(DownloadStatistics& statistics) {
    if (!statistics.enabled)
        return;
    if (GetStatisticsThrottle() && Now() - statistics.startTick < kStatisticsThrottleMs)
        return;
    if (!statistics.callback)
        return;
    statistics.callback(statistics.counter1, statistics.counter2, statistics.bytesDownloaded,
                        GetDownloadRate(statistics));
}

uint32_t GetDownloadRate(const DownloadStatistics& statistics) {
    const DownloadSample* s = statistics.samples;
    const int index = static_cast<int>(statistics.sampleIndex % kStatisticsSamples);
    // The oldest sample searched forward, the newest backward; neither passes the other.
    int oldest = Next(index), newest = Previous(index);
    // With samples in slots 1, 2 and 3 and the index at 3, oldest runs from 4 round to 1 and
    // newest starts at 2, so the rate spans slots 1 to 2. With samples only in slots 1 and 2 both
    // searches meet at 1, and slot 2 is measured from the start tick instead.
    while (oldest != newest && s[oldest].tick == 0)
        oldest = Next(oldest);
    while (newest != oldest && s[newest].tick == 0)
        newest = Previous(newest);
    int64_t bytes = 0;
    uint32_t ms = 0;
    if (oldest != newest) {
        bytes = static_cast<int64_t>(s[newest].bytes - s[oldest].bytes);
        ms = s[newest].tick - s[oldest].tick;
    } else if (const DownloadSample& after = s[Next(newest)]; after.tick != 0) {
        // One usable sample: measured from the start.
        bytes = static_cast<int64_t>(after.bytes);
        ms = after.tick - statistics.startTick;
    }
    // Also keeps the division below from dividing by zero.
    if (bytes <= 0 || ms == 0)
        return 0;
    // The division comes first and drops the remainder, so rates are multiples of 1000: 250000
    // bytes in 2000 ms give 125 and then 125000, while fewer bytes than milliseconds give 0.
    const uint64_t rate = static_cast<uint64_t>(bytes / ms) * 1000;
    return rate > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(rate);
}

}  // namespace Corvanth::Streaming
