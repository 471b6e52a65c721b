// The streaming transport: one byte range of a streamed file, fetched into the
// caller's buffer, either from a "file://" folder or from the HTTP download
// servers.
//
// On the servers a file with a transport item (unit size M, split size S, S a
// multiple of M) is kept as its data cut into units of M bytes, each followed by
// the 32 hex digits of its MD5, and that stream cut into objects of
// S + (S / M) x 32 bytes named "<remotePath>.<k>". Data byte x lies at stream
// offset x + (x / M) x 32. A file without a transport item is one object of
// plain data named by its remote path. The fetch asks for exactly the units that
// cover the range, part by part, checks every unit and strips its trailer, and
// copies each part's bytes to their own place in the destination; nothing is
// ever written outside the `length` bytes at `destination`. This is the one
// place where downloaded bytes are judged before they reach a partial file.
//
// A range answer is taken only as 206, or as 200 for a range that starts at
// byte 0 of its object (a server that ignores Range sends the object from its
// start, which is the range only there).
//
// Failures are posted on the calling thread (Corvanth::Debug::PostError,
// severity 21, the download's result as the code) as "<state text> - <url>
// (<HTTP status>)"; a "file://" read, disabled downloads and an unknown scheme
// fail without a message. The transport cookie's value never appears in a
// message.
//
// Threads: any thread may fetch, several at once; each fetch has its own
// callback and uses its own thread's response buffer (kept in the core's
// thread-local storage and freed when the thread ends). The download slots run
// on the core's download thread (always through a server list); the fetching
// thread reads the callback only after the download signalled its end.
// TransportSettings may be changed from any thread while fetches read it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/net/ServerList.h"
#include "streaming/ManifestItem.h"

namespace Corvanth::Streaming::Transport {

inline constexpr int kTrailerSize = 32;  // hex digits of one unit's MD5
inline constexpr int32_t kDefaultTimeoutMs = 10000;
inline constexpr uint32_t kRetryPauseMs = 10;  // after a download that failed or did not start
inline constexpr int32_t kFetchFailureSeverity = 21;

// The process-wide transport settings, made on first use with their defaults.
class TransportSettings {
  public:
    static TransportSettings& Get();

    // The inactivity limit of every part's download (never a limit on the whole
    // transfer).
    void SetTimeout(int32_t milliseconds) { timeoutMs_.store(milliseconds, std::memory_order_relaxed); }
    // True: the server-list download waits for the end itself (and a direct
    // download runs on the fetching thread). Read once per fetch.
    void SetSynchronous(bool value) { synchronous_.store(value, std::memory_order_relaxed); }
    // The Cookie of every transport download while both are non-empty; a null
    // leaves that text as it is.
    void SetCookie(const char* name, const char* value);

    int32_t TimeoutMs() const { return timeoutMs_.load(std::memory_order_relaxed); }
    bool Synchronous() const { return synchronous_.load(std::memory_order_relaxed); }
    struct CookiePair {
        std::string name;
        std::string value;
    };
    CookiePair Cookie() const;

  private:
    std::atomic<int32_t> timeoutMs_{kDefaultTimeoutMs};
    std::atomic<bool> synchronous_{false};
    mutable std::mutex cookieMutex_;
    std::string cookieName_;
    std::string cookieValue_;
};

// One fetch, as the storage side's HTTP source makes it.
struct TransportRequest {
    const Manifests::TransportItem* transport = nullptr;  // null: plain data in one object
    std::string url;  // the chosen server's location and the remote path: picks the scheme, named in messages
    std::string remotePath;   // the name asked of the servers
    int32_t maxAttempts = 0;  // attempts per part; below 1 nothing is asked
    // The download servers. The request's maker holds one reference for it and
    // releases it after the fetch.
    URL::ServerList* servers = nullptr;
};

// One object to ask for, and where its bytes go.
struct SplitPart {
    std::string name;
    int64_t start = 0;  // first and last byte asked of the object
    int64_t end = 0;
    int32_t length = 0;      // the range's data bytes that this part yields
    int32_t skip = 0;        // data bytes of the stripped part before them (first part only)
    int32_t copyOffset = 0;  // where they go in the destination
};

// The fetch of `length` bytes at `offset` of a file of `fileSize` bytes into
// `destination`: false at once while streaming downloads are disabled; otherwise
// "file://" (any case) reads the local file, "http://" the servers, and any
// other scheme (or an empty URL) is false.
bool FetchRange(const TransportRequest& request, void* destination, int64_t fileSize, int64_t offset,
                int32_t length);
// Reads the path after "file://" at the offset: true only for the whole length.
bool FetchFromFile(const TransportRequest& request, void* destination, int64_t fileSize, int64_t offset,
                   int32_t length);
// The split parts of the range, each asked up to `maxAttempts` times over the
// server list. A range that is empty, negative or passes the file's end, a unit
// size of 0 or below, a split size of 0 or below or one that is not a multiple
// of the unit size makes no request and fails as "Unknown error".
bool FetchFromHttp(const TransportRequest& request, void* destination, int64_t fileSize, int64_t offset,
                   int32_t length);

// The parts of the stream range [streamStart, streamEnd] (both inclusive, from
// the start of the first unit of the range to the end of the last one's
// trailer), where the range's data begins `skip` bytes into its first unit and
// is `length` bytes long. Part k from first to last gets start = streamStart mod
// P for the first and 0 otherwise, end = streamEnd mod P for the last and P - 1
// otherwise. No parts for sizes the fetch refuses.
void BuildSplitParts(const std::string& remotePath, int64_t streamStart, int64_t streamEnd, int32_t skip,
                     int32_t splitSize, int32_t unitSize, int32_t length, std::vector<SplitPart>* parts);

// The unit arithmetic of the fetch: `offset` (a data offset) becomes the stream
// offset of the start of its unit, `end` (the range's last data byte) the stream
// offset of the last byte of its unit's trailer, that unit's data cut at the
// file's last byte. Answers the offset's distance into its unit. The unit size
// must be above 0.
int32_t AlignRangeToUnits(int64_t* offset, int64_t* end, int32_t unitSize, int64_t fileSize);

// Checks each unit of `buffer` (M data bytes, or fewer for a short last unit,
// then 32 hex digits of either case) against its trailer and moves the data to
// the front. False for an empty buffer, a mismatch, or a remainder of 32 bytes
// or fewer. The buffer keeps its length; `dataLength` (when given) receives the
// data bytes now at its front.
bool VerifyAndStripTrailers(std::string& buffer, int32_t unitSize, int64_t* dataLength = nullptr);

}  // namespace Corvanth::Streaming::Transport
