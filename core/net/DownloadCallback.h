// The interface of every download made with Corvanth::URL::DownloadURL.
//
// A DownloadCallback describes one request (method, body, headers, range, cookie,
// timeout) and receives its response: the status code, two selected headers, the
// body in chunks and exactly one final result code. The callback is owned by the
// caller and must stay alive until its OnComplete has run.
//
// Threads: the request-building slots (IfModifiedSince, WantsBody, TimeoutMs, Range,
// Authorization, Headers, IsSynchronous, PostData, ContentType, Method, UserAgent,
// Cookie, DisableCookies) run on the caller's thread inside DownloadURL. A
// synchronous request runs every slot on the caller's thread. An asynchronous one
// runs OnLastModified, OnContentLength, OnResponseOk, OnStatusCode, IsCancelled,
// OnData and OnComplete on the one shared download thread, one at a time per
// request; a callback read from other threads guards or publishes its own fields.
// No slot is called after OnComplete.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace Corvanth::URL {

// Result codes passed to OnComplete.
enum DownloadResult : int {
    DOWNLOAD_OK = 0,            // the whole body was accepted
    DOWNLOAD_FAILED = 1,        // any other failure
    DOWNLOAD_TIMEOUT = 2,       // no data for TimeoutMs() (asynchronous requests)
    DOWNLOAD_NOT_FOUND = 3,     // HTTP 404
    DOWNLOAD_NOT_MODIFIED = 4,  // HTTP 304
    DOWNLOAD_REFUSED = 5,       // OnData answered false
    DOWNLOAD_FORBIDDEN = 6,     // HTTP 403, or a local file without read permission
    DOWNLOAD_HOST_LOOKUP = 7,   // host name lookup failed
    DOWNLOAD_CONNECTION = 8,    // not connected, connection lost, or any synchronous transfer error
    DOWNLOAD_CANCELLED = 9,     // IsCancelled answered true after a chunk
    DOWNLOAD_BAD_REQUEST = 10,  // HTTP 400
};

// An inclusive byte range; {-1, -1} asks for no range.
struct DownloadRange {
    int64_t first = -1;
    int64_t last = -1;
};

// One cookie sent with the request when both texts are set.
struct DownloadCookie {
    const char* name = nullptr;
    const char* value = nullptr;
};

class DownloadCallback {
  public:
    virtual ~DownloadCallback() = default;

    // Text of "If-Modified-Since", or null.
    virtual const char* IfModifiedSince() { return nullptr; }
    // True asks for GET, false for HEAD (through the default Method).
    virtual bool WantsBody() = 0;
    // Value of "Last-Modified" of a 2xx response.
    virtual void OnLastModified(const char* value) {}
    // "Content-Length" of a 2xx response, read as a signed 32-bit number.
    virtual void OnContentLength(int64_t length) {}
    // A 2xx response arrived (before the two header slots).
    virtual void OnResponseOk() {}
    // Every response's HTTP status, or -1 when it carries none.
    virtual void OnStatusCode(int status) = 0;
    // Inactivity limit of the request in milliseconds; 0 means 60000.
    virtual unsigned TimeoutMs() = 0;
    virtual DownloadRange Range() { return {}; }
    // Value of "Authorization"; null or "" sends none.
    virtual const char* Authorization() { return nullptr; }
    // Extra headers (owned by the callback), set last, in ascending name order.
    virtual std::map<std::string, std::string>* Headers() { return nullptr; }
    // Read after each received chunk of an asynchronous request.
    virtual bool IsCancelled() { return false; }
    virtual bool IsSynchronous() = 0;
    // Called last by every synchronous request.
    virtual void WaitForCompletion() = 0;
    // Body text for "POST" or "PUT" (sent followed by CR LF), or null.
    virtual const char* PostData() { return nullptr; }
    // "Content-type" of the body; null gives "text/html".
    virtual const char* ContentType() { return nullptr; }
    // "POST" with post data, else "GET" when WantsBody(), else "HEAD".
    virtual const char* Method() {
        if (PostData())
            return "POST";
        return WantsBody() ? "GET" : "HEAD";
    }
    // Not read by the loader.
    virtual bool ReservedFlag() { return false; }
    virtual const char* UserAgent() { return "Corvanth Web Client"; }
    virtual DownloadCookie Cookie() { return {}; }
    // True keeps this request out of the shared cookie store.
    virtual bool DisableCookies() { return false; }
    // One chunk of the body; false refuses it and ends the request.
    virtual bool OnData(const char* data, int length) = 0;
    // Exactly once, last.
    virtual void OnComplete(int result) = 0;
};

}  // namespace Corvanth::URL
