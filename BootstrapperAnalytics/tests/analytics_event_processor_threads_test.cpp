/*
 * Checks the queue of AnalyticsEventProcessor from outside: tasks run singly and in order, and
 * destruction waits for what is queued. The request tests send through SubmitRequest to an
 * AnalyticsPeer and compare what it recorded; the others submit plain lambdas. Results are
 * gathered in unguarded vectors, which works because only the processor's thread writes them and
 * the test reads them after the processor is destroyed. Each such vector therefore has to be
 * declared before the processor and outlive it.
 */
#include <strings.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/shared_ptr.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "BootstrapperAnalytics/AnalyticsEventProcessor.h"
#include "BootstrapperAnalytics/Request.h"
#include "tools/analytics-peer/AnalyticsPeer.h"
#include "tools/testsupport/TestSupport.h"

namespace zta::analytics {
namespace {

using zn::test::AnalyticsPeer;
using zn::test::AnalyticsPeerOptions;
using zn::test::PeerRequest;

// Compares names without case, as HTTP does, and returns every value, so a repeated header shows
// up as several entries and a missing one as an empty vector.
std::vector<std::string> HeaderValues(const PeerRequest& request, const std::string& name) {
    std::vector<std::string> values;
    for (const auto& [key, value] : request.headers) {
        if (strcasecmp(key.c_str(), name.c_str()) == 0)
            values.push_back(value);
    }
    std::sort(values.begin(), values.end());  // the header map's order is not defined
    return values;
}

// Queues one request the way a sink does: made and configured on the calling
// thread, executed from a task on "Analytics". The callback notes the status.
void SubmitRequest(RequestProcessor& processor, const std::string& url, int methodCode,
                   const std::string& body, std::vector<int>* statuses) {
    boost::shared_ptr<http::Request> request = processor.CreateRequest(url, methodCode);
    request->Prepare();
    // The same name is added twice on purpose: both values must reach the peer, not just the last.
    request->AddHeader("X-Twice", "a");
    request->AddHeader("X-Twice", "b");
    request->AddHeader("X-Test", "t");
    request->SetBody(body.data(), static_cast<int>(body.size()));
    // Holds a bare pointer, so the vector must stay alive until the processor has been destroyed.
    http::ResponseCallback callback = [statuses](boost::shared_ptr<http::Response> response) {
        statuses->push_back(response->GetResultCode());
    };
    processor.Submit([request, callback] { request->Execute(callback); });
}

TEST(AnalyticsEventProcessor, DestructorReturnsOnlyAfterEveryQueuedRequestWentOutInOrder) {
    AnalyticsPeerOptions options;
    options.answerDelayMs = 50;  // the queue is still full when the destructor starts
    AnalyticsPeer peer(options);
    const std::string base = "http://" + peer.HostAndPort();
    // Each row pairs the code given to CreateRequest with what the peer should record. The rows
    // also cover an empty body, a code with no method name of its own, and a query string that
    // stays in the path.
    struct Expected {
        int code;
        const char* method;
        const char* path;
        std::string body;
    } expected[] = {
        {http::kMethodPost, "POST", "/first", "one"},
        {http::kMethodPost, "POST", "/second", ""},
        {2, "Unknown HTTP Request", "/third?x=3", "three"},
    };
    std::vector<int> statuses;  // written by "Analytics" only, read after the join
    {
        // The processor lives in its own scope, so its destructor has finished before the checks
        // below.
        AnalyticsEventProcessor processor;
        for (const Expected& e : expected)
            SubmitRequest(processor, base + e.path, e.code, e.body, &statuses);
    }
    EXPECT_EQ(statuses, (std::vector<int>{204, 204, 204}));
    const std::vector<PeerRequest> got = peer.Requests();
    // Stops the test on a wrong count, so the loop cannot index past the three expected rows.
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 0; i < got.size(); ++i) {
        const PeerRequest& r = got[i];
        EXPECT_EQ(r.method, expected[i].method) << i;
        EXPECT_EQ(r.path, expected[i].path) << i;
        EXPECT_EQ(r.body, expected[i].body) << i;
        EXPECT_EQ(HeaderValues(r, "X-Twice"), (std::vector<std::string>{"a", "b"})) << i;
        EXPECT_EQ(HeaderValues(r, "X-Test"), std::vector<std::string>{"t"}) << i;
        EXPECT_EQ(HeaderValues(r, "Content-Type"), std::vector<std::string>{"text/plain"}) << i;
        EXPECT_EQ(HeaderValues(r, "User-Agent"), std::vector<std::string>{"Bootstrapper/1.0.0.2696"}) << i;
    }
}

// A hang here (the test's time limit) is the failure: the thread would wait on
// its empty queue for ever.
TEST(AnalyticsEventProcessor, IdleProcessorStopsWhenDestroyed) {
    { AnalyticsEventProcessor processor; }  // the thread may not have reached its wait yet
    // Made with new so that the test picks the moment of destruction, after the task has run. The
    // delete also comes before `ran` goes out of scope, which the task refers to.
    AnalyticsEventProcessor* processor = new AnalyticsEventProcessor;
    std::promise<void> ran;
    processor->Submit([&ran] { ran.set_value(); });
    ran.get_future().wait();  // the thread now goes back to wait on the empty queue
    delete processor;
}

TEST(AnalyticsEventProcessor, TasksRunOneAtATimeAndKeepEachProducersOrder) {
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 200;
    std::vector<std::pair<int, int>> ran;  // (producer, sequence), written by "Analytics" only
    std::atomic<int> inTask{0};
    std::atomic<bool> overlapped{false};
    {
        AnalyticsEventProcessor processor;
        std::vector<std::thread> producers;
        for (int p = 0; p < kProducers; ++p) {
            // `p` is copied because the loop changes it while the threads run; the rest is shared
            // by reference.
            producers.emplace_back([&, p] {
                for (int i = 0; i < kPerProducer; ++i) {
                    processor.Submit([&, p, i] {
                        // fetch_add returns the count before the addition, so anything but 0 means
                        // another task was still between its add and its sub.
                        if (inTask.fetch_add(1) != 0)
                            overlapped = true;
                        ran.emplace_back(p, i);
                        inTask.fetch_sub(1);
                    });
                }
            });
        }
        // All producers are joined before the scope ends, so no Submit can meet a processor that
        // is being destroyed.
        for (std::thread& t : producers)
            t.join();
    }
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(ran.size(), static_cast<size_t>(kProducers * kPerProducer));
    // Holds the sequence number due next from each producer. Producers may interleave: (0,0),
    // (1,0), (0,1) passes, but (0,1) before (0,0) fails since 0 is due. Together with the total of
    // 4 * 200 = 800 this shows that no task was lost or run twice.
    std::vector<int> next(kProducers, 0);
    for (const auto& [p, i] : ran) {
        EXPECT_EQ(i, next[p]) << "producer " << p;
        next[p] = i + 1;
    }
}

TEST(AnalyticsEventProcessor, RequestsToAPeerThatNeverAnswersStillDrain) {
    // Declared first and so destroyed last: the setting stays in place for the whole life of the
    // peer and the processor.
    zn::test::ScopedEnv idle("ZENTROVE_ANALYTICS_IDLE_TIMEOUT_MS", std::string("200"));
    AnalyticsPeerOptions options;
    options.answer = AnalyticsPeerOptions::Answer::kNever;
    AnalyticsPeer peer(options);
    const std::string url = "http://" + peer.HostAndPort() + "/held";
    std::vector<int> statuses;
    auto processor = std::make_unique<AnalyticsEventProcessor>();
    SubmitRequest(*processor, url, http::kMethodPost, "first", &statuses);
    SubmitRequest(*processor, url, http::kMethodPost, "second", &statuses);
    const auto start = std::chrono::steady_clock::now();
    // Runs the destructor, which is the step being timed; both requests must be given up before it
    // returns.
    processor.reset();
    const auto drainMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    // The time is recorded and printed but not checked, so a slow machine does not fail the test.
    RecordProperty("drain_ms", static_cast<int>(drainMs));
    std::printf("two unanswered requests drained in %lld ms\n", static_cast<long long>(drainMs));
    EXPECT_EQ(statuses, (std::vector<int>{0, 0}));  // given up, yet called back
    // Both requests reached the peer, so the second was still sent after the first had been given
    // up.
    EXPECT_EQ(peer.Requests().size(), 2u);
}

}  // namespace
}  // namespace zta::analytics
