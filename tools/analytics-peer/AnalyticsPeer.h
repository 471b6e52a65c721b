// The analytics test peer: a raw-socket HTTP/1.1 server on 127.0.0.1 that
// records every request it receives, in order of arrival, and answers 204.
// Options make it slower or different: a delay before each answer, a 200 answer
// with a body, or no answer at all (the connection is held until Stop()).
//
// It reads bodies announced by Content-Length, sent chunked, or absent; it
// answers "Expect: 100-continue" before reading the body; connections stay
// open for further requests until the client closes them or sends
// "Connection: close". A request is recorded before it is answered, so a
// client that got its answer finds it in the record. With a record file, each
// request is also appended to it as one JSON line:
//   {"method":"POST","path":"/collect","headers":[["Host","..."],...],"body":"..."}
//
// A request to "/submit/ZNTV_APP" carries one business-intelligence message:
// its body is decoded with the generated class that its
// "irrh-x-proto-message-type" header names, and its line also holds
// "decoded", the message as a JSON object under the schema's own field names
// (64-bit numbers as strings, absent fields left out), or "undecodable" with
// the reason when the type is unknown or the body does not parse.
//
// The request line is read as sent: the method is everything before the
// target, so a method text with spaces ("Unknown HTTP Request") is kept whole.
//
// The peer owns its accepting thread and one thread per connection; Stop()
// (and the destructor) ends every delay and held connection, closes every
// connection and joins them all. Any thread may call any member.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zn::test {

struct PeerRequest {
    std::string method;
    std::string path;                                          // the request target as sent
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
    std::string body;                                          // decoded when it came chunked
    // Of a business-intelligence message: the message as JSON text, or why it
    // could not be decoded (one of the two is set).
    std::string decoded;
    std::string undecodable;

    // The first header of that name (compared without case), or "".
    std::string Header(const std::string& name) const;
};

struct AnalyticsPeerOptions {
    enum class Answer {
        kNoContent,   // "204 No Content"
        kOkWithBody,  // "200 OK" with `body`
        kNever,       // the request is recorded and never answered
    };

    int port = 0;            // 0: an ephemeral port
    std::string recordFile;  // "" for none
    int answerDelayMs = 0;   // waited before each answer
    Answer answer = Answer::kNoContent;
    std::string body;  // the body of kOkWithBody
};

class AnalyticsPeer {
  public:
    // Listens at once on `port` (0: an ephemeral one). Throws std::runtime_error
    // when it cannot listen or cannot open the record file.
    explicit AnalyticsPeer(int port = 0, const std::string& recordFile = "");
    explicit AnalyticsPeer(const AnalyticsPeerOptions& options);
    ~AnalyticsPeer();
    AnalyticsPeer(const AnalyticsPeer&) = delete;
    AnalyticsPeer& operator=(const AnalyticsPeer&) = delete;

    int port() const { return port_; }
    // "127.0.0.1:<port>", the form the analytics host settings take.
    std::string HostAndPort() const;

    std::vector<PeerRequest> Requests() const;
    // Blocks until at least `count` requests are recorded (true) or the peer stops (false).
    bool WaitForRequests(size_t count) const;
    // Closes every connection, stops listening and joins every thread. Idempotent.
    void Stop();

    struct State;

  private:
    std::shared_ptr<State> state_;
    int port_ = 0;
};

// The JSON line the record file holds for a request (without its line end).
std::string RecordLine(const PeerRequest& request);

}  // namespace zn::test
