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
// while another thread shuts the log down. A statement builds its record and its
// text line in buffers that belong to the logging thread and are reused by its
// later statements, without any lock. A dispatch then holds the registry's lock
// for the whole pass, so every sink sees records one at a time and in the same
// order, and a sink's `Write` runs on the logging thread under that lock: a sink
// must never log from inside `Write`, `Log`, `LogLine`, `Accept` or `Settle`.
// A sink that accepts a line for later (`Accept` returns a ticket) is settled by
// the same thread right after the lock is released and before the statement
// ends; `RemoveSink` and `Shutdown` wait for every such settling to finish.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <ios>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/log/internal/MessageBuffer.h"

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
// LookupLevel of the key "Log.Source." + `name`. With no store there is nothing
// to look the key up in, so no statement pays for building it.
constexpr int32_t LookupSourceLevel(const char* name) {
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
        return LookupSourceLevel(name_);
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
    LogMutex();
    ~LogMutex() override;
    void Lock() override;
    void Unlock() override;

  private:
    pthread_mutex_t mutex_;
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
    // Accepts one record from the dispatcher together with its text form and a
    // line end ("\n"), which the logging thread made before it took the lock.
    // `line` lives until the call returns. The default ignores it and calls Log.
    virtual void LogLine(const Entry& entry, std::string_view line) { Log(entry); }
    // What the dispatcher calls under the registry's lock. A sink that returns 0
    // is done with the line; any other value is a ticket the same thread passes
    // to `Settle` once the lock is released, which returns when the line is
    // where it goes; `line` stays valid until then. The default hands the line
    // to `LogLine` and returns 0.
    virtual uint64_t Accept(const Entry& entry, std::string_view line) {
        LogLine(entry, line);
        return 0;
    }
    // Called without the registry's lock, never after the sink's `Stop`.
    virtual void Settle(uint64_t ticket) { (void)ticket; }
};

// The calling thread's context value; nothing in this system changes it from 0.
struct ThreadState {
    int32_t context = 0;
};

namespace internal {
struct LineBuffer;
}  // namespace internal

// The message of one statement, written with the ordinary stream-insertion
// operators; the text is exactly what a freshly made std::ostream would make of
// the same parts. Texts, characters, booleans and integers in the default
// format go straight into the buffer; everything else (floating point,
// pointers, manipulators, a type's own operator<< for std::ostream, and any
// part once the format was changed) goes through a std::ostream on the same
// buffer. Owned by the logging thread's buffers; only that thread uses it.
class MessageStream {
  public:
    MessageStream(const MessageStream&) = delete;
    MessageStream& operator=(const MessageStream&) = delete;

    template <typename T>
    MessageStream& operator<<(T&& part) {
        using V = std::remove_cvref_t<T>;
        using D = std::decay_t<T>;
        if constexpr (std::is_same_v<V, char> || std::is_same_v<V, signed char> ||
                      std::is_same_v<V, unsigned char>) {
            if (Plain()) {
                const char c = static_cast<char>(part);
                Append(&c, 1);
                return *this;
            }
        } else if constexpr (std::is_same_v<V, bool>) {
            if (Plain()) {
                Append(part ? "1" : "0", 1);
                return *this;
            }
        } else if constexpr (kPlainInteger<V>) {
            if (Plain() && plainNumbers_) {
                buffer_->AppendDecimal(part);
                return *this;
            }
        } else if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, std::string_view>) {
            if (Plain()) {
                Append(part.data(), part.size());
                return *this;
            }
        } else if constexpr (std::is_array_v<V> &&
                             std::is_same_v<std::remove_cv_t<std::remove_extent_t<V>>, char>) {
            if (Plain()) {
                Append(part, std::char_traits<char>::length(part));
                return *this;
            }
        } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
            // A null text is the stream's to refuse (it sets badbit).
            if (part && Plain()) {
                Append(part, std::char_traits<char>::length(part));
                return *this;
            }
        }
        formatted_ = true;
        stream_ << std::forward<T>(part);
        return *this;
    }
    MessageStream& operator<<(std::ostream& (*manipulator)(std::ostream&)) {
        formatted_ = true;
        manipulator(stream_);
        return *this;
    }
    MessageStream& operator<<(std::ios& (*manipulator)(std::ios&)) {
        formatted_ = true;
        manipulator(stream_);
        return *this;
    }
    MessageStream& operator<<(std::ios_base& (*manipulator)(std::ios_base&)) {
        formatted_ = true;
        manipulator(stream_);
        return *this;
    }

  private:
    friend struct internal::LineBuffer;
    friend class LogStream;

    // Integers that a stream writes as numbers (the character types it writes
    // as characters, or refuses).
    template <typename V>
    static constexpr bool kPlainInteger =
        std::is_integral_v<V> && !std::is_same_v<V, bool> && !std::is_same_v<V, char> &&
        !std::is_same_v<V, signed char> && !std::is_same_v<V, unsigned char> && !std::is_same_v<V, wchar_t> &&
        !std::is_same_v<V, char8_t> && !std::is_same_v<V, char16_t> && !std::is_same_v<V, char32_t>;
    static constexpr std::ios_base::fmtflags kDefaultFlags = std::ios_base::skipws | std::ios_base::dec;

    explicit MessageStream(internal::MessageBuffer* buffer);
    // Back to the state of a fresh stream, with an empty message.
    void Start();
    // True while a part would come out of the stream as it is: no error state,
    // no width, the default flags.
    bool Plain() const {
        return stream_.rdstate() == std::ios_base::goodbit && stream_.width() == 0 &&
               stream_.flags() == kDefaultFlags;
    }
    void Append(const char* text, size_t size) { buffer_->Append(text, size); }

    internal::MessageBuffer* buffer_;
    std::ostream stream_;
    bool plainNumbers_;  // the locale groups no digits, so to_chars writes what the stream would
    // A part went through `stream_` since the last Start, which may have changed
    // its format or state; until then it is as a fresh stream.
    bool formatted_ = true;
};

// One statement in progress; lives on the caller's stack for one statement. Its
// record, message stream and line are the calling thread's reusable buffers
// (a statement that logs from inside another one gets buffers of its own).
class LogStream {
  public:
    LogStream(const LogSource& source, int32_t level);
    LogStream(const LogSource& source, int32_t level, const char* file, int32_t line);
    ~LogStream();
    LogStream(const LogStream&) = delete;
    LogStream& operator=(const LogStream&) = delete;

    MessageStream& stream();

  private:
    ThreadState* state_;          // null when logging was not enabled at construction
    internal::LineBuffer* line_;  // owned for the statement's length
};

// Registration takes ownership of `sink`; a pointer already registered is
// started again but not appended twice.
void AddSink(Sink* sink);
// Stops `sink` and takes it out (the last sink moves into its place);
// ownership returns to the caller. Nothing happens for an unknown sink.
void RemoveSink(Sink* sink);
// Hands a record made elsewhere to every registered sink (its line is made on
// the calling thread, as for a statement).
void DispatchEntry(const Entry& entry);

// Marks logging as set up; statements made from then on carry the thread's
// context value.
void EnableLogging();
// When enabled: clears the flag, stops and deletes every sink in registration
// order and drops the registry; the next statement finds an empty one. Does
// nothing when logging is not enabled.
void ShutdownSinks();
// ShutdownSinks, then frees the calling thread's time and identifier texts, its
// line buffers and its context value (other threads keep theirs until they end).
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
    void operator&(MessageStream&) {}
};
}  // namespace internal

}  // namespace zntv::log

// A log statement: ZNTV_LOG(source, level) << "text " << value;
#define ZNTV_LOG(source, level)       \
    !((source).GetLevel() <= (level)) \
        ? (void)0                     \
        : ::zntv::log::internal::Voidify() & ::zntv::log::LogStream((source), (level)).stream()
