/*
 * Checks that a StreamSink, which writes its records on a thread of its own, loses, repeats and
 * reorders nothing across Stop, Flush, restart and deletion. The tests send records through
 * ZNTV_LOG or straight to Log, force the queue out, and read the text back through Messages. They
 * read the stream only once Stop, Shutdown or deletion has ended the writing. Two subclasses
 * override Write, which runs on the writer thread, to hold that thread or to call the sink from
 * it.
 */
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <boost/thread/exceptions.hpp>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log/Log.h"
#include "core/log/Sinks.h"
#include "core/log/tests/RecordingSink.h"

namespace zntv::log {
namespace {

using test::LogTest;

// Cuts each line after its first "} ", so a later "} " inside the message survives. A message must
// fit on one line to come back as one element.
std::vector<std::string> Messages(const std::string& text) {
    std::vector<std::string> messages;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        messages.push_back(line.substr(line.find("} ") + 2));
    return messages;
}

Entry Record(const std::string& message) {
    Entry entry;
    entry.source = "Main";
    entry.time = "2026-12-17 09:51:30.123456";
    entry.level = kLevelInfo;
    entry.message = message;
    return entry;
}

TEST_F(LogTest, StoppedStreamSinkHasWrittenEverythingAndDropsLaterRecords) {
    std::ostringstream out;
    auto* sink = new StreamSink(out);
    AddSink(sink);
    ZNTV_LOG(MainSource, kLevelInfo) << "one";
    ZNTV_LOG(MainSource, kLevelInfo) << "two";
    ZNTV_LOG(MainSource, kLevelInfo) << "three";
    sink->Stop();
    EXPECT_EQ(Messages(out.str()), (std::vector<std::string>{"one", "two", "three"}));
    // The stopped sink is still registered, so "four" reaches it through the log and "five"
    // directly; both must vanish.
    ZNTV_LOG(MainSource, kLevelInfo) << "four";
    sink->Log(Record("five"));
    EXPECT_EQ(Messages(out.str()), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(out.str().find('\r'), std::string::npos);

    // Started again, it writes again; deleting it writes what is still queued.
    sink->Start();
    ZNTV_LOG(MainSource, kLevelInfo) << "six";
    // Unregistering comes before the delete, so the log holds no pointer to a dead sink. Ownership
    // returns to the test.
    RemoveSink(sink);
    ZNTV_LOG(MainSource, kLevelInfo) << "not registered";
    delete sink;
    EXPECT_EQ(Messages(out.str()), (std::vector<std::string>{"one", "two", "three", "six"}));
}

TEST_F(LogTest, DeletingARunningStreamSinkWritesItsQueue) {
    std::ostringstream out;
    EnableLogging();
    // No pointer is kept: Shutdown alone has to bring the queue into `out`.
    AddSink(new StreamSink(out));
    for (int i = 0; i < 100; ++i)
        ZNTV_LOG(MainSource, kLevelInfo) << i;
    Shutdown();
    const auto messages = Messages(out.str());
    // Fatal on a mismatch, because the loop below indexes up to 99.
    ASSERT_EQ(messages.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(messages[i], std::to_string(i));
}

// Holds its writer inside the first record until released.
class GatedSink : public StreamSink {
  public:
    explicit GatedSink(std::ostream& out) : StreamSink(out) {}
    // The writer calls the Write below and uses this class's members, so it must end before they
    // are destroyed; the base destructor would run too late.
    ~GatedSink() override { Stop(); }
    void Write(const Entry& entry) override {
        if (entry.message == "1") {
            std::unique_lock<std::mutex> lock(mutex_);
            inWrite_ = true;
            changed_.notify_all();
            // Waiting gives up the mutex, which lets WaitUntilWriting and Release take it.
            changed_.wait(lock, [this] { return released_; });
        }
        StreamSink::Write(entry);
        std::lock_guard<std::mutex> lock(mutex_);
        // Listed after the base call, so a message found here has already been through
        // StreamSink::Write.
        written_.push_back(entry.message);
    }
    std::vector<std::string> Written() {
        std::lock_guard<std::mutex> lock(mutex_);
        return written_;
    }
    void WaitUntilWriting() {
        std::unique_lock<std::mutex> lock(mutex_);
        // The flag makes this return at once if the writer got there first.
        changed_.wait(lock, [this] { return inWrite_; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool inWrite_ = false;
    bool released_ = false;
    std::vector<std::string> written_;
};

// Thread state letter from /proc ('S' while it sleeps in a wait).
char ThreadState(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // A thread name may itself contain ')', so the last one counts: "7 (a) b) S 1" gives 'S'.
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

TEST(StreamSinkThreads, FlushWritesTheBacklogAndRecordsGivenMeanwhileComeAfterIt) {
    std::ostringstream out;
    GatedSink sink(out);
    sink.Start();
    sink.Log(Record("1"));
    sink.Log(Record("2"));
    sink.Log(Record("3"));
    sink.WaitUntilWriting();

    // Zero means the flusher has not published its id yet.
    std::atomic<pid_t> flusherTid{0};
    std::thread flusher([&] {
        flusherTid = static_cast<pid_t>(syscall(SYS_gettid));
        sink.Flush();
    });
    // Once the flusher sleeps waiting for the held writer, it has swapped in the
    // new queue (two looks in a row, so that a passing wait does not count).
    for (int asleep = 0; asleep < 2;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Any other state restarts the count: S, R, S, S gives 1, 0, 1, 2.
        asleep = flusherTid != 0 && ThreadState(flusherTid) == 'S' ? asleep + 1 : 0;
    }
    sink.Log(Record("during"));
    sink.Release();
    flusher.join();
    // Flush returned only after the backlog was written (the new writer may
    // already be at the next record).
    const auto written = sink.Written();
    // Three or four records are possible here, depending on whether "during" is already written.
    ASSERT_GE(written.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(written.begin(), written.begin() + 3),
              (std::vector<std::string>{"1", "2", "3"}));
    sink.Stop();
    EXPECT_EQ(Messages(out.str()), (std::vector<std::string>{"1", "2", "3", "during"}));
}

// Calls Stop and Flush on its own writer thread and notes what happened.
class SelfStoppingSink : public StreamSink {
  public:
    explicit SelfStoppingSink(std::ostream& out) : StreamSink(out) {}
    ~SelfStoppingSink() override { Stop(); }
    void Write(const Entry& entry) override {
        if (entry.message == "stop yourself") {
            // A thread cannot join itself, and Boost reports the attempt by throwing. Catching
            // inside the loop lets Flush be tried after Stop is refused.
            for (auto call : {&ThreadedSink::Stop, &ThreadedSink::Flush}) {
                try {
                    (this->*call)();
                } catch (const boost::thread_resource_error&) {
                    ++refusals;
                }
            }
        }
        StreamSink::Write(entry);
    }
    std::atomic<int> refusals{0};
};

TEST(StreamSinkThreads, StopAndFlushFromTheWriterItselfAreRefused) {
    std::ostringstream out;
    SelfStoppingSink sink(out);
    sink.Start();
    sink.Log(Record("stop yourself"));
    sink.Log(Record("still running"));
    // The same call from the test's thread is accepted, and it drains both records before the
    // counter is read.
    sink.Stop();
    EXPECT_EQ(sink.refusals, 2);
    EXPECT_EQ(Messages(out.str()), (std::vector<std::string>{"stop yourself", "still running"}));
}

TEST_F(LogTest, ManyThreadsThroughAThreadedSinkKeepEachThreadsOrder) {
    std::ostringstream out;
    EnableLogging();
    AddSink(new StreamSink(out));
    constexpr int kThreads = 8, kEach = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i)
                ZNTV_LOG(MainSource, kLevelInfo) << t << ' ' << i;
        });
    for (auto& thread : threads)
        thread.join();
    Shutdown();
    std::vector<int> next(kThreads, 0);
    for (const auto& message : Messages(out.str())) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(message.c_str(), "%d %d", &t, &i), 2) << message;
        ASSERT_TRUE(t >= 0 && t < kThreads) << message;
        // Threads may interleave freely: "3 0", "5 0", "3 1" passes, while "3 1" ahead of "3 0"
        // fails.
        EXPECT_EQ(i, next[t]) << message;
        // Continuing from the number seen makes one gap fail once, not for every later record.
        next[t] = i + 1;
    }
    // Catches records lost at a thread's end, which leave no gap for the loop to notice.
    EXPECT_EQ(next, std::vector<int>(kThreads, kEach));
}

}  // namespace
}  // namespace zntv::log
