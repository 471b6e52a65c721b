// The geo-IP test peer: a raw-socket HTTP/1.1 server on 127.0.0.1 that answers
// GET "/geoip" with a scripted answer and records every request it reads, in
// order of arrival.
//
// The answer is a status (204 by default) and header lines sent exactly as
// given, so a test can send names in any case, several region headers, or a
// NUL byte inside a header, which a ready-made server would normalise or
// refuse. A stalled peer reads and records the request and never answers; the
// connection is held until Stop(). Any other path gets 404. Every answer
// closes its connection.
//
// The peer owns its accepting thread and one thread per connection; Stop()
// (and the destructor) releases stalled connections and joins them all. Any
// thread may call any member; SetAnswer takes effect for requests read after it.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zn::test {

struct GeoIpAnswer {
    int status = 204;
    std::vector<std::string> headerLines;  // without line ends; may hold NUL bytes
    bool stall = false;

    // 204 with "X-Geoip-Region: <region>" and "X-Geoip-Country: <country>",
    // each only when not empty.
    static GeoIpAnswer Of(const std::string& region, const std::string& country);
};

struct GeoIpRequest {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
};

class GeoIpPeer {
  public:
    // Listens at once on `port` (0: an ephemeral one); throws std::runtime_error
    // when it cannot.
    explicit GeoIpPeer(GeoIpAnswer answer = {}, int port = 0);
    ~GeoIpPeer();
    GeoIpPeer(const GeoIpPeer&) = delete;
    GeoIpPeer& operator=(const GeoIpPeer&) = delete;

    int port() const { return port_; }
    // "127.0.0.1:<port>", the form ZENTROVE_REDIRECT_HOST takes.
    std::string HostAndPort() const;

    void SetAnswer(const GeoIpAnswer& answer);
    std::vector<GeoIpRequest> Requests() const;
    // Blocks until at least `count` requests are recorded (true) or the peer stops (false).
    bool WaitForRequests(size_t count) const;
    // Releases held connections, stops listening and joins every thread. Idempotent.
    void Stop();

    struct State;

  private:
    std::shared_ptr<State> state_;
    int port_ = 0;
};

}  // namespace zn::test
