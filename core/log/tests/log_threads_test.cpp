#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <charconv>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/log/Log.h"
#include "core/log/LogFiles.h"
#include "core/log/Sinks.h"
#include "core/log/tests/RecordingSink.h"
#include "tools/testsupport/TestSupport.h"

namespace zntv::log {
namespace {

using test::LogTest;

constinit const LogSource kStressSource("Stress", kLevelDebug, 0);

// Runs first in a fresh process (ctest runs every test on its own): the
// registry and its locks are made by whichever of these threads logs first.
TEST(LogThreads, ThreadsLoggingFirstAtOnceShareOneRegistry) {
    constexpr int kThreads = 8;
    std::barrier start(kThreads);
    std::barrier logged(kThreads + 1);
    std::barrier registered(kThreads + 1);
    test::SinkRecord record;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            ZNTV_LOG(MainSource, kLevelInfo) << "first " << t;
            logged.arrive_and_wait();
            registered.arrive_and_wait();
            ZNTV_LOG(MainSource, kLevelInfo) << "second " << t;
        });
    logged.arrive_and_wait();
    AddSink(new test::RecordingSink(&record));
    registered.arrive_and_wait();
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(record.entries.size(), static_cast<size_t>(kThreads));
    for (const auto& entry : record.entries)
        EXPECT_TRUE(entry.message.starts_with("second ")) << entry.message;
    EnableLogging();
    Shutdown();
}

// Checks one line against the text form and reads the "t<thread> i<index>"
// message of the stress test. False for a line that is cut or malformed.
bool ParseStressLine(std::string_view line, int* thread, int* index) {
    auto digits = [&](size_t at, size_t count) {
        for (size_t i = 0; i < count; ++i)
            if (at + i >= line.size() || line[at + i] < '0' || line[at + i] > '9')
                return false;
        return true;
    };
    // "I 2026-12-17 09:51:30.123456 [Stress] {0x...} t3 i12345"
    if (line.size() < 40 || line.substr(0, 2) != "I " || !digits(2, 4) || line[6] != '-' || !digits(7, 2) ||
        line[9] != '-' || !digits(10, 2) || line[12] != ' ' || !digits(13, 2) || line[15] != ':' ||
        !digits(16, 2) || line[18] != ':' || !digits(19, 2) || line[21] != '.' || !digits(22, 6))
        return false;
    std::string_view rest = line.substr(28);
    constexpr std::string_view kSource = " [Stress] {0x";
    if (!rest.starts_with(kSource))
        return false;
    rest.remove_prefix(kSource.size());
    const auto close = rest.find("} t");
    if (close == std::string_view::npos || close == 0)
        return false;
    for (char c : rest.substr(0, close))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    rest.remove_prefix(close + 3);
    auto [afterThread, threadError] = std::from_chars(rest.data(), rest.data() + rest.size(), *thread);
    if (threadError != std::errc() || std::string_view(afterThread, 2) != " i")
        return false;
    const char* end = rest.data() + rest.size();
    auto [afterIndex, indexError] = std::from_chars(afterThread + 2, end, *index);
    return indexError == std::errc() && afterIndex == end;
}

// The one stamped log file Initialize made in `folder`.
std::string StampedLogFile(const std::string& folder) {
    std::string path;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir))
            if (std::strncmp(entry->d_name, "zentrove-setup-", 15) == 0)
                path = folder + "/" + entry->d_name;
        closedir(dir);
    }
    return path;
}

// Lines are made by the logging threads and only handed over under the lock:
// the file must still hold them in the order every other sink saw, byte for
// byte the text form of the records, each thread's in the order it logged them
// with its own identifier and times that never go back.
TEST_F(LogTest, EightThreadsGiveTheFileAndEveryOtherSinkOneOrderAndKeepEachThreadsOwn) {
    zn::test::TempDir dir;
    Initialize(dir.path(), "zentrove-setup.log");
    test::SinkRecord& record = NewRecord();
    AddSink(new test::RecordingSink(&record));
    constexpr int kThreads = 8, kEach = 5000;
    std::vector<std::string> ids(kThreads);
    std::barrier start(kThreads);
    std::vector<std::thread> loggers;
    for (int t = 0; t < kThreads; ++t)
        loggers.emplace_back([&, t] {
            ids[t] = GetThreadIdText();
            start.arrive_and_wait();
            for (int i = 0; i < kEach; ++i)
                ZNTV_LOG(kStressSource, kLevelInfo) << "t" << t << " i" << i;
        });
    for (auto& logger : loggers)
        logger.join();
    const std::string path = StampedLogFile(dir.path());
    Shutdown();

    ASSERT_FALSE(path.empty());
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads) * kEach);
    ASSERT_EQ(record.lines.size(), lines.size());
    std::vector<int> next(kThreads, 0);
    std::vector<std::string> lastTime(kThreads);
    for (size_t k = 0; k < lines.size(); ++k) {
        ASSERT_EQ(lines[k], record.lines[k]) << "line " << k;
        int thread = -1, index = -1;
        ASSERT_TRUE(ParseStressLine(lines[k], &thread, &index)) << lines[k];
        ASSERT_TRUE(thread >= 0 && thread < kThreads) << lines[k];
        ASSERT_EQ(index, next[thread]) << lines[k];
        ++next[thread];
        const Entry& entry = record.entries[k];
        ASSERT_EQ(entry.thread, ids[thread]) << lines[k];
        ASSERT_GE(entry.time, lastTime[thread]) << lines[k];
        lastTime[thread] = entry.time;
    }
    EXPECT_EQ(next, std::vector<int>(kThreads, kEach));
}

TEST_F(LogTest, ShutdownWhileEightThreadsLogLosesNoFinishedStatementAndCutsNoLine) {
    zn::test::TempDir dir;
    Initialize(dir.path(), "zentrove-setup.log");
    constexpr int kThreads = 8, kEach = 100000;
    std::vector<std::atomic<int>> finished(kThreads);  // statements done per thread
    std::vector<int> finishedBeforeShutdown(kThreads, 0);
    std::vector<std::thread> loggers;
    for (int t = 0; t < kThreads; ++t)
        loggers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                ZNTV_LOG(kStressSource, kLevelInfo) << "t" << t << " i" << i;
                finished[t].store(i + 1, std::memory_order_release);
            }
        });
    std::thread stopper([&] {
        auto total = [&] {
            long sum = 0;
            for (auto& count : finished)
                sum += count.load(std::memory_order_acquire);
            return sum;
        };
        while (total() < static_cast<long>(kThreads) * kEach / 2)
            std::this_thread::yield();
        for (int t = 0; t < kThreads; ++t)
            finishedBeforeShutdown[t] = finished[t].load(std::memory_order_acquire);
        Shutdown();
    });
    stopper.join();
    for (auto& logger : loggers)
        logger.join();

    std::string path;
    if (DIR* folder = opendir(dir.path().c_str())) {
        while (dirent* entry = readdir(folder))
            if (std::strncmp(entry->d_name, "zentrove-setup-", 15) == 0)
                path = dir / entry->d_name;
        closedir(folder);
    }
    ASSERT_FALSE(path.empty());
    std::ifstream in(path, std::ios::binary);
    std::vector<std::vector<int>> seen(kThreads, std::vector<int>(kEach, 0));
    long lines = 0;
    for (std::string line; std::getline(in, line); ++lines) {
        int thread = -1, index = -1;
        ASSERT_TRUE(ParseStressLine(line, &thread, &index)) << "line " << lines << ": " << line;
        ASSERT_TRUE(thread >= 0 && thread < kThreads && index >= 0 && index < kEach) << line;
        ++seen[thread][index];
    }
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kEach; ++i) {
            if (i < finishedBeforeShutdown[t])
                ASSERT_EQ(seen[t][i], 1) << "thread " << t << " statement " << i;
            else
                ASSERT_LE(seen[t][i], 1) << "thread " << t << " statement " << i;
        }
    }
}

// The file sink writes the lines of several threads in batches: a statement
// still returns only once its own line is in the file, and a file sink taken
// back while threads log may be deleted at once.
TEST_F(LogTest, EachStatementsLineIsInTheFileWhenItEndsAndARemovedFileSinkIsFreeToGo) {
    zn::test::TempDir dir;
    const std::string path = dir / "batched.log";
    EnableLogging();
    auto* file = new FileSink(path);
    AddSink(file);
    test::SinkRecord& record = NewRecord();
    AddSink(new test::RecordingSink(&record));
    constexpr int kThreads = 8, kEach = 2000, kCheckEvery = 200;
    std::atomic<int> logged{0};
    std::atomic<bool> removing{false};
    std::vector<std::string> missing(kThreads);
    std::barrier start(kThreads + 1);
    std::vector<std::thread> loggers;
    for (int t = 0; t < kThreads; ++t)
        loggers.emplace_back([&, t] {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            std::string content;
            start.arrive_and_wait();
            for (int i = 0; i < kEach; ++i) {
                ZNTV_LOG(kStressSource, kLevelInfo) << "t" << t << " i" << i;
                logged.fetch_add(1, std::memory_order_release);
                // Not yet removing after the statement ended: the statement was
                // dispatched before the sink was taken back.
                if (i % kCheckEvery != 0 || removing.load() || fd < 0)
                    continue;
                // Read after the statement ended: its line must be there already.
                content.clear();
                char buffer[1 << 16];
                for (off_t at = 0;;) {
                    const ssize_t got = ::pread(fd, buffer, sizeof buffer, at);
                    if (got <= 0)
                        break;
                    content.append(buffer, static_cast<size_t>(got));
                    at += got;
                }
                const std::string mine = " t" + std::to_string(t) + " i" + std::to_string(i) + "\n";
                if (content.find(mine) == std::string::npos && missing[t].empty())
                    missing[t] = mine;
            }
            if (fd >= 0)
                ::close(fd);
        });
    start.arrive_and_wait();
    while (logged.load(std::memory_order_acquire) < kThreads * kEach / 2)
        std::this_thread::yield();
    removing.store(true);
    RemoveSink(file);
    delete file;  // under asan and tsan: no logging thread may touch it now
    for (auto& logger : loggers)
        logger.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(missing[t], "") << "thread " << t;
    EXPECT_EQ(record.lines.size(), static_cast<size_t>(kThreads) * kEach);

    // What reached the file is whole lines, each thread's in its own order.
    std::ifstream in(path, std::ios::binary);
    std::vector<int> next(kThreads, 0);
    long lines = 0;
    for (std::string line; std::getline(in, line); ++lines) {
        int thread = -1, index = -1;
        ASSERT_TRUE(ParseStressLine(line, &thread, &index)) << "line " << lines << ": " << line;
        ASSERT_TRUE(thread >= 0 && thread < kThreads) << line;
        ASSERT_EQ(index, next[thread]) << line;
        ++next[thread];
    }
    EXPECT_GE(lines, kThreads * kEach / 2 - kThreads);
}

}  // namespace
}  // namespace zntv::log
