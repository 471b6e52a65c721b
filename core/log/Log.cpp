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

void MessageBuffer::Reset() {
    if (storage_.size() > kKeptCapacity)
        std::string(kInitialSize, '\0').swap(storage_);
    else if (storage_.empty())
        storage_.resize(kInitialSize);
    setp(storage_.data(), storage_.data() + storage_.size());
}

MessageBuffer::int_type MessageBuffer::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof()))
        return traits_type::not_eof(c);
    Grow(1);
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
}

void MessageBuffer::Grow(size_t more) {
    const size_t used = static_cast<size_t>(pptr() - pbase());
    storage_.resize(std::max(storage_.size() * 2, used + more));
    setp(storage_.data(), storage_.data() + storage_.size());
    Advance(used);
}

void MessageBuffer::Advance(size_t count) {
    for (; count > INT32_MAX; count -= INT32_MAX)
        pbump(INT32_MAX);
    pbump(static_cast<int>(count));
}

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
    std::string line;                  // grows only: see PutLine
    TimeTextCache timeCache;           // the second `entry.time` was last made for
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
    if (formatted_) {
        stream_.exceptions(std::ios_base::goodbit);
        stream_.clear();
        stream_.flags(kDefaultFlags);
        stream_.precision(6);
        stream_.width(0);
        stream_.fill(' ');
        formatted_ = false;
    }
    buffer_->Reset();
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
// A slot's value is also kept in a thread-local copy that statements read: the
// key is there for its destructor at thread exit.
enum Slot : unsigned { kStateSlot, kTimeSlot, kThreadIdSlot, kLineSlot, kSlotCount };
constinit pthread_once_t g_keysOnce = PTHREAD_ONCE_INIT;
constinit pthread_key_t g_keys[kSlotCount];
constinit thread_local void* t_slots[kSlotCount] = {};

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

// Runs on the ending thread, which may still log from a later destructor: the
// copy must not keep the freed value.
template <Slot slot, typename T>
void FreeSlotAtExit(void* value) {
    t_slots[slot] = nullptr;
    if constexpr (std::is_array_v<T>)
        delete[] static_cast<std::remove_extent_t<T>*>(value);
    else
        delete static_cast<T*>(value);
}

void CreateKeys() {
    pthread_key_create(&g_keys[kStateSlot], FreeSlotAtExit<kStateSlot, ThreadState>);
    pthread_key_create(&g_keys[kTimeSlot], FreeSlotAtExit<kTimeSlot, TimeBuffer>);
    pthread_key_create(&g_keys[kThreadIdSlot], FreeSlotAtExit<kThreadIdSlot, char[]>);
    pthread_key_create(&g_keys[kLineSlot], FreeSlotAtExit<kLineSlot, LineBuffer>);
}

void* GetSlot(Slot slot) {
    return t_slots[slot];
}

void SetSlot(Slot slot, void* value) {
    pthread_once(&g_keysOnce, CreateKeys);
    pthread_setspecific(g_keys[slot], value);
    t_slots[slot] = value;
}

ThreadState* GetThreadState() {
    auto* state = static_cast<ThreadState*>(GetSlot(kStateSlot));
    if (!state) {
        state = new ThreadState;
        SetSlot(kStateSlot, state);
    }
    return state;
}

// The main thread's context value exists from static initialisation on.
[[maybe_unused]] const ThreadState* const g_mainThreadState = GetThreadState();

void FreeThreadSlots() {
    delete static_cast<ThreadState*>(GetSlot(kStateSlot));
    SetSlot(kStateSlot, nullptr);
    delete static_cast<TimeBuffer*>(GetSlot(kTimeSlot));
    SetSlot(kTimeSlot, nullptr);
    delete[] static_cast<char*>(GetSlot(kThreadIdSlot));
    SetSlot(kThreadIdSlot, nullptr);
    if (auto* buffer = static_cast<LineBuffer*>(GetSlot(kLineSlot))) {
        // A statement still open on this thread (Shutdown called from one of its
        // parts) frees its buffers itself when it ends.
        if (buffer->inUse)
            buffer->kept = false;
        else
            delete buffer;
        SetSlot(kLineSlot, nullptr);
    }
}

// The thread's buffers for one statement. A statement made while another one
// of the thread is still open (from one of its parts) gets buffers of its own.
LineBuffer* TakeLineBuffer() {
    auto* buffer = static_cast<LineBuffer*>(GetSlot(kLineSlot));
    if (!buffer) {
        buffer = new LineBuffer;
        buffer->kept = true;
        SetSlot(kLineSlot, buffer);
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
    internal::PutTimeText(Corvanth::Time::Now(), line_->timeCache, entry.time.data());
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
    // Cleared and appended rather than assigned: the text never overlaps the
    // message, so the copy needs none of assign's care for that.
    entry.message.clear();
    entry.message.append(line_->message.Text());
    Dispatch(entry, internal::PutLine(line_->line, entry));
    if (state_) {
        // Looked up again: a Shutdown on this thread may have freed the old one.
        if (auto* state = static_cast<ThreadState*>(GetSlot(kStateSlot)))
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
    auto* buffer = static_cast<TimeBuffer*>(GetSlot(kTimeSlot));
    if (!buffer) {
        buffer = new TimeBuffer;
        SetSlot(kTimeSlot, buffer);
    }
    internal::FormatTimeText(Corvanth::Time::Now(), buffer->cache, buffer->text);
    return buffer->text;
}

const char* GetThreadIdText() {
    auto* buffer = static_cast<char*>(GetSlot(kThreadIdSlot));
    if (!buffer) {
        // A thread's handle never changes, so the text is made once per buffer.
        std::ostringstream text;
        text << reinterpret_cast<const void*>(pthread_self());
        const std::string id = text.str().substr(0, kThreadIdCapacity);
        buffer = new char[kThreadIdCapacity + 1];
        std::memcpy(buffer, id.c_str(), id.size() + 1);
        SetSlot(kThreadIdSlot, buffer);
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
