// Test helpers: a sink that records what reaches it into storage the test owns
// (the registry deletes registered sinks at Shutdown), and a fixture that
// leaves the registry empty after each test.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <sstream>
#include <string>
#include <vector>

#include "core/log/Log.h"

namespace zntv::log::test {

struct SinkRecord {
    std::vector<std::string> lines;  // the text form of every record written
    std::vector<Entry> entries;
    int starts = 0;
    int stops = 0;
    int deletions = 0;
};

class RecordingSink : public Sink {
  public:
    explicit RecordingSink(SinkRecord* record) : record_(record) {}
    ~RecordingSink() override { ++record_->deletions; }
    void Write(const Entry& entry) override {
        std::ostringstream text;
        FormatLogEntry(text, entry);
        record_->lines.push_back(text.str());
        record_->entries.push_back(entry);
    }
    void Start() override { ++record_->starts; }
    void Stop() override { ++record_->stops; }

  private:
    SinkRecord* record_;
};

// Every test starts and ends with an empty registry. What registered sinks
// write into lives in the fixture, so it outlives the final Shutdown.
class LogTest : public ::testing::Test {
  protected:
    void SetUp() override { ResetLog(); }
    void TearDown() override { ResetLog(); }
    static void ResetLog() {
        EnableLogging();
        Shutdown();
    }
    SinkRecord& NewRecord() { return records_.emplace_back(); }

    std::vector<std::string> events_;

  private:
    std::deque<SinkRecord> records_;
};

}  // namespace zntv::log::test
