#include "core/log/Sinks.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/thread/exceptions.hpp>
#include <cerrno>
#include <cstdio>

#include "core/log/internal/LineText.h"
#include "platform/SpinPause.h"

namespace zntv::log {

ThreadedSink::~ThreadedSink() {
    Stop();
}

void ThreadedSink::Start() {
    if (writer_.joinable())
        return;
    auto* queue = new Queue;
    queue_.exchange(queue);
    writer_ = boost::thread(&ThreadedSink::RunWriter, this, queue);
}

void ThreadedSink::RefuseFromWriter() const {
    // Checked before anything changes, so a refused call leaves the writer and
    // its queue as they were.
    if (boost::this_thread::get_id() == writer_.get_id())
        boost::throw_exception(
            boost::thread_resource_error(static_cast<int>(boost::system::errc::resource_deadlock_would_occur),
                                         "log writer cannot wait for itself"));
}

void ThreadedSink::Stop() {
    if (!writer_.joinable())
        return;
    RefuseFromWriter();
    Queue* old = queue_.exchange(nullptr);
    old->Push(nullptr);
    writer_.join();
    delete old;
}

void ThreadedSink::Flush() {
    if (!writer_.joinable()) {
        FlushOutput();
        return;
    }
    RefuseFromWriter();
    auto* fresh = new Queue;
    Queue* old = queue_.exchange(fresh);
    old->Push(nullptr);
    writer_.join();
    delete old;
    FlushOutput();
    writer_ = boost::thread(&ThreadedSink::RunWriter, this, fresh);
}

void ThreadedSink::Log(const Entry& entry) {
    Queue* queue = queue_.load();
    if (!queue)
        return;
    // std::string copies never share storage, so the copy may cross threads.
    queue->Push(new Entry(entry));
}

void ThreadedSink::RunWriter(Queue* queue) {
    for (;;) {
        Entry* entry = nullptr;
        if (!queue->Pop(entry))
            continue;  // an empty turn: wait again
        if (!entry)
            return;
        Write(*entry);
        delete entry;
    }
}

StreamSink::StreamSink(std::ostream& stream) : stream_(&stream) {}

StreamSink::~StreamSink() {
    Flush();
    // Stopped here, not in the base, so that the writer never outlives the
    // part of the object its Write uses.
    Stop();
}

void StreamSink::Write(const Entry& entry) {
    // One piece: a file stream hands a long text straight to the system, and a
    // line end put after it would then follow in a write of its own.
    std::string line;
    internal::AppendTextForm(line, entry);
    line += '\n';
    stream_->write(line.data(), static_cast<std::streamsize>(line.size()));
    stream_->flush();
}

void StreamSink::FlushOutput() {
    stream_->flush();
}

FileSink::FileSink(const std::string& path, bool append) {
    constexpr mode_t kNewFileMode = 0666;  // less the umask
    if (append) {
        // A file that exists and may be read is written from its end; a missing
        // one is created by the second try, and a file that may be written but
        // not read is appended to there, never emptied.
        fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd_ < 0)
            fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kNewFileMode);
        if (fd_ >= 0)
            ::lseek(fd_, 0, SEEK_END);
    } else {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kNewFileMode);
    }
}

FileSink::~FileSink() {
    if (fd_ >= 0)
        ::close(fd_);
}

void FileSink::Write(const Entry& entry) {
    if (fd_ < 0)
        return;
    std::string line;
    internal::AppendTextForm(line, entry);
    line += '\n';
    WriteLine(line);
}

void FileSink::LogLine(const Entry&, std::string_view line) {
    if (fd_ >= 0)
        WriteLine(line);
}

uint64_t FileSink::Accept(const Entry&, std::string_view line) {
    if (fd_ < 0)
        return 0;
    const uint64_t ticket = ++accepted_;
    // With no write running and nothing waiting, the line is the whole batch:
    // nobody else can leave kIdle, so no lock is needed to take it.
    uint32_t state = state_.load(std::memory_order_acquire);
    if (state == kIdle) {
        state_.store(kWriting, std::memory_order_relaxed);
        ownLine_ = line;
        return ticket | kOwnLine;
    }
    std::lock_guard lock(pendingMutex_);
    // Looked at again under the lock, which holds a hand-off in place. The
    // writer may end meanwhile: it finds kQueued and hands the batch on, or
    // it went idle first and this line is the next batch after all.
    state = state_.load(std::memory_order_acquire);
    while (state == kWriting && !state_.compare_exchange_weak(state, kQueued, std::memory_order_acq_rel,
                                                              std::memory_order_acquire)) {
    }
    if (state == kIdle) {
        state_.store(kWriting, std::memory_order_relaxed);
        ownLine_ = line;
        return ticket | kOwnLine;
    }
    pending_.append(line);
    pendingLast_ = ticket;
    return ticket;
}

void FileSink::Settle(uint64_t ticket) {
    if (ticket & kOwnLine) {
        WriteLine(ownLine_);
        FinishBatch(ticket & ~kOwnLine, true);
        return;
    }
    // The line waits in a batch: a thread whose line is in the batch handed on
    // writes it; the others wait for the end of a write instead of queueing on
    // a lock.
    for (;;) {
        if (written_.load(std::memory_order_acquire) >= ticket)
            return;
        // Read before the state: a writer changes the state before it counts
        // its write, so a hand-off is never missed while waiting for the count.
        const uint32_t round = writes_.load(std::memory_order_acquire);
        if (state_.load(std::memory_order_acquire) == kHandOff) {
            uint64_t last = 0;
            {
                std::lock_guard lock(pendingMutex_);
                // Acquire: the hand-off seen before the lock may be an older
                // one, and this one ends a write of `batch_` that the lock does
                // not order.
                if (state_.load(std::memory_order_acquire) == kHandOff) {
                    state_.store(kWriting, std::memory_order_relaxed);
                    batch_.swap(pending_);
                    last = pendingLast_;
                }
            }
            if (last != 0) {
                WriteLine(batch_);
                // A burst of long lines does not keep its memory.
                constexpr size_t kKeptCapacity = 256 * 1024;
                if (batch_.capacity() > kKeptCapacity)
                    std::string().swap(batch_);
                else
                    batch_.clear();
                FinishBatch(last, false);
            }
            continue;
        }
        // A write takes a few microseconds: spin that long before sleeping,
        // since a sleep and its wake-up cost more than the write.
        constexpr int kSpins = 256;
        int spins = 0;
        while (spins < kSpins && writes_.load(std::memory_order_acquire) == round) {
            zn::platform::SpinPause();
            ++spins;
        }
        if (spins == kSpins)
            writes_.wait(round, std::memory_order_acquire);
    }
}

void FileSink::FinishBatch(uint64_t last, bool ownLineOnly) {
    written_.store(last, std::memory_order_release);
    uint32_t state = kWriting;
    if (state_.compare_exchange_strong(state, kIdle, std::memory_order_acq_rel, std::memory_order_acquire)) {
        // Nothing came in meanwhile, and a line of its own waits for nobody.
        if (ownLineOnly)
            return;
    } else {
        // Lines came in during the write (kQueued): one of their threads writes them.
        state_.store(kHandOff, std::memory_order_release);
    }
    writes_.fetch_add(1, std::memory_order_release);
    writes_.notify_all();
}

void FileSink::WriteLine(std::string_view line) {
    // One write per line or batch; a regular file takes it whole unless the
    // disk is full or a signal cut in, and then the rest follows (no sink
    // reports an error).
    while (!line.empty()) {
        const ssize_t written = ::write(fd_, line.data(), line.size());
        if (written <= 0) {
            if (written < 0 && errno == EINTR)
                continue;
            return;
        }
        line.remove_prefix(static_cast<size_t>(written));
    }
}

void DebugSink::Write(const Entry& entry) {
    FormatLogEntry(buffer_, entry);
    std::fprintf(stderr, "%s\n", buffer_.str().c_str());
    std::fflush(stderr);
    buffer_.str("");
    buffer_.clear();
}

}  // namespace zntv::log
