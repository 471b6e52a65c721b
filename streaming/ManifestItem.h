// The items of a content manifest, the line reader of its text and the
// time-of-day usage windows of its servers.
//
// A manifest is 8-bit text of "key=value" lines. Six tags ("file", "server",
// "serverpath", "timeslot", "transport", "parameter") open an item named by the
// value; the keys that follow fill it through its Parse until a key it does not
// know. Items are plain values held in the tables of the StreamingContext,
// which owns them; Write gives the text of the item again (the classes that are
// never written leave the buffer as it was).
//
// Times of day are core time (nanoseconds since 2000-01-01 00:00 UTC) on that
// one day: "8:30" is 8.5 hours after the epoch, "25:00" spills into 2000-01-02.
//
// Threads: the items and the free functions here take no lock. A server's
// `chosenCount` and `active` are relaxed atomics because the fetching threads
// change them while other threads read the tables; everything else is filled
// before those threads start and only read afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace Corvanth::Streaming::Manifests {

// A relaxed atomic that can be copied with the item that holds it.
template <typename T>
class RelaxedAtomic {
  public:
    RelaxedAtomic(T value = T()) : value_(value) {}
    RelaxedAtomic(const RelaxedAtomic& other) : value_(other.load()) {}
    RelaxedAtomic& operator=(const RelaxedAtomic& other) {
        store(other.load());
        return *this;
    }
    RelaxedAtomic& operator=(T value) {
        store(value);
        return *this;
    }
    operator T() const { return load(); }
    T load() const { return value_.load(std::memory_order_relaxed); }
    void store(T value) { value_.store(value, std::memory_order_relaxed); }
    T fetch_add(T delta) { return value_.fetch_add(delta, std::memory_order_relaxed); }

  private:
    std::atomic<T> value_;
};

class ManifestItem {
  public:
    ManifestItem() = default;
    explicit ManifestItem(std::string name) : itemName(std::move(name)) {}
    virtual ~ManifestItem() = default;
    ManifestItem(const ManifestItem&) = default;
    ManifestItem& operator=(const ManifestItem&) = default;

    // Stores the value of a key the item knows; false for any other key.
    virtual bool Parse(const char* key, const char* value);
    // Empties `buffer` and writes the item's lines into it, cut at size - 1
    // characters. Items that are never written leave the buffer untouched.
    virtual void Write(char* buffer, int size) const;

    std::string itemName;  // the value of the item's tag line
};

class TransportItem;

class FileItem : public ManifestItem {
  public:
    using ManifestItem::ManifestItem;
    bool Parse(const char* key, const char* value) override;
    void Write(char* buffer, int size) const override;
    int32_t GetFileVersion() const { return fileVersion; }
    void SetFileVersion(int32_t version) { fileVersion = version; }

    std::string name;  // the file name on the servers
    // A server-path item's name until the manifest is resolved, then that item's path.
    std::string path;
    // The server-path item name the file was read with. The writer puts it on the
    // "path" line, so that a written manifest reads back after `path` was resolved.
    std::string pathItemName;
    std::string localPath;   // the root joined with `itemName`, canonical; "" when that failed
    std::string remotePath;  // `path` + `name`, filled by the enumerations
    std::string transportItem;
    int64_t size = 0;
    const TransportItem* transport = nullptr;  // into the context's transport table
    int32_t flags = 0;
    bool active = true;
    int32_t fileVersion = 0;
    int32_t priority = -1;
    std::vector<std::string> validServers;
    std::vector<std::string> tags;
};

// A weight in percent that holds from `start` until the next window's start.
struct UsageWindow {
    int64_t start = 0;
    int32_t usage = 0;
    bool operator==(const UsageWindow&) const = default;
};

class ServerItem : public ManifestItem {
  public:
    using ManifestItem::ManifestItem;
    bool Parse(const char* key, const char* value) override;
    void Write(char* buffer, int size) const override;

    std::string location;  // URL prefix, "http://" or "file://"
    std::vector<std::string> timeslotIds;
    std::vector<UsageWindow> usageWindows{UsageWindow{0, 100}};  // ordered by start
    RelaxedAtomic<int32_t> chosenCount{0};
    int32_t canDeactivate = 0;
    int32_t maxRetry = 5;
    RelaxedAtomic<bool> active{true};
};

class ServerPathItem : public ManifestItem {
  public:
    using ManifestItem::ManifestItem;
    bool Parse(const char* key, const char* value) override;
    void Write(char* buffer, int size) const override;

    std::string path;
};

class TimeslotItem : public ManifestItem {
  public:
    using ManifestItem::ManifestItem;
    bool Parse(const char* key, const char* value) override;

    int64_t startTime = 0;
    int64_t endTime = 0;
    int32_t usage = 0;
};

class TransportItem : public ManifestItem {
  public:
    using ManifestItem::ManifestItem;
    bool Parse(const char* key, const char* value) override;
    void Write(char* buffer, int size) const override;

    int32_t md5Size = 0;    // data bytes per MD5 unit
    int32_t splitSize = 0;  // data bytes per split part
};

class ParameterItem : public ManifestItem {
  public:
    using ManifestItem::ManifestItem;
    bool Parse(const char* key, const char* value) override;

    std::string value;
};

// ---- Lexical ---------------------------------------------------------------------

// Reads the line at `text` in place (it writes NULs into it). A line ends at a
// run of CR and LF or at a NUL. False for null or empty text and for a
// non-blank line without "="; a blank line gives true with a null key.
// Otherwise the key is the text before the first "=" and the value the text
// after the last one, both trimmed. `consumed` counts the line and its CR/LF run.
bool GetItemTag(char* text, char** value, char** key, int* consumed);
// Cuts trailing TAB, LF, CR and SPACE (writing NULs) and answers the first
// character that is none of them; null stays null.
char* TrimWhitespace(char* text);
// "%d:%d" hours and minutes (a missing part is 0) as a time of day.
int64_t ParseTimeOfDay(const char* text);

// ---- Usage windows -----------------------------------------------------------------

// 0 for an inactive server; else the usage of the last window starting at or
// before `timeOfDay`, 0 when there is none.
int32_t GetServerUsage(const ServerItem& server, int64_t timeOfDay);
// Lays a time slot over the server's windows (a slot over midnight in two pieces).
void MergeTimeslot(ServerItem& server, const TimeslotItem& slot);
// Puts `window` in before the first window that starts at or after it, moving
// that one to `endTime`; into an empty list or at the end it also adds a
// window {endTime, 100} unless `endTime` is 0.
void InsertUsageWindow(ServerItem& server, UsageWindow window, int64_t endTime);

}  // namespace Corvanth::Streaming::Manifests
