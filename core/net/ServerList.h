// Downloads spread over ranked, equivalent servers, with fail-over.
//
// A ServerList holds servers (base URLs) with running statistics (latency,
// throughput, failures, time-outs) and orders them by a randomised score before
// every download. DownloadFromServers wraps the caller's DownloadCallback in one
// MultiServerCallback per attempted server; it moves on to the next server only
// when the current one does not answer within the wait, and never retries a
// server that answered. RemoteFile turns a URL (optionally with alternative host
// names) into such a list and the path to request from each server.
//
// Ownership: a ServerList is counted (RefCounted); its creator, every running
// download over it and every wrapper of it hold a reference. The list mutex
// guards entries, statistics and order; all members may be called from any
// thread (FindServer and Servers() with the mutex held). A wrapper that the loop
// has detached never calls the caller's callback again.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/net/DownloadCallback.h"
#include "core/thread/Event.h"
#include "core/thread/Lock.h"
#include "core/thread/RefCounted.h"

namespace Corvanth::URL {

// The mean of the most recent samples.
struct RunningAverage {
    static constexpr int capacity = 20;
    int count = 0;  // samples ever added
    double samples[capacity] = {};
    double average = 0.0;

    void Add(double sample);
};

struct ServerEntry {
    std::string name;           // a base URL, the identity of the entry
    RunningAverage latency;     // nanoseconds from the start of an attempt to its 2xx response
    RunningAverage throughput;  // bytes per second of completed attempts
    double failures = 0.0;
    double attempts = 0.0;
    double timeouts = 0.0;
    double maxLatency = 0.0;
    double maxThroughput = 0.0;
    int weight = 100;        // redrawn at every sort
    std::string hostHeader;  // "Host" for requests to this server; "" sends the URL's own
};

// The score of one server: higher is better. `best` is the list's best
// throughput, `waitMs` its per-server wait.
double ServerScore(const ServerEntry& entry, double best, double waitMs);

class ServerList : public ::Corvanth::Lock::RefCounted {
  public:
    using Iterator = std::vector<ServerEntry>::iterator;

    ServerList();  // empty, reference count 0

    // Appends a server unless one of exactly that name exists.
    void Add(const char* name);
    // The entry of exactly that name, or end(). The caller holds the mutex.
    Iterator FindServer(const char* name);
    Iterator End() { return servers_.end(); }
    // Redraws the weights and orders by weight x score, greater first. Returns at
    // once, changing nothing, when the mutex is busy.
    void Sort();
    void Clear();
    // The position in `url` just after the first entry's name found in it, or `url`.
    const char* StripServerPrefix(const char* url);

    void Lock() { mutex_.Lock(); }
    void Unlock() { mutex_.Unlock(); }
    // The entries in their current order. The caller holds the mutex.
    std::vector<ServerEntry>& Servers() { return servers_; }

    void RaiseBestThroughput(double value);
    void SetWaitMs(double value);
    double BestThroughput();
    double WaitMs();

  private:
    std::vector<ServerEntry> servers_;
    ::Corvanth::Lock::RMutex mutex_;
    double bestThroughput_ = 0.0;
    double waitMs_ = 1000.0;
};

// One attempt of a download over a list: forwards to the caller's callback while
// attached, and keeps its server's statistics. Deleted when both its references
// (the loop's and the request's) are released.
class MultiServerCallback : public DownloadCallback {
  public:
    MultiServerCallback(DownloadCallback* wrapped, const std::string& serverName,
                        const std::string& hostHeader, ServerList* list);

    // Waits at most `timeoutMs` for this attempt to answer. True when the time ran
    // out (counted as a time-out of its server).
    bool WaitForCompletion(unsigned timeoutMs);
    // Detaches the wrapper unless it has already forwarded part of an answer (then
    // the caller is already hearing from this server). True when detached.
    bool DetachUnlessAnswered();
    bool IsAttached();
    // Drops one reference; the last one deletes the wrapper.
    void Release();

    const char* IfModifiedSince() override;
    bool WantsBody() override;
    void OnLastModified(const char* value) override;
    void OnContentLength(int64_t length) override;
    void OnResponseOk() override;
    void OnStatusCode(int status) override;
    unsigned TimeoutMs() override;
    DownloadRange Range() override;
    const char* Authorization() override;
    std::map<std::string, std::string>* Headers() override;
    bool IsCancelled() override;
    bool IsSynchronous() override { return false; }  // attempts run on the download thread
    void WaitForCompletion() override;
    const char* PostData() override;
    const char* ContentType() override;
    const char* Method() override;
    bool ReservedFlag() override;
    const char* UserAgent() override { return hasUserAgent_ ? userAgent_.c_str() : nullptr; }
    DownloadCookie Cookie() override;
    bool DisableCookies() override;
    bool OnData(const char* data, int length) override;
    void OnComplete(int result) override;

  private:
    ~MultiServerCallback() override;

    DownloadCallback* wrapped_;
    ::Corvanth::Lock::Event event_;
    bool active_ = true;
    bool answered_ = false;  // a response slot was forwarded
    std::atomic<int32_t> references_{2};
    std::string serverName_;
    std::string hostHeader_;
    std::string userAgent_;
    bool hasUserAgent_ = false;
    ServerList* list_;
    uint64_t startTime_;
    int64_t bytesReceived_ = 0;
    std::map<std::string, std::string> headers_;
    // Held across "attached? then forward" and across the detach.
    std::recursive_mutex forward_;
};

// One download of `path` from the servers of `list` (see the header comment).
// An absolute "http://" or "https://" path (any case), a null or an empty list
// download `path` directly. `tried` (may be null) receives every attempted
// server's name; the walk starts at the first server not in it. True when the
// last attempt was handed over.
bool DownloadFromServers(ServerList* list, const char* path, DownloadCallback* callback,
                         std::set<std::string>* tried, unsigned waitMs);

// At the last '/': `path` becomes the rest and the text up to and including the
// '/' is added as a server. Without a '/' the whole URL is added and `path` stays.
void SplitURL(const char* url, std::string& path, ServerList* servers);

// A file available from download servers.
class RemoteFile {
  public:
    explicit RemoteFile(const char* url);
    // `alternatives`: host names separated by '|'; the first one found in `url`
    // marks the host, and every alternative put in its place is a server.
    RemoteFile(const char* url, const char* alternatives);
    ~RemoteFile();
    RemoteFile(const RemoteFile&) = delete;
    RemoteFile& operator=(const RemoteFile&) = delete;

    std::string url;
    std::string path;
    ServerList* servers;  // one reference held
};

}  // namespace Corvanth::URL
