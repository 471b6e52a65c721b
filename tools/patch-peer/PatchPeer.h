// The patch-service test peer: an HTTP server on 127.0.0.1 (cpp-httplib) that
// answers the version query, POST <base>/patch (any path whose last segment is
// "patch"), and records every request it receives: method, path, headers and
// body bytes, in order of arrival.
//
// The answer is XML with two records of the Agent: "cdn" without text, and
// "Mac" whose text is "a;b;c;d;<build>;<manifest>" from the options. A script
// shapes the answers attempt by attempt: the n-th POST to the query path gets
// the n-th entry, and every POST after the script gets the normal answer. Any
// other request is recorded and answered 404.
//
// With a record file, each request is also appended to it as one JSON line:
//   {"method":"POST","path":"/patch","headers":[["Host","..."],...],"body":"..."}
//
// The peer owns its listening thread and its workers. A stalled attempt holds
// its worker until Stop() (and the destructor), which releases every one of
// them and joins all threads. Any thread may call any member.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tools/http-peer/HttpRequest.h"

namespace zn::test {

// What one attempt is answered with.
struct PatchAttempt {
    enum class Kind {
        kAnswer,     // 200 with the XML answer
        kStatus,     // `status` with a short text body (200 gives the XML answer)
        kEmpty,      // 200 with an empty body
        kMalformed,  // 200 with a body that is not well-formed XML
        kBody,       // 200 with `body` as it stands
        kDrop,       // the status line and headers of a 200 answer, then the connection closes
        kStall,      // nothing is sent until the peer stops
    };
    Kind kind = Kind::kAnswer;
    int status = 200;
    std::string body;
};

// Reads a script: one attempt per line, "#" lines and blank lines skipped. A
// line is a status code ("404"), "answer", "empty", "malformed", "drop",
// "stall" or "body <text>" (the rest of the line, as it stands), optionally
// followed by " *N" to repeat it N times ("404 *10"; not after "body"). False,
// with the line in `error`, at the first line that reads as none of these.
bool ParsePatchScript(const std::string& text, std::vector<PatchAttempt>* script, std::string* error);

struct PatchPeerOptions {
    int port = 0;  // 0: an ephemeral port
    std::string build = "0";
    std::string manifest;
    std::vector<PatchAttempt> script;
    std::string recordFile;  // "" for none
};

class PatchPeer {
  public:
    // Listens at once. Throws std::runtime_error when it cannot listen or
    // cannot open the record file.
    explicit PatchPeer(PatchPeerOptions options);
    ~PatchPeer();
    PatchPeer(const PatchPeer&) = delete;
    PatchPeer& operator=(const PatchPeer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" + path; the query's URL is Url("/patch").
    std::string Url(const std::string& path) const;

    // The XML answer for a build and a manifest.
    static std::string AnswerText(const std::string& build, const std::string& manifest);

    std::vector<LoggedRequest> Requests() const;
    // POSTs to the query path received so far.
    int Attempts() const;
    // Releases stalled attempts, stops listening and joins every thread. Idempotent.
    void Stop();

    struct State;

  private:
    std::shared_ptr<State> state_;
    int port_ = 0;
};

// The JSON line the record file holds for a request (without its line end).
std::string PatchRecordLine(const LoggedRequest& request);

}  // namespace zn::test
