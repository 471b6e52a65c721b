// A loopback HTTP test peer on 127.0.0.1, for tests (tools/http-peer/main.cpp runs it on its own).
//
// HttpPeer listens on an ephemeral port (or a given one) of 127.0.0.1 and answers
// from a fixed set of routes. Every route takes its parameters from path segments
// and ignores whatever follows them, so a server list can name a route as a base
// URL ("http://127.0.0.1:<port>/status/404/") and append any file path:
//
//   /delay/<ms>/<route>        waits <ms> milliseconds before answering <route>
//   /status/<code>             fixed answer with that status; 2xx answers carry
//                              "Last-Modified" and a short body, 304 has none
//   /empty                     200 with an empty body
//   /gen/<size>                <size> deterministic bytes (GeneratedByte), ranges honoured
//   /stall-headers/<size>      headers for <size> bytes, then stalls until released
//   /stall-body/<after>/<size> sends <after> of <size> bytes, then stalls until released
//   /close/<after>/<size>      announces <size> bytes, sends <after>, closes the connection
//   /echo                      the request as text: "<METHOD> <path>\n", one
//                              "<Name>: <value>\n" per header, "\n", then the body
//   /redirect/<route>          302 to /<route>
//   /setcookie/<name>/<value>  200 with "Set-Cookie: <name>=<value>"
//   anything else              the file of that path under the root folder (ranges
//                              honoured), or 404
//
// Byte ranges: one range per request ("bytes=a-b", "bytes=a-", "bytes=-n") gives
// 206 with "Content-Range"; an unsatisfiable one gives 416.
//
// The peer owns its listening thread and its worker threads. Stalled requests wait
// until Release() or until the peer stops; stopping releases every one of them.
// All members may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tools/http-peer/HttpRequest.h"

namespace zn::test {

// Byte `index` of every generated body.
inline uint8_t GeneratedByte(uint64_t index) {
    return static_cast<uint8_t>((index * 131) ^ (index >> 8) ^ (index >> 17));
}

class HttpPeer {
  public:
    // Starts listening at once. `root` is the folder of the file route ("" for none);
    // `port` 0 takes a free ephemeral port. Throws std::runtime_error when it cannot listen.
    explicit HttpPeer(std::string root = "", int port = 0);
    ~HttpPeer();  // Stop()
    HttpPeer(const HttpPeer&) = delete;
    HttpPeer& operator=(const HttpPeer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" + path
    std::string Url(const std::string& path) const;

    // Lets every request stalled so far continue.
    void Release();
    // Releases stalled requests, stops listening and joins every thread. Idempotent.
    void Stop();

    std::vector<LoggedRequest> Log() const;
    // Requests received for exactly this path (query excluded).
    int Count(const std::string& path) const;
    int TotalCount() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
    int port_ = 0;
};

}  // namespace zn::test
