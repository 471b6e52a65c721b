#include "core/log/Log.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "core/base/Time.h"
#include "core/log/internal/TimeText.h"

namespace zntv::log {

constinit const LogSource MainSource("Main", kLevelNone, 0);

namespace {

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

constexpr size_t kThreadIdCapacity = 64;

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
    Locked lock(GlobalMutex());
    if (!g_registry.load(std::memory_order_acquire))
        g_registry.store(new LogSinkList, std::memory_order_release);
}

void CreateKeys() {
    pthread_key_create(&g_stateKey, [](void* p) { delete static_cast<ThreadState*>(p); });
    pthread_key_create(&g_timeKey, [](void* p) { delete[] static_cast<char*>(p); });
    pthread_key_create(&g_threadIdKey, [](void* p) { delete[] static_cast<char*>(p); });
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
    delete[] static_cast<char*>(GetSlot(g_timeKey));
    SetSlot(g_timeKey, nullptr);
    delete[] static_cast<char*>(GetSlot(g_threadIdKey));
    SetSlot(g_threadIdKey, nullptr);
}

void Dispatch(const Entry& entry) {
    EnsureRegistry();
    Locked lock(RegistryMutex());
    // Null when Shutdown ran since EnsureRegistry: the record is dropped.
    if (LogSinkList* registry = g_registry.load(std::memory_order_acquire)) {
        for (Sink* sink : registry->sinks)
            sink->Log(entry);
    }
}

}  // namespace

Entry::Entry() : thread(GetThreadIdText()) {}

LogStream::LogStream(const LogSource& source, int32_t level) : state_(nullptr) {
    entry_.source = source.name() ? source.name() : "";
    entry_.time = GetTimestamp();
    entry_.level = level;
    entry_.context = source.defaultContext();
    if (g_enabled.load(std::memory_order_acquire)) {
        state_ = GetThreadState();
        entry_.context = state_->context;
    }
}

LogStream::LogStream(const LogSource& source, int32_t level, const char* file, int32_t line)
    : LogStream(source, level) {
    entry_.file = file ? file : "";
    entry_.line = line;
}

LogStream::~LogStream() {
    const std::string text = stream_.str();
    entry_.message.assign(text.c_str());  // up to the first NUL
    Dispatch(entry_);
    if (state_) {
        // Looked up again: a Shutdown on this thread may have freed the old one.
        if (auto* state = static_cast<ThreadState*>(GetSlot(g_stateKey)))
            state->context = entry_.context;
    }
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
    sink->Stop();
    *it = sinks.back();
    sinks.pop_back();
}

void DispatchEntry(const Entry& entry) {
    Dispatch(entry);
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
    auto* buffer = static_cast<char*>(GetSlot(g_timeKey));
    if (!buffer) {
        buffer = new char[internal::kTimeTextLength + 1];
        SetSlot(g_timeKey, buffer);
    }
    char text[internal::kTimeTextLength + 1];
    internal::FormatTimeText(Corvanth::Time::Now(), text);
    std::memcpy(buffer, text, sizeof text);
    return buffer;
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
    static constexpr char kLetters[] = "NDIWEF";
    // A level outside the table has no letter; '?' keeps the line readable
    // instead of reading past the table.
    const char letter = entry.level >= 0 && entry.level <= kLevelFatal ? kLetters[entry.level] : '?';
    // Built whole and written at once: one pass through the stream's machinery
    // instead of one per part.
    std::string text;
    text.reserve(48 + entry.time.size() + entry.source.size() + entry.thread.size() + entry.message.size() +
                 entry.file.size());
    text += letter;
    text += ' ';
    text += entry.time;
    text += " [";
    text += entry.source;
    text += "] {";
    text += entry.thread;
    text += "} ";
    text += entry.message;
    if (!entry.file.empty()) {
        text += " (";
        text += entry.file;
        text += ':';
        text += std::to_string(entry.line);
        text += ')';
    }
    return out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace zntv::log
