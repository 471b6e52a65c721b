// The loopback content server: the download servers of streamed content, for
// tests, the demo and benchmarks (tools/content-server/main.cpp runs it alone).
//
// It serves the files under one root folder over N listeners on 127.0.0.1, each
// on its own ephemeral port; every listener serves the same root. The wire is
// HTTP/1.1 GET with keep-alive, written on raw sockets so that every header,
// length and close is under its control:
//   - no Range: 200 and the whole object;
//   - one range "bytes=a-b", "bytes=a-" or "bytes=-n": 206, "Content-Range:
//     bytes a-b/total" and exactly those bytes;
//   - an unsatisfiable range: 416; a missing object: 404; another method: 400.
// It never ignores a Range header unless a fault says so.
//
// Faults (AddFault) make it misbehave on the nth request that matches them, once
// or from then on; see FaultKind. Every stall ends at its cap (stallCapMs), at
// Release() or when the server stops; every loop has a bound. Each request is
// logged (Log()) from its arrival, and its record completed when it ends.
//
// The server owns one accepting thread per open listener and one thread per
// connection. Stop() (and the destructor) releases every stall, closes every
// listener and connection and joins all threads. All members may be called from
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zn::test {

enum class FaultKind {
    kStallHeaders,  // holds the answer before its headers
    kStallBody,     // sends the headers and `count` body bytes, then holds
    kCloseBody,     // sends the headers and `count` body bytes, then resets the connection
    kShortBody,     // announces the whole length, sends `count` bytes fewer, then closes
    kLongBody,      // announces and sends `count` bytes more than the range asked
    kFlipByte,      // the object's byte at `offset` goes out with its bits inverted
    kWrongTrailer,  // in split parts of unit size `unitSize`: the first hex digit of
                    // trailer `unit` of the part goes out changed
    kStatus,        // answers `status` (400, 403, 404, 500, ...) with a short body
    kIgnoreRange,   // 200 and the whole object, whatever Range asked
    kRefuse,        // resets the connection unanswered and closes its listener: later
                    // connections are refused until ReopenListener
};

const char* FaultName(FaultKind kind);

struct Fault {
    FaultKind kind = FaultKind::kStatus;
    std::string path;       // the object's path ("/a.bin"); "" matches every path
    bool prefix = false;    // `path` matches every path that begins with it
    int listener = -1;      // index of the listener it applies to; -1 for all
    int nth = 1;            // fires on the nth matching request (from 1)
    bool repeat = false;    // and on every matching request after it
    uint64_t count = 0;     // body bytes for kStallBody, kCloseBody, kShortBody, kLongBody
    uint64_t offset = 0;    // object offset for kFlipByte
    int status = 500;       // for kStatus
    uint64_t unitSize = 0;  // for kWrongTrailer
    uint64_t unit = 0;      // for kWrongTrailer: the unit, counted in the part from 0
};

// One request as the server saw it.
struct RequestRecord {
    int port = 0;             // the listener's port
    std::string path;         // as in the request line
    std::string range;        // the Range header as received, "" when none
    int status = 0;           // the status sent, 0 when none was (stalled, refused)
    uint64_t bytesSent = 0;   // body bytes sent
    int64_t startUs = 0;      // arrival, microseconds of the monotonic clock
    int64_t endUs = 0;        // end of the answer, 0 while it runs
    std::string fault;        // the fault that fired (FaultName), "" when none
    uint64_t connection = 0;  // the connection it came on, numbered from 1 in order of acceptance
};

struct ContentServerOptions {
    int listeners = 1;
    // Every stall ends after this long at the latest.
    unsigned stallCapMs = 30000;
    // A kept-alive connection that sends nothing for this long is closed.
    unsigned idleCapMs = 30000;
    // Every answer to a GET waits this long before its headers (a slow link);
    // the wait ends early when the server stops.
    unsigned responseDelayMs = 0;
    // When set, every finished request is appended here as one JSON line.
    std::string recordFile;
};

class ContentServer {
  public:
    // Starts listening at once; throws std::runtime_error when it cannot.
    explicit ContentServer(std::string root, ContentServerOptions options = {});
    ~ContentServer();  // Stop()
    ContentServer(const ContentServer&) = delete;
    ContentServer& operator=(const ContentServer&) = delete;

    // One port per listener, in listener order (also of closed ones).
    std::vector<int> ports() const;
    // "http://127.0.0.1:<port of listener>" + path
    std::string Url(int listener, const std::string& path) const;

    // Closes a listener and its connections: connecting to its port is refused.
    void CloseListener(int listener);
    // Listens again on the listener's port; false when that fails.
    bool ReopenListener(int listener);

    void AddFault(const Fault& fault);
    void ClearFaults();
    // Ends every stall so far.
    void Release();
    // Releases the stalls, closes listeners and connections and joins every
    // thread. Idempotent.
    void Stop();

    // The requests in order of arrival.
    std::vector<RequestRecord> Log() const;
    // Waits until at least `count` requests have arrived, at most `timeoutMs`;
    // false when they have not.
    bool AwaitRequests(size_t count, unsigned timeoutMs) const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

// A record as one line of JSON (no line break): {"port":..,"path":..,"range":..,
// "status":..,"bytes":..,"start_us":..,"end_us":..,"fault":..,"connection":..}.
std::string RecordToJson(const RequestRecord& record);

}  // namespace zn::test
