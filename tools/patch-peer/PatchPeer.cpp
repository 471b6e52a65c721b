/*
 * Serves scripted answers to version queries and keeps a log of the requests that reach its
 * handler. The constructor binds the port, then starts a listener thread; cpp-httplib's workers
 * run one shared handler, which logs the request, takes the next script entry if it is a query,
 * and answers by that entry's kind. State is shared between the workers and the caller's threads,
 * with one mutex over the log, the attempt counter and the stop flag. Stop() has to wake stalled
 * workers before it joins the listener, because the listener ends only after its workers do.
 */
#include "tools/patch-peer/PatchPeer.h"

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "json/Elements.h"
#include "json/Writer.h"

#if defined(ZN_SANITIZER_THREAD)
// cpp-httplib is a prebuilt, uninstrumented library: ThreadSanitizer sees the
// memory functions it calls but not its synchronisation. Only reports raised in
// such calls made directly from that library are silenced; our handlers, which
// it calls, stay checked.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libcpp-httplib.so\n";
}
#endif

namespace zn::test {

// The handler and the listener thread hold plain pointers to this object, so it must outlive both;
// Stop() in the peer's destructor joins them before the state goes. `mu` guards `stopping`, `log`,
// `attempts` and writes to `record`. The options stay unchanged once the listener runs and are
// read without the lock.
struct PatchPeer::State {
    PatchPeerOptions options;
    httplib::Server server;
    std::thread listener;
    FILE* record = nullptr;

    mutable std::mutex mu;
    std::condition_variable stopped;
    bool stopping = false;
    std::vector<LoggedRequest> log;
    size_t attempts = 0;

    // Also runs when the constructor throws because it cannot listen, so the record file is closed
    // then too.
    ~State() {
        if (record)
            std::fclose(record);
    }
};

namespace {

// Both elements are left open, which is what makes this text ill-formed.
constexpr char kMalformed[] = "<version><record program=\"Agnt\" component=\"Mac\">";

bool IsConnectionHeader(const std::string& name) {
    // cpp-httplib adds the socket addresses to the request's headers.
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

// Compares the whole last segment: "/patch" and "/base/patch" match, while "/dispatch" and
// "/patch/" do not, the latter having an empty last segment.
bool IsQueryPath(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash != std::string::npos && path.compare(slash + 1, std::string::npos, "patch") == 0;
}

std::string Trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

bool ParseAttempt(const std::string& word, PatchAttempt* attempt) {
    using Kind = PatchAttempt::Kind;
    static const std::pair<const char*, Kind> kWords[] = {
        {"answer", Kind::kAnswer}, {"empty", Kind::kEmpty}, {"malformed", Kind::kMalformed},
        {"drop", Kind::kDrop},     {"stall", Kind::kStall},
    };
    for (const auto& [name, kind] : kWords) {
        if (word == name) {
            attempt->kind = kind;
            return true;
        }
    }
    // A status is exactly three digits without a leading zero, so 100 to 999: "404" passes, "40"
    // and "0404" fail. That also keeps atoi within range.
    if (word.size() != 3 || word.find_first_not_of("0123456789") != std::string::npos || word[0] == '0')
        return false;
    attempt->kind = PatchAttempt::Kind::kStatus;
    attempt->status = std::atoi(word.c_str());
    return true;
}

}  // namespace

// Entries are appended to `script`. On false, those read before the bad line stay in it.
bool ParsePatchScript(const std::string& text, std::vector<PatchAttempt>* script, std::string* error) {
    std::istringstream lines(text);
    std::string raw;
    while (std::getline(lines, raw)) {
        const std::string line = Trimmed(raw);
        if (line.empty() || line[0] == '#')
            continue;
        PatchAttempt attempt;
        if (line.rfind("body ", 0) == 0) {
            attempt.kind = PatchAttempt::Kind::kBody;
            // Cut from the raw line, not the trimmed one, so that blanks at the end of the body
            // survive. Only a carriage return from a CRLF line end is dropped.
            attempt.body = raw.substr(raw.find("body ") + 5);
            if (!attempt.body.empty() && attempt.body.back() == '\r')
                attempt.body.pop_back();
            script->push_back(attempt);
            continue;
        }
        std::string word = line;
        long repeat = 1;
        // "404 *3" splits into the word "404" and the count "3".
        if (const size_t star = line.find(" *"); star != std::string::npos) {
            word = Trimmed(line.substr(0, star));
            const std::string count = line.substr(star + 2);
            // A count that is not all digits becomes -1 and fails the range check below. One too
            // large for a long also fails, since strtol then returns the largest long, above 1000.
            repeat = count.empty() || count.find_first_not_of("0123456789") != std::string::npos
                         ? -1
                         : std::strtol(count.c_str(), nullptr, 10);
        }
        if (repeat < 1 || repeat > 1000 || !ParseAttempt(word, &attempt)) {
            if (error)
                *error = line;
            return false;
        }
        script->insert(script->end(), static_cast<size_t>(repeat), attempt);
    }
    return true;
}

std::string PatchPeer::AnswerText(const std::string& build, const std::string& manifest) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<version>\n"
           "<record program=\"Agnt\" component=\"cdn\"></record>\n"
           "<record program=\"Agnt\" component=\"Mac\">a;b;c;d;" +
           build + ";" + manifest + "</record>\n</version>\n";
}

std::string PatchRecordLine(const LoggedRequest& request) {
    json::Object line;
    line.Append("method", json::String(request.method));
    line.Append("path", json::String(request.path));
    // Headers are an array of pairs, not an object, so a repeated name keeps each of its values.
    json::Array headers;
    for (const auto& [key, value] : request.headers) {
        json::Array pair;
        pair.Append(json::String(key));
        pair.Append(json::String(value));
        headers.Append(std::move(pair));
    }
    line.Append("headers", std::move(headers));
    line.Append("body", json::String(request.body));
    std::string out;
    json::Writer::Write(line, out);
    return out;
}

PatchPeer::PatchPeer(PatchPeerOptions options) : state_(std::make_shared<State>()) {
    State* st = state_.get();
    st->options = std::move(options);
    if (!st->options.recordFile.empty()) {
        // Appends to an existing file; "e" closes the descriptor in programs this process
        // executes.
        st->record = std::fopen(st->options.recordFile.c_str(), "ae");
        if (!st->record)
            throw std::runtime_error("patch-peer: cannot open the record file " + st->options.recordFile);
    }
    auto& svr = st->server;
    // Enough workers for every attempt of a query that stalls, and some.
    svr.new_task_queue = [] { return new httplib::ThreadPool(32); };
    // One request per connection: a kept-alive idle connection would hold a
    // worker, and each attempt of the query is meant to arrive on its own.
    svr.set_keep_alive_max_count(1);

    // Runs on several worker threads at once, so whatever it changes in the state is changed under
    // the lock.
    auto handler = [st](const httplib::Request& req, httplib::Response& res) {
        LoggedRequest entry{req.method, req.path, {}, req.body};
        for (const auto& [n, v] : req.headers) {
            if (!IsConnectionHeader(n))
                entry.headers.emplace_back(n, v);
        }
        const bool query = req.method == "POST" && IsQueryPath(req.path);
        PatchAttempt attempt;
        {
            // One lock spans the file line, the log entry and the attempt number, so the file and
            // the log have the same order and no two queries get the same entry. It is released
            // before answering, so a stalled attempt does not hold up the others.
            std::lock_guard lock(st->mu);
            if (st->record) {
                std::fprintf(st->record, "%s\n", PatchRecordLine(entry).c_str());
                std::fflush(st->record);
            }
            st->log.push_back(std::move(entry));
            if (query) {
                // Past the script's end `attempt` keeps its default, kAnswer: with two entries,
                // the third query gets the normal answer.
                if (st->attempts < st->options.script.size())
                    attempt = st->options.script[st->attempts];
                ++st->attempts;
            }
        }
        if (!query) {
            res.status = 404;
            res.set_content("not found\n", "text/plain");
            return;
        }
        const std::string answer = AnswerText(st->options.build, st->options.manifest);
        using Kind = PatchAttempt::Kind;
        switch (attempt.kind) {
            case Kind::kStatus:
                if (attempt.status != 200) {
                    res.status = attempt.status;
                    res.set_content("status " + std::to_string(attempt.status) + "\n", "text/plain");
                    break;
                }
                [[fallthrough]];
            case Kind::kAnswer:
                res.status = 200;
                res.set_content(answer, "text/xml");
                break;
            case Kind::kEmpty:
                res.status = 200;
                res.set_content("", "text/xml");
                break;
            case Kind::kMalformed:
                res.status = 200;
                res.set_content(kMalformed, "text/xml");
                break;
            case Kind::kBody:
                res.status = 200;
                res.set_content(attempt.body, "text/xml");
                break;
            case Kind::kDrop:
                // The provider is given the full answer's length, so the headers promise a body
                // that never comes.
                res.status = 200;
                // cpp-httplib closes the connection when the provider fails,
                // after the headers went out and before any body byte.
                res.set_content_provider(answer.size(), "text/xml",
                                         [](size_t, size_t, httplib::DataSink&) { return false; });
                break;
            case Kind::kStall: {
                std::unique_lock lock(st->mu);
                // Waiting releases the mutex, so other requests are still logged. The predicate
                // lets a stall that begins after Stop() set the flag pass at once.
                st->stopped.wait(lock, [st] { return st->stopping; });
                res.status = 503;  // sent, if at all, to a client that gave up long ago
                break;
            }
        }
    };
    svr.Get(".*", handler);
    svr.Post(".*", handler);
    svr.Put(".*", handler);
    svr.Delete(".*", handler);

    // Binding happens here and not on the listener thread, so a failure can be thrown to the
    // caller and port() is right as soon as the constructor returns.
    const int port = st->options.port;
    if (port == 0) {
        port_ = svr.bind_to_any_port("127.0.0.1");
    } else if (svr.bind_to_port("127.0.0.1", port)) {
        port_ = port;
    } else {
        port_ = -1;
    }
    if (port_ <= 0)
        throw std::runtime_error("patch-peer: cannot listen on 127.0.0.1");
    st->listener = std::thread([st] { st->server.listen_after_bind(); });
}

PatchPeer::~PatchPeer() {
    Stop();
}

std::string PatchPeer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<LoggedRequest> PatchPeer::Requests() const {
    std::lock_guard lock(state_->mu);
    return state_->log;
}

int PatchPeer::Attempts() const {
    std::lock_guard lock(state_->mu);
    return static_cast<int>(state_->attempts);
}

void PatchPeer::Stop() {
    {
        // The flag changes under the lock, so a worker between testing it and going to sleep
        // cannot miss the wake-up.
        std::lock_guard lock(state_->mu);
        state_->stopping = true;
        state_->stopped.notify_all();
    }
    // After the first Stop() the thread is no longer joinable, so a later call, such as the
    // destructor's, skips this part.
    if (state_->listener.joinable()) {
        // stop() before the listener entered its loop would be lost; wait until it runs.
        while (!state_->server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        state_->server.stop();
        state_->listener.join();
    }
}

}  // namespace zn::test
