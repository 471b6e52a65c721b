/*
 * Serves HTTP/1.1 over raw sockets: the acceptor hands each connection to State::Serve, which
 * loops over reading a request, decoding it when it went to the submit path, recording it and
 * answering. Connection threads and callers meet in State, whose mutex guards the request list,
 * the stopping flag and writes to the record file. Its condition variable wakes both callers
 * waiting for requests and connections held in a delay. Stopping therefore raises the flag first,
 * then ends the acceptor, then closes the file.
 */
#include "tools/analytics-peer/AnalyticsPeer.h"

#include "tools/testsupport/PeerSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

#include "json/Elements.h"
#include "json/Exception.h"
#include "json/Reader.h"
#include "json/Writer.h"

namespace zn::test {
namespace {

// The size test keeps a prefix from matching ("close" against "closed") and gives strncasecmp a
// length that is valid for both strings.
bool SameText(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Strips spaces and tabs only; text of nothing else gives "". For " \t5 " both begin and end are
// 2, so one character is kept.
std::string Trim(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos)
        return "";
    size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

// send() may take only part of the data, so the loop continues from what was accepted.
// MSG_NOSIGNAL turns a vanished client into an error return, where SIGPIPE would end the whole
// process.
bool SendAll(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Reads one connection's bytes on demand.
class Reader {
  public:
    // Borrows the descriptor and never closes it.
    explicit Reader(int fd) : fd_(fd) {}

    // A line without its CR LF; false when the connection ended first.
    bool Line(std::string* line) {
        for (;;) {
            // The search covers the whole buffer after every read, so a CR LF split between two
            // reads is still found.
            size_t end = buffer_.find("\r\n");
            if (end != std::string::npos) {
                *line = buffer_.substr(0, end);
                buffer_.erase(0, end + 2);
                return true;
            }
            if (!Fill())
                return false;
        }
    }
    // Appends to `out`, which lets the chunks of a body accumulate in one string. On failure `out`
    // is left unchanged, and bytes past `count` stay buffered for the next call.
    bool Bytes(size_t count, std::string* out) {
        while (buffer_.size() < count) {
            if (!Fill())
                return false;
        }
        out->append(buffer_, 0, count);
        buffer_.erase(0, count);
        return true;
    }

  private:
    // Blocks until some bytes arrive. Zero from recv() means the client finished sending and a
    // negative value is an error; both count as the end.
    bool Fill() {
        char chunk[16384];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        buffer_.append(chunk, static_cast<size_t>(n));
        return true;
    }

    int fd_;
    // Bytes received but not yet consumed. They may already belong to the next request, so one
    // Reader has to serve the whole connection.
    std::string buffer_;
};

// Reads one request; false when the connection ended or the request is malformed.
bool ReadRequest(int fd, Reader& in, PeerRequest* request) {
    std::string line;
    do {  // tolerate blank lines between requests
        if (!in.Line(&line))
            return false;
    } while (line.empty());
    // "<method> <target> <version>": the target and the version hold no space,
    // the method may.
    const size_t space2 = line.rfind(' ');
    // Searching from the right keeps spaces in the method: "Unknown HTTP Request /x?y=1 HTTP/1.1"
    // gives space1 = 20 and space2 = 27, so the target is the 6 characters from 21. With space2 at
    // 0, space2 - 1 would wrap around and search the whole line again, hence the guard.
    const size_t space1 =
        space2 == 0 || space2 == std::string::npos ? std::string::npos : line.rfind(' ', space2 - 1);
    if (space1 == std::string::npos || space1 == 0)
        return false;
    request->method = line.substr(0, space1);
    request->path = line.substr(space1 + 1, space2 - space1 - 1);
    for (;;) {
        if (!in.Line(&line))
            return false;
        if (line.empty())
            break;
        // Only the first colon separates, so a value such as "a:80" keeps its own.
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            return false;
        request->headers.emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
    }
    // Has to go out before the body is read: the client may be holding the body back until it sees
    // this, and both sides would wait.
    if (SameText(request->Header("Expect"), "100-continue") && !SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n"))
        return false;
    // Tested before Content-Length, so chunked framing wins when both headers are present.
    if (SameText(request->Header("Transfer-Encoding"), "chunked")) {
        for (;;) {
            if (!in.Line(&line))
                return false;
            char* end = nullptr;
            // Parsing stops at the first non-hex character, which drops a chunk extension: "3;x=y"
            // reads as 3. A line with no leading number is refused.
            unsigned long size = std::strtoul(line.c_str(), &end, 16);
            if (end == line.c_str())
                return false;
            if (size == 0)
                break;
            std::string crlf;
            // The CR LF after the chunk data is consumed separately, so that it stays out of the
            // body and the next line read is a size.
            if (!in.Bytes(size, &request->body) || !in.Bytes(2, &crlf))
                return false;
        }
        do {  // trailers, up to the blank line
            if (!in.Line(&line))
                return false;
        } while (!line.empty());
        return true;
    }
    std::string length = request->Header("Content-Length");
    if (!length.empty()) {
        char* end = nullptr;
        unsigned long long size = std::strtoull(length.c_str(), &end, 10);
        // Unlike a chunk size, the whole value has to be a number: "5x" is refused.
        if (*end != '\0')
            return false;
        return in.Bytes(static_cast<size_t>(size), &request->body);
    }
    return true;
}

constexpr char kSubmitPath[] = "/submit/ZNTV_APP";

// Decodes a business-intelligence body by the message type its header names,
// through the generated classes linked into this binary.
void DecodeMessage(PeerRequest* request) {
    namespace pb = google::protobuf;
    const std::string type = request->Header("irrh-x-proto-message-type");
    // The lookup takes the full name, package included. A request without the header looks up ""
    // and ends as an unknown type with empty quotes in the reason.
    const pb::Descriptor* descriptor = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(type);
    const pb::Message* prototype =
        descriptor == nullptr ? nullptr : pb::MessageFactory::generated_factory()->GetPrototype(descriptor);
    if (prototype == nullptr) {
        request->undecodable = "unknown message type \"" + type + "\"";
        return;
    }
    // The prototype belongs to the factory and is shared; New() makes a separate message that this
    // function owns.
    std::unique_ptr<pb::Message> message(prototype->New());
    // An empty body is a valid message with no fields set, and decodes to "{}".
    if (!message->ParseFromString(request->body)) {
        request->undecodable = "the body does not parse as " + type;
        return;
    }
    pb::util::JsonPrintOptions options;
    // Keeps names such as session_id, which would otherwise be printed as sessionId.
    options.preserve_proto_field_names = true;
    if (!pb::util::MessageToJsonString(*message, &request->decoded, options).ok()) {
        // Drops any partial output, because RecordLine looks at `decoded` first and would then
        // hide the reason.
        request->decoded.clear();
        request->undecodable = "the message has no JSON form";
    }
}

}  // namespace

// A header that is absent and one with an empty value both give "", so callers cannot tell them
// apart.
std::string PeerRequest::Header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (SameText(key, name))
            return value;
    }
    return "";
}

std::string RecordLine(const PeerRequest& request) {
    json::Object line;
    line.Append("method", json::String(request.method));
    line.Append("path", json::String(request.path));
    // Pairs in an array, not an object, so that repeated names and the order of arrival survive.
    json::Array headers;
    for (const auto& [key, value] : request.headers) {
        json::Array pair;
        pair.Append(json::String(key));
        pair.Append(json::String(value));
        headers.Append(std::move(pair));
    }
    line.Append("headers", std::move(headers));
    line.Append("body", json::String(request.body));
    if (!request.decoded.empty()) {
        // The JSON text is read back into an object so that it nests in the line as JSON, not as a
        // quoted string.
        json::Object decoded;
        try {
            json::Reader::Read(decoded, request.decoded);
        } catch (const json::Exception&) {
        }
        line.Append("decoded", std::move(decoded));
    } else if (!request.undecodable.empty()) {
        line.Append("undecodable", json::String(request.undecodable));
    }
    std::string out;
    json::Writer::Write(line, out);
    return out;
}

// Connection threads reach this through a plain pointer, so it has to outlive them. `options` and
// `record` are set before the acceptor starts, which is why `options` can be read without the
// lock.
struct AnalyticsPeer::State {
    AnalyticsPeerOptions options;
    FILE* record = nullptr;
    ConnectionAcceptor acceptor;

    mutable std::mutex mu;
    // Signalled when a request is recorded and when the peer stops.
    mutable std::condition_variable changed;
    bool stopping = false;
    std::vector<PeerRequest> requests;

    void Serve(int fd) {
        Reader in(fd);
        for (;;) {
            PeerRequest request;
            if (!ReadRequest(fd, in, &request))
                break;
            // Taken now because the request is moved into the list before the answer is built.
            bool close = SameText(request.Header("Connection"), "close");
            if (request.path == kSubmitPath)
                DecodeMessage(&request);
            {
                std::unique_lock lock(mu);
                // Writing under the lock keeps lines of different connections from mixing and
                // gives the file the same order as the list. The flush lets another process read
                // the line at once.
                if (record != nullptr) {
                    std::fprintf(record, "%s\n", RecordLine(request).c_str());
                    std::fflush(record);
                }
                requests.push_back(std::move(request));
                changed.notify_all();
                // The delay is the peer's own behaviour (a slow server), so it is a
                // real wait; Stop() cuts it short.
                if (options.answerDelayMs > 0) {
                    // Waiting releases the lock, so other connections go on. The predicate keeps
                    // notifications about new requests from shortening the delay.
                    changed.wait_for(lock, std::chrono::milliseconds(options.answerDelayMs),
                                     [this] { return stopping; });
                }
                if (options.answer == AnalyticsPeerOptions::Answer::kNever)
                    changed.wait(lock, [this] { return stopping; });
                // Once the peer is stopping, a delayed or held request gets no answer; the
                // connection just ends.
                if (stopping)
                    break;
            }
            // Sent after the lock is released, so a slow client cannot block the other
            // connections.
            if (!SendAll(fd, Answer(close)) || close)
                break;
        }
    }

    // The 200 form states its length (4 for "body") so that a client on an open connection knows
    // where the answer ends; a 204 has no body and needs none. The kNever setting does not get
    // here, since Serve leaves its loop first.
    std::string Answer(bool close) const {
        std::string answer;
        if (options.answer == AnalyticsPeerOptions::Answer::kOkWithBody) {
            answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                     std::to_string(options.body.size()) + "\r\n";
        } else {
            answer = "HTTP/1.1 204 No Content\r\n";
        }
        answer += close ? "Connection: close\r\n\r\n" : "\r\n";
        if (options.answer == AnalyticsPeerOptions::Answer::kOkWithBody)
            answer += options.body;
        return answer;
    }
};

namespace {

AnalyticsPeerOptions PortAndRecord(int port, const std::string& recordFile) {
    AnalyticsPeerOptions options;
    options.port = port;
    options.recordFile = recordFile;
    return options;
}

}  // namespace

AnalyticsPeer::AnalyticsPeer(int port, const std::string& recordFile)
    : AnalyticsPeer(PortAndRecord(port, recordFile)) {}

AnalyticsPeer::AnalyticsPeer(const AnalyticsPeerOptions& options) : state_(std::make_shared<State>()) {
    State* st = state_.get();
    st->options = options;
    const std::string& recordFile = options.recordFile;
    // Mode "a" keeps the lines of earlier runs, and "e" keeps child programs from inheriting the
    // file.
    if (!recordFile.empty() && (st->record = std::fopen(recordFile.c_str(), "ae")) == nullptr)
        throw std::runtime_error("analytics peer: cannot open the record file " + recordFile);
    // Comes after the options and the file are in place, because a connection may be served as
    // soon as this starts.
    if (!st->acceptor.Start(options.port, [st](int fd) { st->Serve(fd); })) {
        // The destructor does not run when the constructor throws, so the file is closed here.
        if (st->record != nullptr)
            std::fclose(st->record);
        throw std::runtime_error("analytics peer: cannot listen on 127.0.0.1");
    }
    // Asked of the acceptor because port 0 lets the system choose.
    port_ = st->acceptor.Port();
}

AnalyticsPeer::~AnalyticsPeer() {
    Stop();
}

std::string AnalyticsPeer::HostAndPort() const {
    return "127.0.0.1:" + std::to_string(port_);
}

// Returns a copy, so the caller can use it without the lock while more requests arrive.
std::vector<PeerRequest> AnalyticsPeer::Requests() const {
    std::lock_guard lock(state_->mu);
    return state_->requests;
}

bool AnalyticsPeer::WaitForRequests(size_t count) const {
    std::unique_lock lock(state_->mu);
    state_->changed.wait(lock, [&] { return state_->stopping || state_->requests.size() >= count; });
    // The count decides, not the flag: a stopped peer that already has enough requests still gives
    // true.
    return state_->requests.size() >= count;
}

void AnalyticsPeer::Stop() {
    {
        // The lock covers only the flag. Held connections need it to wake and leave, so keeping it
        // while the acceptor stops would deadlock.
        std::lock_guard lock(state_->mu);
        if (state_->stopping)
            return;
        state_->stopping = true;
        state_->changed.notify_all();  // ends every delay and every held answer
    }
    // Precedes fclose because connection threads may still be writing to the record.
    state_->acceptor.Stop();
    if (state_->record != nullptr)
        std::fclose(state_->record);
}

}  // namespace zn::test
