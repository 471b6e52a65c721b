// Content streaming's process-wide settings and download statistics.
//
// The statistics are cleared by the core start-up, which also takes their start
// tick. Readers and writers are the streaming threads; nothing here locks.
#pragma once

#include <cstdint>

namespace Corvanth::Streaming {

inline constexpr int kDefaultChunkSize = 16384;

int GetStreamingChunkSize();

struct DownloadStatistics {
    uint64_t bytesDownloaded;
    uint32_t requests;
    uint32_t failures;
    uint32_t startTick;  // millisecond tick when the statistics were cleared
};

using StatisticsCallback = void (*)(const DownloadStatistics*);

// Clears the statistics and takes the start tick.
void ClearDownloadStatistics();
const DownloadStatistics& GetDownloadStatistics();

// The optional callbacks streaming reports to; all cleared at start-up.
void ClearStreamingCallbacks();
StatisticsCallback GetStatisticsCallback();

}  // namespace Corvanth::Streaming
