#include "core/log/Sinks.h"

#include <boost/thread/exceptions.hpp>
#include <cstdio>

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
    FormatLogEntry(*stream_, entry) << '\n';
    stream_->flush();
}

void StreamSink::FlushOutput() {
    stream_->flush();
}

FileSink::FileSink(const std::string& path, bool append) {
    if (append)
        file_.open(path, std::ios::in | std::ios::out | std::ios::ate);
    else
        file_.open(path, std::ios::out | std::ios::trunc);
    if (!file_.is_open()) {
        try {
            file_.clear();
            // In append mode the second try still keeps the file's content: a file
            // that may be written but not read must not be emptied.
            file_.open(path, append ? std::ios::out | std::ios::app : std::ios::out | std::ios::trunc);
        } catch (...) {
        }
    }
    if (file_.is_open())
        inner_ = std::make_unique<StreamSink>(file_);
    else
        inner_ = std::make_unique<NullSink>();
}

FileSink::~FileSink() {
    inner_->Flush();
    inner_.reset();
    file_.close();
}

void FileSink::Write(const Entry& entry) {
    inner_->Write(entry);
}

void FileSink::Flush() {
    inner_->Flush();
}

void DebugSink::Write(const Entry& entry) {
    FormatLogEntry(buffer_, entry);
    std::fprintf(stderr, "%s\n", buffer_.str().c_str());
    std::fflush(stderr);
    buffer_.str("");
    buffer_.clear();
}

}  // namespace zntv::log
