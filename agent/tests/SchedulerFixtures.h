// Fixtures of the scheduler tests: a policy clock the test moves by hand, and
// a message that counts its re-arms and its end.
#pragma once

#include <atomic>
#include <cstdint>

#include "agent/BaseMessage.h"
#include "agent/PolicyHandler.h"

namespace Agent::testing {

// Installs a hand-moved policy clock for the fixture's life. The clock starts
// far from 0, so that "the clock is younger than the interval" is a case of
// its own.
class ManualPolicyClock {
  public:
    static constexpr uint64_t kStart = 10'000'000'000;  // microseconds: 10000 s

    ManualPolicyClock() {
        Now().store(kStart);
        SetPolicyClock(&Read);
    }
    ~ManualPolicyClock() { SetPolicyClock(nullptr); }
    ManualPolicyClock(const ManualPolicyClock&) = delete;
    ManualPolicyClock& operator=(const ManualPolicyClock&) = delete;

    // Absolute microseconds.
    void Set(uint64_t microseconds) { Now().store(microseconds); }
    // Milliseconds after kStart.
    void AtMs(uint64_t ms) { Now().store(kStart + ms * 1000); }
    uint64_t Get() const { return Now().load(); }

  private:
    static std::atomic<uint64_t>& Now() {
        static std::atomic<uint64_t> now{kStart};
        return now;
    }
    static uint64_t Read() { return Now().load(); }
};

// A message that does nothing but count. `resets` and `ends` may be shared by
// several messages; the counters must outlive them.
class CountingMessage : public BaseMessage {
  public:
    explicit CountingMessage(std::atomic<int>* ends = nullptr, std::atomic<int>* resets = nullptr)
        : ends_(ends), resets_(resets) {}
    ~CountingMessage() override {
        if (ends_ != nullptr)
            ++*ends_;
    }

    void Reset() override {
        BaseMessage::Reset();
        if (resets_ != nullptr)
            ++*resets_;
    }
    void Notify(AgentEvents& /*events*/) override {}

  private:
    std::atomic<int>* ends_;
    std::atomic<int>* resets_;
};

}  // namespace Agent::testing
