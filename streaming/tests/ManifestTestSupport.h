// What the manifest tests share: a fresh streaming context per test with the
// clock and pause seams driven, the messages the calling thread posted, and a
// manifest text read the way the loader reads one.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/debug/ThreadErrorState.h"
#include "streaming/ManifestInfo.h"
#include "streaming/StreamingContext.h"
#include "streaming/internal/ManifestClock.h"

namespace Corvanth::Streaming::test {

// The pauses asked for since the last reset, in order; none is slept.
inline std::vector<uint32_t>& Pauses() {
    static std::vector<uint32_t> pauses;
    return pauses;
}
inline void RecordPause(uint32_t milliseconds) {
    Pauses().push_back(milliseconds);
}

// The time of day the server choice sees.
inline int64_t& DrivenTimeOfDay() {
    static int64_t now = 0;
    return now;
}
inline int64_t ReadDrivenTimeOfDay() {
    return DrivenTimeOfDay();
}

// The messages posted on this thread since the last Clear, oldest first (the
// trace keeps the newest 16).
inline std::vector<std::string> PostedMessages() {
    std::vector<std::string> messages;
    for (Debug::ErrorTraceEntry* e = Debug::GetErrorTrace(); e; e = e->next)
        messages.insert(messages.begin(), e->message ? e->message : "");
    return messages;
}
inline void ClearPostedMessages() {
    Debug::SwapErrorTrace(nullptr);
}

// Every test starts and ends without a context, with empty traces and pauses.
class ManifestTest : public ::testing::Test {
  protected:
    void SetUp() override {
        DestroyStreamingContext();
        Debug::SetErrorTracing(true);
        ClearPostedMessages();
        Pauses().clear();
        DrivenTimeOfDay() = 0;
        internal::SetManifestPauseForTesting(RecordPause);
        internal::SetTimeOfDaySourceForTesting(ReadDrivenTimeOfDay);
    }
    void TearDown() override {
        DestroyStreamingContext();
        ClearPostedMessages();
        internal::SetManifestPauseForTesting(nullptr);
        internal::SetTimeOfDaySourceForTesting(nullptr);
    }

    StreamingContext* Context() { return GetStreamingContext(); }

    // Reads `text` as one manifest text into the context.
    bool Read(const std::string& text) {
        std::vector<char> copy(text.begin(), text.end());
        copy.push_back('\0');
        return ManifestInfo::ReadDirectFileFromBuffer(Context(), copy.data(), static_cast<int>(text.size()));
    }
};

}  // namespace Corvanth::Streaming::test
