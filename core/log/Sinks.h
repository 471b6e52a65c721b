// The sinks of the application log: a file, an output stream (through a writer
// thread), standard error, or nowhere.
//
// `FileSink` owns its file and writes every record synchronously on the logging
// thread: the line is in the file before the statement (or `Write`) returns,
// each line whole. From the dispatcher it takes the line the logging thread
// already made; the write happens after the registry's lock. A thread that
// finds no write running writes its own line; lines dispatched while a write
// runs are batched and go in one write, in the order they were dispatched, by
// one of their threads once that write ended.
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
    // Takes `line` for the next write: as the whole batch when no write runs,
    // else appended to the lines waiting for the next one.
    uint64_t Accept(const Entry& entry, std::string_view line) override;
    // Returns once the line of `ticket` is in the file, writing the batch when
    // it is this thread's turn.
    void Settle(uint64_t ticket) override;

    // True when the file opened (for callers that care; logging never does).
    bool IsOpen() const { return fd_ >= 0; }

  private:
    // Who writes next. Only `Accept` (serialised by the registry's lock) leaves
    // kIdle; only the writing thread leaves kWriting and kQueued; only a waiting
    // thread, under `pendingMutex_`, leaves kHandOff.
    enum WriteState : uint32_t {
        kIdle,     // every accepted line is in the file
        kWriting,  // a thread writes its batch; nothing waits in `pending_`
        kQueued,   // a thread writes its batch; `pending_` holds the next one
        kHandOff,  // nobody writes; `pending_` waits for a thread that needs it
    };
    // Marks a ticket whose thread writes its own line alone.
    static constexpr uint64_t kOwnLine = uint64_t{1} << 63;

    void WriteLine(std::string_view line);
    // Ends the write of a batch whose last ticket is `last`.
    void FinishBatch(uint64_t last, bool ownLineOnly);

    int fd_ = -1;
    std::atomic<uint32_t> state_{kIdle};
    uint64_t accepted_ = 0;  // the last ticket given; under the registry's lock
    // The line of a kOwnLine ticket: the dispatcher keeps it until Settle.
    std::string_view ownLine_;
    // Lines accepted while a write ran, and the ticket of the last of them.
    std::mutex pendingMutex_;
    std::string pending_;
    uint64_t pendingLast_ = 0;
    // The batch a thread took from `pending_`; only the writing thread uses it.
    std::string batch_;
    std::atomic<uint64_t> written_{0};
    // Counts finished writes of batches that others wait for.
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
