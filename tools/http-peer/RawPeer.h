// A raw-socket loopback peer on 127.0.0.1 for answers no HTTP library would send:
// headers that lie ("Content-Length: 3000000000"), broken status lines, bodies cut
// short. Each connection gets its request read (up to the blank line), then the
// fixed answer bytes, and is then closed or held open until released.
//
// The echo peer instead reads each request whole (its head and the body that its
// Content-Length announces) and answers 200 with those bytes as they came, header
// lines in their order, then closes; it also keeps every request it read.
//
// The peer owns its accepting thread and one thread per connection; Stop() (and the
// destructor) releases held connections and joins them all. Any thread may call.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace zn::test {

class RawPeer {
  public:
    enum class After { kClose, kHold };

    // Starts listening on an ephemeral port at once; throws std::runtime_error on failure.
    explicit RawPeer(std::string answer, After after = After::kClose);
    struct Echo {};
    explicit RawPeer(Echo);
    ~RawPeer();
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    int port() const { return port_; }
    std::string Url(const std::string& path) const;

    // Closes every connection held so far.
    void Release();
    void Stop();
    int Connections() const;
    // The echo peer's requests, in the order they were read.
    std::vector<std::string> Requests() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
    int port_ = 0;
};

}  // namespace zn::test
