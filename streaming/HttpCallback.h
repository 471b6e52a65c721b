// Downloads of whole objects into memory, and one download over a list of
// content servers with fail-over.
//
// HttpCallback is the reusable callback of the manifest loader: a synchronous
// GET whose body collects in `text`. The loader resets `text`, `received`,
// `result` and `timeoutMs` before each download, never `cancelled`, so a
// cancelled callback ends every later download too. Its owner keeps it alive
// until the download's OnComplete has run; it is reused, not remade.
//
// DownloadFromServers runs one download over the core's server list: every
// download starts at the first server of the freshly sorted order and moves on
// to the next when a server has not begun to answer within `waitMs`; a server
// that answered (also with an error) is the one. Through a list the request runs
// on the core's download thread, and the call waits for the end of a
// synchronous callback before it returns.
//
// Threads: OnData and OnComplete run on the thread that performs the download
// (the core's download thread through a server list, else the caller's). The
// owner reads `text`, `received` and `result` after WaitForCompletion (or
// DownloadFromServers) returned. `cancelled` may be set from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/net/DownloadCallback.h"
#include "core/net/ServerList.h"
#include "core/thread/Event.h"

namespace System_Streaming {

class HttpCallback : public Corvanth::URL::DownloadCallback {
  public:
    static constexpr unsigned kDefaultTimeoutMs = 60000;

    HttpCallback();
    ~HttpCallback() override;
    HttpCallback(const HttpCallback&) = delete;
    HttpCallback& operator=(const HttpCallback&) = delete;

    bool WantsBody() override { return true; }
    void OnStatusCode(int status) override {}
    // The request's inactivity limit (connect, and time without data).
    unsigned TimeoutMs() override { return timeoutMs; }
    bool IsCancelled() override { return cancelled.load(std::memory_order_relaxed); }
    bool IsSynchronous() override { return true; }
    // Waits until OnComplete has signalled `done`.
    void WaitForCompletion() override;
    // Appends the bytes; never refuses them.
    bool OnData(const char* data, int length) override;
    // Stores the result, then signals `done`.
    void OnComplete(int result) override;
    virtual void SetTimeoutMs(unsigned milliseconds) { timeoutMs = milliseconds; }

    std::string text;  // the body
    int32_t received = 0;
    int32_t result = 0;  // a Corvanth::URL::DownloadResult
    unsigned timeoutMs = kDefaultTimeoutMs;
    Corvanth::Lock::Event done;
    std::atomic<bool> cancelled{false};
};

// One download of `path` from the servers of `list`, waiting `waitMs` for each
// server before the next is tried. A null or empty list, or an absolute
// "http://" or "https://" path (any case), downloads `path` directly. True when
// the last attempt was started (for a synchronous callback: when it completed
// with success, if it ran without a list).
bool DownloadFromServers(Corvanth::URL::ServerList* list, const char* path,
                         Corvanth::URL::DownloadCallback* callback, unsigned waitMs);

}  // namespace System_Streaming
