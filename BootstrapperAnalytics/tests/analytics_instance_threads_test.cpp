#include <gtest/gtest.h>

#include <atomic>
#include <boost/make_shared.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "BootstrapperAnalytics/Analytics.h"
#include "BootstrapperAnalytics/AnalyticsEventProcessor.h"
#include "BootstrapperAnalytics/Logger.h"
#include "BootstrapperAnalytics/SinkRegistry.h"

namespace zta::analytics {
namespace {

struct Counts {
    std::atomic<int> made{0};
    std::atomic<int> dispatched{0};
};

// Counts its own dispatches; everything else it drops.
class CountingSink final : public Sink {
  public:
    explicit CountingSink(Counts* counts) : counts_(counts) { counts_->made.fetch_add(1); }
    void ApplySettings(const AnalyticsSettings&) override {}
    void SetType(const std::string&) override {}
    void Write(const Field<int32_t>&) override {}
    void Write(const Field<int64_t>&) override {}
    void Write(const Field<uint32_t>&) override {}
    void Write(const Field<uint64_t>&) override {}
    void Write(const Field<float>&) override {}
    void Write(const Field<double>&) override {}
    void Write(const Field<bool>&) override {}
    void Write(const Field<std::string>&) override {}
    void SetContext(const Context&) override {}
    void Dispatch(RequestProcessor*) override { counts_->dispatched.fetch_add(1); }

  private:
    Counts* counts_;
};

// Reporting threads may run before the instance exists (their events find no
// sinks) and see it appear; the owner destroys it only once they have stopped.
// The registry and processor outlive them all, so only the instance pointer
// itself is shared; the thread sanitizer build is where this test bites.
TEST(AnalyticsInstance, ReportersAlreadyRunningSeeTheInstanceAppear) {
    AnalyticsEventProcessor processor;
    SinkRegistry registry;
    Counts counts;
    registry.Register("BI", [&counts] { return boost::make_shared<CountingSink>(&counts); });

    constexpr int kThreads = 4;
    constexpr int kMaxEventsPerThread = 1000000;  // a bound only: each stops at its first sent event
    std::atomic<int> started{0};
    std::vector<int> sent(kThreads, 0);
    std::vector<std::thread> reporters;
    for (int t = 0; t < kThreads; ++t) {
        reporters.emplace_back([&, t] {
            started.fetch_add(1);
            for (int i = 0; i < kMaxEventsPerThread && sent[t] == 0; ++i) {
                const int before = counts.dispatched.load();
                {
                    Logger logger;
                    logger.SetSinkType("BI")
                        .PutType("BootstrapperSession")
                        .PutString({"step", "launcher-start"});
                }
                if (counts.dispatched.load() != before && Analytics::Instance() != nullptr)
                    sent[t] = 1;
            }
        });
    }
    while (started.load() < kThreads)
        std::this_thread::yield();
    auto analytics = std::make_unique<Analytics>(&processor, &registry, AnalyticsSettings{});
    for (std::thread& t : reporters)
        t.join();
    analytics.reset();

    EXPECT_EQ(sent, std::vector<int>(kThreads, 1));
    EXPECT_EQ(counts.dispatched.load(), counts.made.load());
    EXPECT_EQ(Analytics::Instance(), nullptr);
}

}  // namespace
}  // namespace zta::analytics
