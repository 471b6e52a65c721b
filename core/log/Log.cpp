#include "core/log/Log.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <locale>
#include <sstream>
#include <streambuf>
#include <vector>

#include "core/base/Time.h"
#include "core/log/internal/LineText.h"
#include "core/log/internal/TimeText.h"

namespace zntv::log {

// Held for a moment per record by every logging thread: spinning a little
// before sleeping keeps a busy log from paying a wake-up for each hand-over.
LogMutex::LogMutex() {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mutex_, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

LogMutex::~LogMutex() {
    pthread_mutex_destroy(&mutex_);
}

void LogMutex::Lock() {
    pthread_mutex_lock(&mutex_);
}

void LogMutex::Unlock() {
    pthread_mutex_unlock(&mutex_);
}

constinit const LogSource MainSource("Main", kLevelNone, 0);

namespace internal {

// Collects a statement's message in storage that outlives the statement: the
// put area is the whole of `storage_`, which only grows, so a thread's later
// statements write into memory that is already there.
class MessageBuffer final : public std::streambuf {
  public:
    void Reset() {
        if (storage_.size() > kKeptCapacity)
            std::string(kInitialSize, '\0').swap(storage_);
        else if (storage_.empty())
            storage_.resize(kInitialSize);
        setp(storage_.data(), storage_.data() + storage_.size());
    }
    // The message so far, up to its first NUL.
    std::string_view Text() const {
        const size_t size = static_cast<size_t>(pptr() - pbase());
        const void* nul = std::memchr(pbase(), '\0', size);
        return {pbase(), nul ? static_cast<size_t>(static_cast<const char*>(nul) - pbase()) : size};
    }

    void Append(const char* text, size_t size) {
        if (static_cast<size_t>(epptr() - pptr()) < size)
            Grow(size);
        std::memcpy(pptr(), text, size);
        Advance(size);
    }

    // A message longer than this does not keep its storage for later statements.
    static constexpr size_t kKeptCapacity = 64 * 1024;

  protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::not_eof(c);
        Grow(1);
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
        return c;
    }
    std::streamsize xsputn(const char* text, std::streamsize count) override {
        Append(text, static_cast<size_t>(count));
        return count;
    }

  private:
    static constexpr size_t kInitialSize = 256;

    // Makes room for `more` characters after those written so far.
    void Grow(size_t more) {
        const size_t used = static_cast<size_t>(pptr() - pbase());
        storage_.resize(std::max(storage_.size() * 2, used + more));
        setp(storage_.data(), storage_.data() + storage_.size());
        Advance(used);
    }
    // pbump takes an int; a message may be longer.
    void Advance(size_t count) {
        for (; count > INT32_MAX; count -= INT32_MAX)
            pbump(INT32_MAX);
        pbump(static_cast<int>(count));
    }

    std::string storage_;
};

// A thread's buffers for one statement at a time: the record, the stream that
// collects its message and the finished line. The record's thread text is the
// owning thread's, filled once when the buffers are made.
struct LineBuffer {
    LineBuffer() : stream(&message) {}
    LineBuffer(const LineBuffer&) = delete;
    LineBuffer& operator=(const LineBuffer&) = delete;

    Entry entry;
    MessageBuffer message;
    MessageStream stream;
    std::string line;
    const char* sourceName = nullptr;  // whose name `entry.source` holds
    bool inUse = false;                // a statement of the thread has it
    bool kept = false;                 // the thread's slot holds it for later statements
};

}  // namespace internal

MessageStream::MessageStream(internal::MessageBuffer* buffer)
    : buffer_(buffer),
      stream_(buffer),
      plainNumbers_(std::use_facet<std::numpunct<char>>(stream_.getloc()).grouping().empty()) {}

void MessageStream::Start() {
    // The stream is reused: whatever format a previous statement set is undone,
    // so that every statement starts as a freshly made stream would.
    stream_.exceptions(std::ios_base::goodbit);
    stream_.clear();
    stream_.flags(kDefaultFlags);
    stream_.precision(6);
    stream_.width(0);
    stream_.fill(' ');
    buffer_->Reset();
}

void MessageStream::Append(const char* text, size_t size) {
    buffer_->Append(text, size);
}

namespace {

using internal::LineBuffer;

// The registry: the sinks in registration order. Its lock is `g_registryMutex`.
struct LogSinkList {
    std::vector<Sink*> sinks;
};

// Global state. All of it is constant-initialised and trivially destructible:
// sources in other units log during static initialisation, and other threads may
// still log while the process exits.
constinit std::atomic<bool> g_enabled{false};
constinit std::atomic<LogSinkList*> g_registry{nullptr};
// Guards only the creation of the registry.
constinit std::atomic<Mutex*> g_globalMutex{nullptr};
// The registry's lock: held for every change of the list and a whole dispatch.
// Both locks are made once and never freed. A statement that races Shutdown may
// already have picked a lock up; it takes the registry lock and then finds either
// the old registry intact or none at all, but never a freed lock or sink.
constinit std::atomic<Mutex*> g_registryMutex{nullptr};
constinit pthread_once_t g_mutexOnce = PTHREAD_ONCE_INIT;

// Per-thread slots, made once, freed with their values when a thread ends.
constinit pthread_once_t g_keysOnce = PTHREAD_ONCE_INIT;
constinit pthread_key_t g_stateKey;
constinit pthread_key_t g_timeKey;
constinit pthread_key_t g_threadIdKey;
// Holds the thread's LineBuffer while no statement of the thread uses it.
constinit pthread_key_t g_lineKey;

constexpr size_t kThreadIdCapacity = 64;

// A thread's time text and the second it was last converted from.
struct TimeBuffer {
    char text[internal::kTimeTextLength + 1] = {};
    internal::TimeTextCache cache;
};

void CreateMutexes() {
    g_globalMutex.store(new LogMutex, std::memory_order_release);
    g_registryMutex.store(new LogMutex, std::memory_order_release);
}

Mutex& GlobalMutex() {
    pthread_once(&g_mutexOnce, CreateMutexes);
    return *g_globalMutex.load(std::memory_order_acquire);
}

Mutex& RegistryMutex() {
    pthread_once(&g_mutexOnce, CreateMutexes);
    return *g_registryMutex.load(std::memory_order_acquire);
}

class Locked {
  public:
    explicit Locked(Mutex& mutex) : mutex_(mutex) { mutex_.Lock(); }
    ~Locked() { mutex_.Unlock(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

  private:
    Mutex& mutex_;
};

void EnsureRegistry() {
    // Checked before the lock: a registry that exists is only ever taken away
    // under the registry lock, and Dispatch looks again under that lock.
    if (g_registry.load(std::memory_order_acquire))
        return;
    Locked lock(GlobalMutex());
    if (!g_registry.load(std::memory_order_acquire))
        g_registry.store(new LogSinkList, std::memory_order_release);
}

void CreateKeys() {
    pthread_key_create(&g_stateKey, [](void* p) { delete static_cast<ThreadState*>(p); });
    pthread_key_create(&g_timeKey, [](void* p) { delete static_cast<TimeBuffer*>(p); });
    pthread_key_create(&g_threadIdKey, [](void* p) { delete[] static_cast<char*>(p); });
    pthread_key_create(&g_lineKey, [](void* p) { delete static_cast<LineBuffer*>(p); });
}

void* GetSlot(pthread_key_t& key) {
    pthread_once(&g_keysOnce, CreateKeys);
    return pthread_getspecific(key);
}

void SetSlot(pthread_key_t& key, void* value) {
    pthread_once(&g_keysOnce, CreateKeys);
    pthread_setspecific(key, value);
}

ThreadState* GetThreadState() {
    auto* state = static_cast<ThreadState*>(GetSlot(g_stateKey));
    if (!state) {
        state = new ThreadState;
        SetSlot(g_stateKey, state);
    }
    return state;
}

// The main thread's context value exists from static initialisation on.
[[maybe_unused]] const ThreadState* const g_mainThreadState = GetThreadState();

void FreeThreadSlots() {
    delete static_cast<ThreadState*>(GetSlot(g_stateKey));
    SetSlot(g_stateKey, nullptr);
    delete static_cast<TimeBuffer*>(GetSlot(g_timeKey));
    SetSlot(g_timeKey, nullptr);
    delete[] static_cast<char*>(GetSlot(g_threadIdKey));
    SetSlot(g_threadIdKey, nullptr);
    if (auto* buffer = static_cast<LineBuffer*>(GetSlot(g_lineKey))) {
        // A statement still open on this thread (Shutdown called from one of its
        // parts) frees its buffers itself when it ends.
        if (buffer->inUse)
            buffer->kept = false;
        else
            delete buffer;
        SetSlot(g_lineKey, nullptr);
    }
}

// The thread's buffers for one statement. A statement made while another one
// of the thread is still open (from one of its parts) gets buffers of its own.
LineBuffer* TakeLineBuffer() {
    auto* buffer = static_cast<LineBuffer*>(GetSlot(g_lineKey));
    if (!buffer) {
        buffer = new LineBuffer;
        buffer->kept = true;
        SetSlot(g_lineKey, buffer);
    } else if (buffer->inUse) {
        buffer = new LineBuffer;
    }
    buffer->inUse = true;
    return buffer;
}

void ReturnLineBuffer(LineBuffer* buffer) {
    if (!buffer->kept) {
        delete buffer;
        return;
    }
    buffer->inUse = false;
    if (buffer->line.capacity() > internal::MessageBuffer::kKeptCapacity) {
        std::string().swap(buffer->line);
        std::string().swap(buffer->entry.message);
    }
}

// The text form and line end of `entry`, into `line`.
void MakeLine(const Entry& entry, std::string& line) {
    line.clear();
    internal::AppendTextForm(line, entry);
    line += '\n';
}

// Dispatches whose sinks took a line for later and are not settled yet. Taken
// up under the registry's lock; RemoveSink and ShutdownSinks, which hold it,
// wait for none to be left before a sink stops.
constinit std::atomic<uint32_t> g_settling{0};

void WaitForSettling() {
    for (uint32_t count = g_settling.load(std::memory_order_acquire); count != 0;
         count = g_settling.load(std::memory_order_acquire))
        g_settling.wait(count, std::memory_order_acquire);
}

// Only the hand-over to the sinks happens under the lock; the line was made
// before it, and a sink that writes lines in batches writes after it.
void Dispatch(const Entry& entry, std::string_view line) {
    struct Deferred {
        Sink* sink;
        uint64_t ticket;
    };
    constexpr size_t kDeferredCapacity = 4;
    Deferred deferred[kDeferredCapacity];
    size_t deferredCount = 0;
    EnsureRegistry();
    {
        Locked lock(RegistryMutex());
        // Null when Shutdown ran since EnsureRegistry: the record is dropped.
        LogSinkList* registry = g_registry.load(std::memory_order_acquire);
        if (!registry)
            return;
        for (Sink* sink : registry->sinks) {
            const uint64_t ticket = sink->Accept(entry, line);
            if (ticket == 0)
                continue;
            if (deferredCount < kDeferredCapacity)
                deferred[deferredCount++] = {sink, ticket};
            else
                sink->Settle(ticket);  // rare: settled under the lock, in order
        }
        if (deferredCount == 0)
            return;
        g_settling.fetch_add(1, std::memory_order_relaxed);
    }
    for (size_t i = 0; i < deferredCount; ++i)
        deferred[i].sink->Settle(deferred[i].ticket);
    if (g_settling.fetch_sub(1, std::memory_order_acq_rel) == 1)
        g_settling.notify_all();
}

}  // namespace

Entry::Entry() : thread(GetThreadIdText()) {}

LogStream::LogStream(const LogSource& source, int32_t level) : state_(nullptr), line_(TakeLineBuffer()) {
    Entry& entry = line_->entry;
    // Names are string literals: the same pointer is the same text.
    if (line_->sourceName != source.name() || !line_->sourceName) {
        entry.source.assign(source.name() ? source.name() : "");
        line_->sourceName = source.name();
    }
    entry.time.resize(internal::kTimeTextLength);
    std::memcpy(entry.time.data(), GetTimestamp(), internal::kTimeTextLength);
    entry.level = level;
    entry.file.clear();
    entry.line = 0;
    entry.message.clear();
    entry.context = source.defaultContext();
    if (g_enabled.load(std::memory_order_acquire)) {
        state_ = GetThreadState();
        entry.context = state_->context;
    }
    line_->stream.Start();
}

LogStream::LogStream(const LogSource& source, int32_t level, const char* file, int32_t line)
    : LogStream(source, level) {
    line_->entry.file.assign(file ? file : "");
    line_->entry.line = line;
}

LogStream::~LogStream() {
    Entry& entry = line_->entry;
    entry.message.assign(line_->message.Text());
    MakeLine(entry, line_->line);
    Dispatch(entry, line_->line);
    if (state_) {
        // Looked up again: a Shutdown on this thread may have freed the old one.
        if (auto* state = static_cast<ThreadState*>(GetSlot(g_stateKey)))
            state->context = entry.context;
    }
    ReturnLineBuffer(line_);
}

MessageStream& LogStream::stream() {
    return line_->stream;
}

void AddSink(Sink* sink) {
    if (!sink)
        return;
    EnsureRegistry();
    sink->Start();
    for (;;) {
        {
            Locked lock(RegistryMutex());
            if (LogSinkList* registry = g_registry.load(std::memory_order_acquire)) {
                auto& sinks = registry->sinks;
                if (std::find(sinks.begin(), sinks.end(), sink) == sinks.end())
                    sinks.push_back(sink);
                return;
            }
        }
        // A Shutdown dropped the registry in between: register with the new one.
        EnsureRegistry();
    }
}

void RemoveSink(Sink* sink) {
    Locked lock(RegistryMutex());
    LogSinkList* registry = g_registry.load(std::memory_order_acquire);
    if (!registry)
        return;
    auto& sinks = registry->sinks;
    auto it = std::find(sinks.begin(), sinks.end(), sink);
    if (it == sinks.end())
        return;
    WaitForSettling();
    sink->Stop();
    *it = sinks.back();
    sinks.pop_back();
}

void DispatchEntry(const Entry& entry) {
    std::string line;
    MakeLine(entry, line);
    Dispatch(entry, line);
}

void EnableLogging() {
    g_enabled.store(true, std::memory_order_release);
}

void ShutdownSinks() {
    if (!g_enabled.exchange(false, std::memory_order_acq_rel))
        return;
    if (!g_registry.load(std::memory_order_acquire))
        return;
    Locked lock(RegistryMutex());
    LogSinkList* registry = g_registry.exchange(nullptr, std::memory_order_acq_rel);
    if (!registry)
        return;
    WaitForSettling();
    for (Sink* sink : registry->sinks) {
        sink->Stop();
        delete sink;
    }
    registry->sinks.clear();
    delete registry;
}

void Shutdown() {
    ShutdownSinks();
    FreeThreadSlots();
}

const char* GetTimestamp() {
    auto* buffer = static_cast<TimeBuffer*>(GetSlot(g_timeKey));
    if (!buffer) {
        buffer = new TimeBuffer;
        SetSlot(g_timeKey, buffer);
    }
    internal::FormatTimeText(Corvanth::Time::Now(), buffer->cache, buffer->text);
    return buffer->text;
}

const char* GetThreadIdText() {
    auto* buffer = static_cast<char*>(GetSlot(g_threadIdKey));
    if (!buffer) {
        // A thread's handle never changes, so the text is made once per buffer.
        std::ostringstream text;
        text << reinterpret_cast<const void*>(pthread_self());
        const std::string id = text.str().substr(0, kThreadIdCapacity);
        buffer = new char[kThreadIdCapacity + 1];
        std::memcpy(buffer, id.c_str(), id.size() + 1);
        SetSlot(g_threadIdKey, buffer);
    }
    return buffer;
}

std::ostream& FormatLogEntry(std::ostream& out, const Entry& entry) {
    // Built whole and written at once: one pass through the stream's machinery
    // instead of one per part.
    std::string text;
    internal::AppendTextForm(text, entry);
    return out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace zntv::log
