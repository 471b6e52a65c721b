// Content streaming's process-wide settings and its download statistics.
//
// The settings are flags and sizes that every part of streaming reads; they are
// relaxed atomics, constant-initialised and trivially destructible, so any thread
// may read or write them at any time, static initialisation and exit included.
//
// The statistics are one process-wide DownloadStatistics record, cleared by the
// program's start-up (which takes its start tick). The storage side feeds it as
// data arrives from the servers (RecordDownloadedBytes) under the storage mutex,
// and the statistics callback is called from there with that mutex held: a
// callback must not wait for anything that needs the storage side. The record
// takes no lock of its own; whoever changes it serialises with the storage side
// (AddStatisticsCounter1/2 and the setters here take no lock either).
//
// Ticks are the 32-bit millisecond tick; compare them only by unsigned
// difference. A tick of 0 marks an empty sample slot.
#pragma once

#include <cstdint>

namespace Corvanth::Streaming {

inline constexpr uint32_t kDefaultChunkSize = 16384;
// Below this distance from the newest sample no new sample is taken.
inline constexpr uint32_t kMinSampleSpacingMs = 101;
// While the throttle is on, nothing is delivered this soon after the start tick.
inline constexpr uint32_t kStatisticsThrottleMs = 5000;
inline constexpr int kStatisticsSamples = 51;

// ---- Settings ------------------------------------------------------------------

// Whether streaming is running (set by its start, cleared by its shut-down).
bool IsInitialized();
void SetInitialized(bool value);

uint32_t GetStreamingChunkSize();
// The chunk buffer pool keeps slots of the size in force at start-up for the
// whole run, so the size cannot change: another value is refused (posted as an
// error) and the size stays.
void SetStreamingChunkSize(uint32_t size);

// Whether the streaming layer flushes a handle before it closes it.
bool GetFlushOnClose();
void SetFlushOnClose(bool value);

// Whether notifications are held back during the first 5000 ms of statistics.
bool GetStatisticsThrottle();
void SetStatisticsThrottle(bool value);

// While disabled, the transport fetches nothing and every remote fetch fails.
void DisableStreamingDownloads();
void EnableStreamingDownloads();
bool AreStreamingDownloadsDisabled();

// The fail-over wait of downloads over a server list, in milliseconds: the
// setting ZENTROVE_STREAMING_SERVER_WAIT_MS (1000 unless set), read at each call.
uint32_t GetServerWaitMs();

// ---- Statistics ----------------------------------------------------------------

// Receives counter1, counter2, bytesDownloaded and the rate in bytes per second.
using StatisticsCallback = void (*)(uint64_t counter1, uint64_t counter2, uint64_t bytesDownloaded,
                                    uint32_t bytesPerSecond);

struct DownloadSample {
    uint64_t bytes;  // bytesDownloaded when the sample was taken
    uint32_t tick;   // 0: an empty slot
};

struct DownloadStatistics {
    // Everything zero, the start tick now.
    DownloadStatistics();
    // Everything zero, the start tick too: the form of a constant-initialised record.
    struct Unstarted {};
    constexpr explicit DownloadStatistics(Unstarted) {}

    // Disables notifications; counters, bytes, samples and index zero; the start
    // tick now; the callback stays.
    void Reset();
    // Forgets the callback; start tick and every sample zero; the index stays.
    void ClearSamples();
    // The start tick now.
    void Restart();
    // Advances the index (50 wraps to 0) and stores {bytesDownloaded, tick} there.
    void AddSample(uint32_t tick);

    uint64_t counter1 = 0;  // free counters, nothing in the program adds to them
    uint64_t counter2 = 0;
    uint64_t bytesDownloaded = 0;
    uint32_t startTick = 0;
    DownloadSample samples[kStatisticsSamples] = {};
    uint32_t sampleIndex = 0;  // slot of the newest sample
    StatisticsCallback callback = nullptr;
    bool enabled = false;
};

// The process-wide record.
DownloadStatistics& GetDownloadStatistics();

// The start-up's clearing: the record made anew (start tick now), then its
// callback cleared.
void ClearDownloadStatistics();
void ClearStreamingCallbacks();

void SetStatisticsCallback(StatisticsCallback callback);
// Disables notifications; with `reset`, counters, bytes and samples go back to
// zero and the start tick is taken anew.
void StopDownloadStatistics(bool reset);
void AddStatisticsCounter1(uint64_t count);
void AddStatisticsCounter2(uint64_t count);

// Adds `count` to bytesDownloaded; when at least 101 ms have passed since the
// newest sample's tick, takes a sample now and notifies. The storage side calls
// it under the storage mutex.
void RecordDownloadedBytes(DownloadStatistics& statistics, uint64_t count);
// Calls the callback when notifications are enabled, one is set and (with the
// throttle) 5000 ms have passed since the start tick.
void NotifyStatistics(DownloadStatistics& statistics);
// Bytes per second over the sample ring: (byte delta / time delta in ms) x 1000,
// 0 without a usable pair of samples; a rate beyond 32 bits answers UINT32_MAX.
uint32_t GetDownloadRate(const DownloadStatistics& statistics);

}  // namespace Corvanth::Streaming
