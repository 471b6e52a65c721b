// The application log: named sources, one record per statement, and a registry
// of sinks that every record reaches in registration order.
//
// A component owns one static `LogSource`; a statement is written with
// ZNTV_LOG(source, level) << parts...; and hands one `Entry` to every sink when
// it ends. Sinks registered with `AddSink` belong to the registry until
// `Shutdown` stops and deletes them; a sink taken back with `RemoveSink` belongs
// to the caller again. Statements with no sink registered (before logging is set
// up, or after `Shutdown`) are dropped, never buffered.
//
// Threads: any thread may log at any time, also during static initialisation and
// while another thread shuts the log down. A dispatch holds the registry's lock
// for the whole pass, so every sink sees records one at a time and in the same
// order, and a sink's `Write` runs on the logging thread under that lock: a sink
// must never log from inside `Write` or `Log`.
#pragma once

#include <cstdint>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace zntv::log {

// Levels; the letter of a level is "NDIWEF"[level].
inline constexpr int32_t kLevelNone = 0;
inline constexpr int32_t kLevelDebug = 1;
inline constexpr int32_t kLevelInfo = 2;
inline constexpr int32_t kLevelWarning = 3;
inline constexpr int32_t kLevelError = 4;
inline constexpr int32_t kLevelFatal = 5;

// The level configuration. It has no store: registering keeps nothing, no handle
// is given out and every lookup answers 1, so every source writes levels 1 to 5.
using LevelHandle = const void*;
constexpr void RegisterLevel(const char* key, int32_t level) {}
constexpr LevelHandle AcquireLevelHandle(const char* key) {
    return nullptr;
}
constexpr int32_t LookupLevel(const char* key) {
    return 1;
}
constexpr int32_t LookupLevelByHandle(LevelHandle handle) {
    return 1;
}

// One named source per component. The name is not copied: it must outlive the
// source (use a string literal). Sources can be `constinit`, so a statement in
// another unit's static initialiser never meets an unconstructed source.
class LogSource {
  public:
    constexpr LogSource(const char* name, int32_t defaultLevel, int32_t defaultContext)
        : name_(name), levelHandle_(nullptr), defaultContext_(defaultContext) {
        const std::vector<char> key = LevelKey(name);
        RegisterLevel(key.data(), defaultLevel);
        levelHandle_ = AcquireLevelHandle(key.data());
    }
    LogSource(const LogSource&) = delete;
    LogSource& operator=(const LogSource&) = delete;

    // The source's threshold: a statement is written when this is <= its level.
    constexpr int32_t GetLevel() const {
        if (levelHandle_)
            return LookupLevelByHandle(levelHandle_);
        return LookupLevel(LevelKey(name_).data());
    }
    constexpr const char* name() const { return name_; }
    constexpr int32_t defaultContext() const { return defaultContext_; }

  private:
    // "Log.Source." + name, terminated. Not a std::string: clang cannot build
    // one in a constant expression with libstdc++ 12, and sources must stay
    // constant-initialisable under both compilers.
    static constexpr std::vector<char> LevelKey(const char* name) {
        constexpr std::string_view kPrefix = "Log.Source.";
        const std::string_view tail = name ? name : "";
        std::vector<char> key;
        key.reserve(kPrefix.size() + tail.size() + 1);
        key.insert(key.end(), kPrefix.begin(), kPrefix.end());
        key.insert(key.end(), tail.begin(), tail.end());
        key.push_back('\0');
        return key;
    }

    const char* name_;
    LevelHandle levelHandle_;
    int32_t defaultContext_;
};

// The log library's own source; the application's controller logs under it.
extern constinit const LogSource MainSource;

// One record. A fresh Entry has empty texts and zero numbers, except `thread`,
// which holds the constructing thread's identifier text.
struct Entry {
    Entry();

    std::string source;
    std::string time;  // "2026-12-17 09:51:30.123456", UTC
    int32_t level = 0;
    std::string file;  // empty: no file-and-line part in the text form
    int32_t line = 0;
    std::string message;
    int32_t context = 0;
    std::string thread;  // "0x" and lower-case hex digits
};

// The library's lock. `LogMutex` is plain, not recursive.
class Mutex {
  public:
    virtual void Lock() = 0;
    virtual void Unlock() = 0;
    virtual ~Mutex() = default;
};

class LogMutex final : public Mutex {
  public:
    void Lock() override { mutex_.lock(); }
    void Unlock() override { mutex_.unlock(); }

  private:
    std::mutex mutex_;
};

// A destination of records.
class Sink {
  public:
    virtual ~Sink() = default;
    // Writes one record now, on the calling thread.
    virtual void Write(const Entry& entry) = 0;
    // Called by AddSink (without any lock held) before the sink is registered.
    virtual void Start() {}
    // Called before the sink is removed or deleted.
    virtual void Stop() {}
    // Pushes everything accepted so far to the destination.
    virtual void Flush() {}
    // Accepts one record from the dispatcher.
    virtual void Log(const Entry& entry) { Write(entry); }
};

// The calling thread's context value; nothing in this system changes it from 0.
struct ThreadState {
    int32_t context = 0;
};

// One statement in progress; lives on the caller's stack for one statement.
class LogStream {
  public:
    LogStream(const LogSource& source, int32_t level);
    LogStream(const LogSource& source, int32_t level, const char* file, int32_t line);
    ~LogStream();
    LogStream(const LogStream&) = delete;
    LogStream& operator=(const LogStream&) = delete;

    std::ostream& stream() { return stream_; }

  private:
    ThreadState* state_;  // null when logging was not enabled at construction
    Entry entry_;
    std::ostringstream stream_;
};

// Registration takes ownership of `sink`; a pointer already registered is
// started again but not appended twice.
void AddSink(Sink* sink);
// Stops `sink` and takes it out (the last sink moves into its place);
// ownership returns to the caller. Nothing happens for an unknown sink.
void RemoveSink(Sink* sink);
// Hands a record made elsewhere to every registered sink.
void DispatchEntry(const Entry& entry);

// Marks logging as set up; statements made from then on carry the thread's
// context value.
void EnableLogging();
// When enabled: clears the flag, stops and deletes every sink in registration
// order and drops the registry; the next statement finds an empty one. Does
// nothing when logging is not enabled.
void ShutdownSinks();
// ShutdownSinks, then frees the calling thread's time and identifier texts and
// its context value (other threads keep theirs until they end).
void Shutdown();

// The current UTC time as "YYYY-MM-DD hh:mm:ss.uuuuuu", held in a per-thread
// buffer that the calling thread's next call overwrites.
const char* GetTimestamp();
// The calling thread's identifier ("0x" + hex), held in a per-thread buffer.
const char* GetThreadIdText();

// Writes the text form of a record, without a line end:
// "L <time> [<source>] {<thread>} <message>[ (<file>:<line>)]".
std::ostream& FormatLogEntry(std::ostream& out, const Entry& entry);

namespace internal {
// Turns the statement's stream expression into void, so that the macro below is
// one expression that evaluates nothing when the level check fails.
struct Voidify {
    void operator&(std::ostream&) {}
};
}  // namespace internal

}  // namespace zntv::log

// A log statement: ZNTV_LOG(source, level) << "text " << value;
#define ZNTV_LOG(source, level)       \
    !((source).GetLevel() <= (level)) \
        ? (void)0                     \
        : ::zntv::log::internal::Voidify() & ::zntv::log::LogStream((source), (level)).stream()
