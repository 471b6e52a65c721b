// Test helper: collects the lines logged on one source ("Analytics" unless
// named) while it lives. Lines may come from any thread (the response line comes from the
// "Analytics" thread), so the record is guarded.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/log/Log.h"

namespace zta::analytics::test {

struct LoggedLine {
    int32_t level;
    std::string message;
    bool operator==(const LoggedLine&) const = default;
};

class LogCapture final : public zntv::log::Sink {
  public:
    explicit LogCapture(std::string source = "Analytics") : source_(std::move(source)) {
        zntv::log::AddSink(this);
    }
    ~LogCapture() override { zntv::log::RemoveSink(this); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    void Write(const zntv::log::Entry& entry) override {
        if (entry.source != source_)
            return;
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back({entry.level, entry.message});
    }

    std::vector<LoggedLine> Lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

  private:
    const std::string source_;
    mutable std::mutex mutex_;
    std::vector<LoggedLine> lines_;
};

}  // namespace zta::analytics::test
