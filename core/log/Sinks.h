// The sinks of the application log: a file, an output stream (through a writer
// thread), standard error, or nowhere.
//
// `FileSink` owns its file and writes every record synchronously on the logging
// thread: the line is in the file before the statement (or `Write`) returns,
// each line whole. From the dispatcher it takes the line the logging thread
// already made and appends it to a batch under the registry's lock; the write
// happens after the lock, by whichever logging thread comes first, and takes
// every line batched so far in one write, in the order they were dispatched.
// `StreamSink` writes to a stream it does not own; registered directly with
// `AddSink`, it runs a writer thread that takes records from a queue, so the
// stream must outlive the sink. `DebugSink` prints to standard error, `NullSink`
// drops everything. No sink reports an error.
//
// Threads: `Log`, `Start`, `Stop` and `Flush` of one sink must never run at the
// same time (the registry's lock gives that guarantee to registered sinks), and
// `Stop`/`Flush` must not be called from the sink's own writer thread.
#pragma once

#include <atomic>
#include <boost/core/noncopyable.hpp>
#include <boost/thread/thread.hpp>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

#include "core/log/Log.h"
#include "core/thread/BlockingQueue.h"

namespace zntv::log {

// A sink whose `Log` hands a copy of each record to a writer thread, which calls
// `Write`. Idle (no writer; `Log` drops records) until `Start`; running until
// `Stop`. A subclass calls `Stop` in its own destructor, so that the writer
// never runs while the subclass is half destroyed.
class ThreadedSink : public Sink, private boost::noncopyable {
  public:
    ThreadedSink() = default;
    ~ThreadedSink() override;

    // Starts a writer on a new queue. A running sink keeps its writer.
    void Start() override;
    // Ends the writer after it wrote every record queued so far; later records
    // are dropped. Called from the writer thread it throws
    // boost::thread_resource_error and leaves the sink running.
    void Stop() override;
    // Waits until every record queued so far is written, then goes on with a new
    // writer; records given meanwhile wait for the new one.
    void Flush() override;
    void Log(const Entry& entry) override;

  protected:
    // Runs inside Flush once the old writer ended and before the new one starts,
    // so that it never races a writer.
    virtual void FlushOutput() {}

  private:
    using Queue = Corvanth::Util::BlockingQueue<Entry*>;

    void RunWriter(Queue* queue);
    void RefuseFromWriter() const;

    std::atomic<Queue*> queue_{nullptr};
    boost::thread writer_;
};

// Writes one line per record ("\n", never "\r\n") to a stream it does not own,
// flushing after each line; the line and its end go to the stream in one piece.
class StreamSink : public ThreadedSink {
  public:
    explicit StreamSink(std::ostream& stream);
    // Flushes (writing what is queued), then stops.
    ~StreamSink() override;

    void Write(const Entry& entry) override;

  protected:
    void FlushOutput() override;

  private:
    std::ostream* stream_;
};

// Owns a log file. Records go straight to the file on the logging thread.
class FileSink : public Sink {
  public:
    // Replace mode (`append` false) creates or empties the file; append mode
    // keeps what the file holds and writes at its end. New files get mode 0666
    // less the umask. A file that cannot be opened leaves a sink that drops
    // everything. The file is not passed on to programs this one starts.
    explicit FileSink(const std::string& path, bool append = false);
    ~FileSink() override;

    void Write(const Entry& entry) override;
    // Nothing waits: every line is in the file once it was taken.
    void Flush() override {}
    // Writes `line` (the text form and its line end) as it is.
    void LogLine(const Entry& entry, std::string_view line) override;
    // Batches `line` for the next write.
    uint64_t Accept(const Entry& entry, std::string_view line) override;
    // Returns once the line of `ticket` is in the file, writing the batch when
    // no other thread is writing it already.
    void Settle(uint64_t ticket) override;

    // True when the file opened (for callers that care; logging never does).
    bool IsOpen() const { return fd_ >= 0; }

  private:
    void WriteLine(std::string_view line);

    int fd_ = -1;
    // Lines accepted and not written yet, and the ticket of the last of them.
    std::mutex pendingMutex_;
    std::string pending_;
    uint64_t accepted_ = 0;
    // Held by the thread writing a batch; `batch_` is its buffer.
    std::mutex writeMutex_;
    std::string batch_;
    std::atomic<uint64_t> written_{0};
    // Counts finished writes; waiting threads wake on it.
    std::atomic<uint32_t> writes_{0};
};

// Prints each record with "%s\n" to standard error and flushes it.
class DebugSink : public Sink {
  public:
    void Write(const Entry& entry) override;

  private:
    std::ostringstream buffer_;
};

// Drops every record.
class NullSink : public Sink {
  public:
    void Write(const Entry&) override {}
};

}  // namespace zntv::log
