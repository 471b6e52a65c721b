// The download callback of the streaming transport: one callback per fetch,
// reused for every part and attempt of it, collecting each answer into the
// fetching thread's response buffer.
//
// It asks for one byte range and never takes more bytes than that range holds:
// a longer answer is cut at the range and the transfer cancelled, which counts
// as complete (the length and MD5 checks then judge the bytes). `status` keeps
// the HTTP status of the answer, so that the fetch can refuse a 200 that is not
// the range.
//
// Ownership: the buffer belongs to the fetching thread and outlives the
// callback. The callback lives on the fetcher's stack and must stay alive until
// the download's OnComplete has run (the fetch waits for `done`).
//
// Threads: OnStatusCode, IsCancelled, OnData and OnComplete run on the thread
// that performs the download (the core's download thread through a server list);
// the fetching thread sets the range and cookie before each attempt and reads
// the other fields only after `done` was signalled (or a synchronous download
// returned).
#pragma once

#include <cstdint>
#include <string>

#include "core/net/DownloadCallback.h"
#include "core/thread/Event.h"

namespace Corvanth::Streaming::Transport {

class TransportHttpCallback : public URL::DownloadCallback {
  public:
    // The buffer reserves `capacity` bytes and is emptied. The timeout and the
    // synchronous flag are the settings' of this moment, for the whole fetch.
    TransportHttpCallback(int64_t capacity, std::string* buffer);
    ~TransportHttpCallback() override;
    TransportHttpCallback(const TransportHttpCallback&) = delete;
    TransportHttpCallback& operator=(const TransportHttpCallback&) = delete;

    bool WantsBody() override { return true; }
    void OnStatusCode(int code) override { status = code; }
    unsigned TimeoutMs() override { return timeoutMs > 0 ? static_cast<unsigned>(timeoutMs) : 0u; }
    URL::DownloadRange Range() override { return {rangeStart, rangeEnd}; }
    bool IsCancelled() override { return overflow; }
    bool IsSynchronous() override { return synchronous; }
    // Waits until OnComplete has signalled `done`.
    void WaitForCompletion() override;
    URL::DownloadCookie Cookie() override;
    // Takes at most what the range still has room for; always true.
    bool OnData(const char* data, int count) override;
    // Success for a full answer (0) and for one cut at the range (9); failure for
    // the other errors; 4 and unknown codes leave it. Then signals `done`.
    void OnComplete(int code) override;

    virtual void SetRange(int64_t start, int64_t end);
    virtual void SetCookie(const std::string& name, const std::string& value);
    virtual void SetTimeoutMs(int32_t milliseconds) { timeoutMs = milliseconds; }

    // Empties the buffer; nothing received, neither overflow nor success.
    void Reset();

    std::string* buffer;  // not owned
    std::string cookieName;
    std::string cookieValue;
    int64_t received = 0;
    int64_t rangeStart = 0;
    int64_t rangeEnd = 0;
    int32_t timeoutMs;
    bool synchronous;
    Lock::Event done;
    bool overflow = false;
    int32_t result = 0;  // a URL::DownloadResult
    bool success = false;
    int32_t status = 0;  // the HTTP status of the last answer
};

}  // namespace Corvanth::Streaming::Transport
