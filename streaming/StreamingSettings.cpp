#include "streaming/StreamingSettings.h"

#include "core/base/Time.h"

namespace Corvanth::Streaming {
namespace {

constinit int g_chunkSize = kDefaultChunkSize;
constinit DownloadStatistics g_statistics = {};
constinit StatisticsCallback g_statisticsCallback = nullptr;

}  // namespace

int GetStreamingChunkSize() {
    return g_chunkSize;
}

void ClearDownloadStatistics() {
    g_statistics = DownloadStatistics{};
    g_statistics.startTick = Corvanth::Time::MillisecondsSinceBoot();
}

const DownloadStatistics& GetDownloadStatistics() {
    return g_statistics;
}

void ClearStreamingCallbacks() {
    g_statisticsCallback = nullptr;
}
StatisticsCallback GetStatisticsCallback() {
    return g_statisticsCallback;
}

}  // namespace Corvanth::Streaming
