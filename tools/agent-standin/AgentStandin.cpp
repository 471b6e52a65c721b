#include "tools/agent-standin/AgentStandin.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tools/testsupport/PeerSupport.h"

namespace zn::test {

using Json = nlohmann::ordered_json;

namespace {

using Clock = std::chrono::steady_clock;

// Tested before each read, so a head may pass this limit by up to one read buffer before the
// connection is dropped.
constexpr size_t kMaxHead = 64 * 1024;
// Bounds the HTTP Content-Length and the pipe frame length, both of which come from the peer and
// decide how much memory is set aside.
constexpr uint32_t kMaxFrame = 64u << 20;
// On Linux `sun_path` holds 108 bytes, which leaves 107 for the name and one for the closing zero.
constexpr size_t kMaxPipePath = 107;

bool EqualNoCase(const std::string& a, const std::string& b) {
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

// The error values the client takes as a failed request before reading a reply.
bool InErrorWindow(int code) {
    // Both ends of the range count: 2100 and 3003 are inside, 2099 and 0 are not. PollInstall ends
    // a job on such a code and lets it go on after another one.
    return code == 1 || code == 2 || (code >= 2100 && code <= 3003);
}

// Turns 16 bytes into 32 lowercase hex digits, high half first, so the byte 0x3f becomes "3f".
std::string RandomToken() {
    unsigned char bytes[16] = {};
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t got = read(fd, bytes, sizeof bytes);
        (void)got;
        close(fd);
    }
    static const char kHex[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token.push_back(kHex[b >> 4]);
        token.push_back(kHex[b & 15]);
    }
    return token;
}

// Sends the whole buffer, going on after short writes and interrupted calls. False means that the
// peer is gone or the socket failed, perhaps after part of the data went out.
bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        // Without MSG_NOSIGNAL a client that hangs up early would raise SIGPIPE and end the whole
        // process.
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Fills the whole buffer or returns false. An orderly close by the peer also gives false, which is
// how ServePipe notices the end of a connection.
bool ReadAll(int fd, char* data, size_t size) {
    while (size > 0) {
        ssize_t n = recv(fd, data, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Writes `text` to `path` through a temporary file and a rename, so that a
// reader never sees half of it.
bool WriteAtomically(const std::string& path, const std::string& text) {
    // The temporary file sits beside the target, so the rename stays within one file system, where
    // it replaces the old file in one step.
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out)
            return false;
        out << text;
        // A write error must show before the rename, or a cut-off file would replace a good one.
        // The inner block also closes the stream before the rename.
        if (!out.flush())
            return false;
    }
    return rename(temporary.c_str(), path.c_str()) == 0;
}

// Returns a listening socket that the caller must close, or -1 on failure. The path must fit
// kMaxPipePath, because it is copied into a fixed array.
int ListenOnPath(const std::string& path) {
    if (path.size() > kMaxPipePath)
        return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // The zeroed structure supplies the closing zero that the copy of the path below leaves out.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    // A socket file left by an earlier run would make bind fail with "address in use".
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 64) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

const char* Reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 500:
            return "Internal Server Error";
        // Scripted faults can carry a status outside this list, such as 503, and the status line
        // still needs some text.
        default:
            return "Status";
    }
}

// What a connection does with a handled request.
enum class Action {
    kAnswer,
    kClose,
    // Over HTTP this sends half the body under the full Content-Length. On a pipe the connection
    // closes without a reply.
    kClosePartial,
    // The request is held until Release or Stop, and then the connection closes without an answer.
    kHang,
    // The kPipe values shape pipe frames. ServeHttp has no case for them and sends the status and
    // body of the outcome as a normal answer.
    kPipeStatusOnly,
    kPipeZeroLength,
    kPipeShort,
    kPipeTrailingNul
};

// The defaults describe a 200 with an empty body, so FaultOutcome returns them unchanged for an
// empty-body fault.
struct Outcome {
    Action action = Action::kAnswer;
    int status = 200;
    std::string body;
    int delayMs = 0;
};

// One running job of the Agent, watched at its own URI.
struct Job {
    std::string kind;  // install, update, version, register, backfill, gamesession, uninstall
    std::string uid;
    std::string uri;
    int polls = 0;  // polls answered
    int steps = 0;  // steps taken (a poll with a scripted error takes none)
    // True while an install waits for its form. Polls then report no progress, and GameStatus
    // leaves the job out of the operations.
    bool formPending = false;
    Json form;
    // Start of the timed mode's clock. An accepted form sets it again, so time spent on the form
    // does not count as progress.
    Clock::time_point startedAt;
    // This flag and `error` are used by backfill jobs: the first poll may set them, and a posted
    // {"paused": false} clears them.
    bool paused = false;
    int error = 0;
    // Kept because PollSession reads the launch arguments long after the start request was
    // answered.
    Json body;  // the start request's body
};

}  // namespace

// Gives the first match, ignoring case. A missing header and an empty one both give "", so callers
// that must tell them apart use HasHeader.
std::string StandinRequest::Header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
        if (EqualNoCase(n, name))
            return v;
    }
    return "";
}

bool StandinRequest::HasHeader(const std::string& name) const {
    for (const auto& h : headers) {
        if (EqualNoCase(h.first, name))
            return true;
    }
    return false;
}

// State shared by the accept thread, the connection threads and the public methods. `lock` guards
// what changes while the threads run; options, port, pipe names and listeners are set before the
// accept thread starts. The protocol methods called from Serve expect the lock to be held and must
// not take it again, since the mutex is not recursive.
struct AgentStandin::State {
    StandinOptions options;
    Json scenario;
    Clock::time_point started = Clock::now();

    mutable std::mutex lock;
    // One condition variable serves delays, hangs, farewells and stopping, so each wait needs its
    // own condition to ignore wake-ups meant for others.
    mutable std::condition_variable changed;
    // Ends the waits and turns new connections away, while `stopped` makes a second call of Stop
    // return at once.
    bool stopping = false;
    bool stopped = false;
    // A counter rather than a flag: a hang remembers the value it started with, so a release frees
    // those already waiting and leaves later ones held.
    uint64_t releases = 0;

    int port = 0;
    int httpListener = -1;
    int pipeListeners[2] = {-1, -1};
    // A pipe whose write end lets Stop wake the accept thread out of a poll that has no timeout.
    int wake[2] = {-1, -1};
    std::string pipeNames[2];
    std::thread acceptThread;

    struct Connection {
        std::thread thread;
        std::atomic<bool> done{false};
        // Set to -1 under the lock when the thread closes its socket, so Stop cannot shut down a
        // number that has since been given to another file.
        int fd = -1;
    };
    // A list keeps its elements in place. Each connection thread holds a reference to its own
    // element, which a growing vector would break.
    std::list<Connection> connections;  // guarded by `lock`

    std::string authorization = RandomToken();
    // When false, the probe shows an empty authorization and a request passes with whatever
    // Authorization value it sends, since the client has no way to learn the right one.
    bool reportAuthorization = true;
    std::string version;
    std::string session;

    Json games = Json::object();
    Json registrations = Json::array();
    Json optInFeedback;
    std::map<std::string, Job> jobs;  // by URI
    // Counts up and is not reset, so the URI of a finished job is not given out again and a late
    // poll of it gets 404.
    int nextJob = 1;
    int agentUpdatePolls = 0;
    std::vector<StandinFault> faults;
    std::vector<StandinRequest> log;
    bool farewell = false;

    // ---- set-up -------------------------------------------------------------------

    void Load() {
        version = scenario.value("version", std::string("2.4.0.1200"));
        // The session from the options wins over the one in the scenario. With neither, the
        // process id makes one up, such as "standin-412".
        session = !options.session.empty() ? options.session
                                           : scenario.value("session", "standin-" + std::to_string(getpid()));
        if (scenario.value("report_authorization", true) == false)
            reportAuthorization = false;
        if (scenario.contains("games") && scenario["games"].is_object())
            games = scenario["games"];
        // Skips reading the saved state, but later changes are still written to the same file.
        const bool fresh = scenario.value("fresh_state", false);
        if (!options.stateFile.empty() && !fresh) {
            std::ifstream in(options.stateFile, std::ios::binary);
            if (in) {
                std::stringstream text;
                text << in.rdbuf();
                // Parsing without exceptions turns a damaged file into a value that is not an
                // object, so the games of the scenario stay in use.
                Json saved = Json::parse(text.str(), nullptr, false);
                if (saved.is_object()) {
                    // Saved games replace those of the scenario as a whole. A game added to the
                    // scenario later therefore stays unseen while the state file holds its own
                    // list.
                    if (saved.contains("games") && saved["games"].is_object())
                        games = saved["games"];
                    if (saved.contains("registrations") && saved["registrations"].is_array())
                        registrations = saved["registrations"];
                    if (saved.contains("opt_in_feedback"))
                        optInFeedback = saved["opt_in_feedback"];
                }
            }
        }
        if (scenario.contains("faults") && scenario["faults"].is_array()) {
            for (const Json& f : scenario["faults"])
                faults.push_back(FaultFromJson(f));
        }
    }

    // Reads one scripted fault. Missing members get defaults: kind "status", one use, status 500,
    // and empty filters that match whatever comes.
    static StandinFault FaultFromJson(const Json& f) {
        static const std::map<std::string, StandinFault::Kind> kinds = {
            {"status", StandinFault::Kind::kStatus},
            {"error_member", StandinFault::Kind::kErrorMember},
            {"empty_body", StandinFault::Kind::kEmptyBody},
            {"not_json", StandinFault::Kind::kNotJson},
            {"delay", StandinFault::Kind::kDelay},
            {"hang", StandinFault::Kind::kHang},
            {"close", StandinFault::Kind::kClose},
            {"close_partial", StandinFault::Kind::kClosePartial},
            {"pipe_status_only", StandinFault::Kind::kPipeStatusOnly},
            {"pipe_zero_length", StandinFault::Kind::kPipeZeroLength},
            {"pipe_short", StandinFault::Kind::kPipeShort},
            {"pipe_trailing_nul", StandinFault::Kind::kPipeTrailingNul},
        };
        StandinFault fault;
        auto kind = kinds.find(f.value("kind", std::string("status")));
        // An unknown name leaves the kind that StandinFault starts with and raises no error.
        if (kind != kinds.end())
            fault.kind = kind->second;
        fault.method = f.value("method", std::string());
        fault.pathPattern = f.value("path", std::string());
        fault.transport = f.value("transport", std::string());
        fault.includeProbe = f.value("include_probe", false);
        fault.count = f.value("count", 1);
        fault.status = f.value("status", 500);
        fault.error = f.value("error", 0);
        fault.delayMs = f.value("delay_ms", 0);
        fault.body = f.value("body", std::string());
        return fault;
    }

    std::string PortFile() const {
        const std::string& app = options.appPath;
        const size_t slash = app.rfind('/');
        const size_t dot = app.rfind('.');
        // A dot counts as an extension if it stands after the last slash: "/opt/Agent.app" gives
        // "/opt/Agent.dat", while "/opt/v1.2/agent" gives "/opt/v1.2/agent.dat".
        if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
            return app.substr(0, dot) + ".dat";
        return app + ".dat";
    }

    // ---- state --------------------------------------------------------------------

    Json Snapshot() const {
        // The part of the state that outlives the process. Jobs, faults and the request log are
        // left out, so after a restart the old job URIs answer 404.
        Json state = Json::object();
        state["games"] = games;
        state["registrations"] = registrations;
        state["opt_in_feedback"] = optInFeedback;
        return state;
    }

    // Runs with the lock held, which also keeps two threads from writing the same temporary file
    // at once. Without a state file it does nothing.
    void Save() {
        if (!options.stateFile.empty())
            WriteAtomically(options.stateFile, Snapshot().dump(2) + "\n");
    }

    int64_t NowMs() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    }

    // Finds the game or creates an entry that is not installed. Even a lookup through here
    // therefore makes the game appear in GameList.
    Json& Game(const std::string& uid) {
        if (!games.contains(uid)) {
            games[uid] = Json{{"installed", false}, {"members", Json::object()}};
        }
        return games[uid];
    }

    bool Installed(const std::string& uid) const {
        // The check for the key comes first because reading a missing key from a const JSON object
        // is undefined. Unlike Game, this creates no entry.
        return games.contains(uid) && games[uid].value("installed", false);
    }

    // Files a new job under the next URI, starting with "/job/1". The returned reference points
    // into the map and holds until that job is erased, as std::map does not move its elements.
    Job& NewJob(const std::string& kind, const std::string& uid, const Json& body) {
        const std::string uri = "/job/" + std::to_string(nextJob++);
        Job& job = jobs[uri];
        job.kind = kind;
        job.uid = uid;
        job.uri = uri;
        job.startedAt = Clock::now();
        job.body = body;
        return job;
    }

    // ---- faults ---------------------------------------------------------------------

    static bool IsProbe(const StandinRequest& r) {
        // A client that does not know the authorization yet asks without the header. With the
        // header, the same GET /agent is a poll for the agent's own update.
        return r.method == "GET" && r.path == "/agent" && !r.HasHeader("Authorization");
    }

    // Takes the first fault in list order whose filters all match, and uses up one of its turns. A
    // fault with count 2 hits two matching requests and is then removed.
    bool TakeFault(const StandinRequest& r, StandinFault* taken) {
        for (auto it = faults.begin(); it != faults.end(); ++it) {
            if (it->count <= 0)
                continue;
            if (!it->method.empty() && it->method != r.method)
                continue;
            if (!it->pathPattern.empty() && fnmatch(it->pathPattern.c_str(), r.path.c_str(), 0) != 0)
                continue;
            if (!it->transport.empty() && it->transport != r.transport)
                continue;
            // Probes are spared unless the fault asks for them, so a fault without filters is not
            // used up by a client looking for the agent.
            if (IsProbe(r) && !it->includeProbe)
                continue;
            *taken = *it;
            // The fault was copied out above because erasing ends the iterator. The return right
            // after keeps the loop from using it again.
            if (--it->count == 0)
                faults.erase(it);
            return true;
        }
        return false;
    }

    // Builds the outcome that takes the place of the normal answer. For trailing-NUL and
    // partial-close faults, Serve uses just the action from it.
    static Outcome FaultOutcome(const StandinFault& f) {
        Outcome o;
        switch (f.kind) {
            case StandinFault::Kind::kStatus:
                o.status = f.status;
                o.body = f.body.empty() ? Json{{"message", "scripted status"}}.dump() : f.body;
                break;
            // The HTTP status stays 200, so the client finds this failure by reading the body.
            case StandinFault::Kind::kErrorMember:
                o.body = Json{{"error", f.error},
                              {"error_message", " scripted failure \n"},
                              {"error_details", {{"reason", "scripted"}}}}
                             .dump();
                break;
            case StandinFault::Kind::kEmptyBody:
                break;
            case StandinFault::Kind::kNotJson:
                o.body = "this is not JSON";
                break;
            case StandinFault::Kind::kHang:
                o.action = Action::kHang;
                break;
            case StandinFault::Kind::kClose:
                o.action = Action::kClose;
                break;
            case StandinFault::Kind::kClosePartial:
                o.action = Action::kClosePartial;
                break;
            case StandinFault::Kind::kPipeStatusOnly:
                o.action = Action::kPipeStatusOnly;
                break;
            case StandinFault::Kind::kPipeZeroLength:
                o.action = Action::kPipeZeroLength;
                break;
            case StandinFault::Kind::kPipeShort:
                o.action = Action::kPipeShort;
                break;
            case StandinFault::Kind::kPipeTrailingNul:
                o.action = Action::kPipeTrailingNul;
                break;
            case StandinFault::Kind::kDelay:
                break;  // answers as usual, see Serve
        }
        return o;
    }

    // ---- the protocol -----------------------------------------------------------------

    static Outcome Reply(int status, const Json& body) {
        return Outcome{Action::kAnswer, status, body.dump(), 0};
    }
    static Outcome NotFound() { return Reply(404, Json{{"error_message", "not found"}}); }
    static Outcome BadRequest(const std::string& why) { return Reply(400, Json{{"error_message", why}}); }

    // Written by hand: the client reads these members by text search, which
    // expects one blank after each colon.
    std::string ProbeBody() const {
        // A withheld authorization leaves the member in place with an empty value, so the text
        // search still finds its name.
        const std::string auth = reportAuthorization ? authorization : "";
        // The version and session are inserted without escaping, so they must hold no quote or
        // backslash.
        return "{\n  \"version\": \"" + version + "\",\n  \"pid\": " + std::to_string(getpid()) +
               ",\n  \"user_id\": \"" + std::to_string(getuid()) + "\",\n  \"authorization\": \"" + auth +
               "\",\n  \"session\": \"" + session + "\"\n}\n";
    }

    // The header must be present in either mode. After RotateAuthorization the old value gets 401
    // until the client probes again.
    bool Authorized(const StandinRequest& r) const {
        if (!r.HasHeader("Authorization"))
            return false;
        return !reportAuthorization || r.Header("Authorization") == authorization;
    }

    // Picks the answer by path and method, under the lock. The order matters: the probe comes
    // before the authorization check, because the client gets its authorization from it, and the
    // body check comes before the POST routes. `body` is null unless the request held a JSON
    // object.
    Outcome Handle(const StandinRequest& r, const Json* body) {
        if (IsProbe(r))
            return Outcome{Action::kAnswer, 200, ProbeBody(), 0};
        if (!Authorized(r))
            return Reply(401, Json{{"error_message", "unauthorized"}});

        const std::string& m = r.method;
        const std::string& p = r.path;
        const bool post = m == "POST";
        // From here on a POST has a body, so the branches below use the pointer without a test. A
        // JSON array or number is refused here too.
        if (post && body == nullptr)
            return BadRequest("the body is not JSON");

        if (p == "/agent") {
            if (m == "DELETE") {
                farewell = true;
                // Wakes WaitForFarewell, which sleeps on the same condition variable.
                changed.notify_all();
                return Reply(200, Json::object());
            }
            if (m == "GET")
                return AgentUpdatePoll();
            if (post) {
                if (body->contains("opt_in_feedback")) {
                    optInFeedback = (*body)["opt_in_feedback"];
                    Save();
                }
                return Reply(200, Json::object());
            }
            return Reply(405, Json::object());
        }
        if (p == "/game" && m == "GET")
            return GameList();
        if (p.rfind("/game/", 0) == 0) {
            // Six is the length of "/game/", so "/game/ember" gives "ember".
            const std::string uid = p.substr(6);
            if (m == "GET")
                return GameStatus(uid);
            if (m == "DELETE") {
                if (!Installed(uid))
                    return NotFound();
                // The game still counts as installed here; the second poll of this job removes it.
                Job& job = NewJob("uninstall", uid, Json::object());
                return Reply(200, Json{{"response_uri", job.uri}});
            }
            return Reply(405, Json::object());
        }
        if (p.rfind("/install/", 0) == 0 && m == "DELETE")
            return Reply(200, Json::object());
        // A POST that matches no route in this block goes on to the job lookup below, because form
        // answers and resume requests are posted to the job's own URI.
        if (post) {
            const std::string uid = body->value("uid", std::string());
            if (p == "/install")
                return StartInstall(uid, *body);
            if (p == "/update" || p == "/version" || p == "/backfill" || p == "/gamesession") {
                if (!Installed(uid))
                    return NotFound();
                // The path without its slash becomes the kind, "/version" giving "version", and
                // Poll compares against exactly these names. A new path here needs a matching
                // branch there.
                Job& job = NewJob(p.substr(1), uid, *body);
                return Reply(200, Json{{"response_uri", job.uri}});
            }
            if (p == "/register") {
                // Unlike an update, registering needs no installed game: PollRegister creates the
                // entry when it finishes.
                Job& job = NewJob("register", uid, *body);
                return Reply(200, Json{{"response_uri", job.uri}});
            }
            if (p == "/createshortcut")
                return Reply(200, Json::object());
        }
        // Finished and deleted jobs have left the map, so a request for one ends in the 404 at the
        // bottom.
        auto job = jobs.find(p);
        if (job != jobs.end()) {
            if (m == "GET")
                return Poll(job->second);
            if (m == "DELETE") {
                // A background download paused by an error stays resumable:
                // posting {"paused": false} to it carries on.
                if (!(job->second.kind == "backfill" && job->second.paused))
                    jobs.erase(job);
                return Reply(200, Json::object());
            }
            if (post)
                return Answer(job->second, *body);
            return Reply(405, Json::object());
        }
        return NotFound();
    }

    Outcome GameList() {
        Json list = Json::object();
        for (const auto& [uid, game] : games.items())
            list[uid] = Json{{"link", "/game/" + uid}};
        // Added after the real games, so an extra entry with the same name replaces the real one.
        if (scenario.contains("game_list_extra") && scenario["game_list_extra"].is_object()) {
            for (const auto& [name, value] : scenario["game_list_extra"].items())
                list[name] = value;
        }
        return Reply(200, list);
    }

    Outcome GameStatus(const std::string& uid) {
        // A flipping game answers 200 and 404 by turns, one status poll each.
        const bool installed = Installed(uid);
        // The answer uses the value read before the flip: an installed game answers 200 now, 404
        // on the next status poll, then 200 again.
        if (games.contains(uid) && games[uid].value("flip_status", false))
            games[uid]["installed"] = !installed;
        if (!installed)
            return NotFound();
        const Json& game = games[uid];
        // Copies, so the operations added below go into the reply and not into the saved state.
        Json status = game.value("members", Json::object());
        Json operations = game.value("operations", Json::array());
        for (const auto& [uri, job] : jobs) {
            // A job shows up as one small object, such as {"update": "/job/3"}. Registrations and
            // installs still waiting for their form are left out.
            if (job.uid == uid && job.kind != "register" && !job.formPending)
                operations.push_back(Json{{job.kind, uri}});
        }
        status["operations"] = operations;
        return Reply(200, status);
    }

    // ---- install and its form ------------------------------------------------------

    Json InstallConfig(const std::string& uid) {
        // Going through Game creates the entry, so an install request lists the game before it is
        // installed.
        Json& game = Game(uid);
        return game.value("install", Json::object());
    }

    // Builds an unanswered form in which each section starts with error 0. Values come from the
    // game's "install" settings, with fixed defaults for those not given.
    Json NewForm(const std::string& uid) {
        const Json config = InstallConfig(uid);
        const Json languages = config.value("languages", Json::array({"enUS", "deDE", "frFR"}));
        const std::string dirName = config.value("dirname", uid);
        Json form = Json::object();
        form["eula"] = Json{{"url", config.value("eula_url", std::string("http://127.0.0.1/eula"))},
                            {"eula", false},
                            {"error", 0}};
        form["game_dir"] = Json{{"required_space", config.value("required_space", 1048576)},
                                {"default", config.value("default_dir", "/Applications/" + dirName)},
                                {"dirname", dirName},
                                {"game_dir", ""},
                                {"error", 0}};
        form["language"] = Json{{"list", languages},
                                {"default", Json::array({languages.empty() ? "enUS" : languages[0]})},
                                {"language", Json::array()},
                                {"error", 0}};
        form["finalized"] = false;
        return form;
    }

    // Refuses an empty uid, missing or wrongly typed instructions, and a game already installed.
    // Otherwise it creates the job and answers 201 with a form, or 200 when the game's settings
    // turn the form off and the first poll can start the work.
    Outcome StartInstall(const std::string& uid, const Json& body) {
        if (uid.empty() || !body.contains("instructions_patch_url") ||
            !body["instructions_patch_url"].is_string() || !body.contains("instructions_product") ||
            !body["instructions_product"].is_string() || !body.contains("instructions_dataset") ||
            !body["instructions_dataset"].is_array())
            return BadRequest("install instructions missing");
        if (Installed(uid))
            return BadRequest("already installed");
        const Json config = InstallConfig(uid);
        Job& job = NewJob("install", uid, body);
        if (config.value("form", true)) {
            job.formPending = true;
            job.form = NewForm(uid);
            return Reply(201, Json{{"form", job.form}, {"response_uri", job.uri}});
        }
        return Reply(200, Json{{"response_uri", job.uri}});
    }

    // The answers fill the form; each section says what is still wrong.
    Outcome Answer(Job& job, const Json& answers) {
        // A backfill job has no form: {"paused": false} resumes it, and other posts change
        // nothing.
        if (job.kind == "backfill") {
            if (answers.contains("paused") && answers["paused"] == false) {
                job.paused = false;
                job.error = 0;
            }
            return Reply(200, Json{{"response_uri", job.uri}});
        }
        if (job.kind != "install" || !job.formPending)
            return Reply(200, Json{{"response_uri", job.uri}});  // a repeated post, tolerated
        Json& form = job.form;
        const std::string dir = answers.value("game_dir", std::string());
        const bool eula = answers.value("eula", false);
        // A language member that is missing or not an array counts as no choice, which gives error
        // 2104 below.
        Json chosen = answers.contains("language") && answers["language"].is_array() ? answers["language"]
                                                                                     : Json::array();
        const Json& list = form["language"]["list"];
        bool languagesOk = !chosen.empty();
        // One language that was not offered spoils the whole choice: with "enUS" and "deDE" on
        // offer, ["enUS", "itIT"] is refused.
        for (const Json& l : chosen) {
            if (std::find(list.begin(), list.end(), l) == list.end())
                languagesOk = false;
        }
        form["game_dir"]["game_dir"] = dir;
        // The directory must be absolute: "/Games" gives 0, while "Games" and an empty text give
        // 2102.
        form["game_dir"]["error"] = !dir.empty() && dir[0] == '/' ? 0 : 2102;
        form["eula"]["eula"] = eula;
        form["eula"]["error"] = eula ? 0 : 2103;
        form["language"]["language"] = chosen;
        form["language"]["error"] = languagesOk ? 0 : 2104;
        const bool satisfied = form["game_dir"]["error"] == 0 && eula && languagesOk;
        // Correct answers alone do not start the install. Without "finalized" the client gets 202
        // and the form with its errors at zero, and has to post again.
        if (satisfied && answers.value("finalized", false)) {
            job.formPending = false;
            job.startedAt = Clock::now();
            // Stored before the install has finished. Poll replies include the members once the
            // game counts as installed.
            Game(job.uid)["members"]["install_dir"] = dir;
            Save();
            return Reply(200, Json{{"response_uri", job.uri}});
        }
        form["finalized"] = false;
        return Reply(202, Json{{"form", form}, {"response_uri", job.uri}});
    }

    // ---- polls ----------------------------------------------------------------------------

    // The step a job has reached: one per poll, or one per `seconds_per_step`
    // seconds in the timed mode.
    size_t StepOf(const Job& job, size_t count) const {
        // `count` must be at least 1, since count - 1 would wrap around at zero. With 2 seconds a
        // step, a job that has run for 5 seconds is at step 2; with the default of 0, the steps
        // taken decide.
        const double seconds = scenario.value("seconds_per_step", 0.0);
        size_t step = static_cast<size_t>(job.steps);
        if (seconds > 0) {
            const double elapsed = std::chrono::duration<double>(Clock::now() - job.startedAt).count();
            step = static_cast<size_t>(elapsed / seconds);
        }
        // A job polled beyond its last step stays there.
        return std::min(step, count - 1);
    }

    Json ScriptedError(const Job& job) const {
        const Json config =
            games.contains(job.uid) ? games[job.uid].value("install", Json::object()) : Json();
        // The key is the number of polls answered before this one, so "0" means the first poll.
        // Polls made while the form was open count as well.
        const std::string key = std::to_string(job.polls);
        if (config.is_object() && config.contains("poll_errors") && config["poll_errors"].contains(key))
            return config["poll_errors"][key];
        return Json();
    }

    // Hands the job to the handler for its kind. A handler may erase the job, which ends the
    // reference, so the job must not be used after the call.
    Outcome Poll(Job& job) {
        const std::string uri = job.uri;
        Outcome out;
        if (job.kind == "install" || job.kind == "update")
            out = PollInstall(job);
        else if (job.kind == "version")
            out = PollVersion(job);
        else if (job.kind == "register")
            out = PollRegister(job);
        else if (job.kind == "backfill")
            out = PollBackfill(job);
        else if (job.kind == "gamesession")
            out = PollSession(job);
        else
            out = PollUninstall(job);
        return out;
    }

    // Reports one step of an install or update. Without the timed mode, an install answers 1001 at
    // 0.3, then 1003 at 0.7, then 1004 at 1.0 and is gone; an update answers 1002 at 0.5, then
    // 1004. A scripted error is laid over the reply and holds the step back.
    Outcome PollInstall(Job& job) {
        static const int kInstallStates[] = {1001, 1003, 1004};
        static const int kUpdateStates[] = {1002, 1004};
        static const double kInstallProgress[] = {0.3, 0.7, 1.0};
        static const double kUpdateProgress[] = {0.5, 1.0};
        const bool install = job.kind == "install";
        // The poll is counted but no step is taken, so the work starts at its first step once the
        // form is accepted.
        if (job.formPending) {
            ++job.polls;
            return Reply(200, Json{{"state", 1001}, {"progress", 0.0}, {"playable_progress", 0.0}});
        }
        // Must match the lengths of the state and progress tables, which share one index.
        const size_t count = install ? 3 : 2;
        const size_t step = StepOf(job, count);
        const int state = install ? kInstallStates[step] : kUpdateStates[step];
        const double progress = install ? kInstallProgress[step] : kUpdateProgress[step];
        Json reply = Json{{"state", state},           {"progress", progress}, {"playable_progress", progress},
                          {"download_rate", 1048576}, {"paused", false},      {"error", 0}};
        // Read before the counter goes up, because the scripted errors are numbered from zero.
        Json error = ScriptedError(job);
        ++job.polls;
        bool ended = false;
        if (error.is_object()) {
            for (const auto& [name, value] : error.items())
                reply[name] = value;
            // An error outside the window leaves the job alive, and in the untimed mode the next
            // poll reports the same step again.
            ended = InErrorWindow(error.value("error", 0));
        } else {
            ++job.steps;
            // The game counts as installed from 1003 on, before the job ends. 1004 is tested too,
            // because a timed job may pass 1003 between two polls.
            if (state == 1003 || state == 1004) {
                Json& game = Game(job.uid);
                // The configured members are copied once, when the game becomes installed. An
                // update finds it installed already and changes nothing.
                if (!game.value("installed", false)) {
                    game["installed"] = true;
                    const Json config = game.value("install", Json::object());
                    const Json members = config.value("members", Json::object());
                    for (const auto& [name, value] : members.items())
                        game["members"][name] = value;
                    Save();
                }
            }
            ended = state == 1004;
        }
        // Merged last, so a game member with the same name as a reply field wins over it.
        if (Installed(job.uid)) {
            for (const auto& [name, value] : games[job.uid]["members"].items())
                reply[name] = value;
        }
        // Comes after the last use of `job`, which this call destroys.
        if (ended)
            jobs.erase(job.uri);
        return Reply(200, reply);
    }

    // A version check takes a single poll. It answers with the game's members, fills in the three
    // fields the client may miss, sets the state to 1004 and drops the job.
    Outcome PollVersion(Job& job) {
        Json reply = games[job.uid].value("members", Json::object());
        reply["state"] = 1004;
        reply["playable"] = reply.value("playable", true);
        reply["needs_rebase"] = reply.value("needs_rebase", false);
        reply["local_version"] = reply.value("local_version", std::string());
        jobs.erase(job.uri);
        return Reply(200, reply);
    }

    Outcome PollRegister(Job& job) {
        const int waits = scenario.value("register_waits", 2);
        // With the default of 2, the first two polls answer 1008 and the third answers 1009.
        if (job.polls++ < waits)
            return Reply(200, Json{{"status", 1008}});
        const std::string uid = job.uid.empty() ? std::string("emberwild") : job.uid;
        // Creates the entry if needed, so the game named in `result_uri` is in the game list.
        Game(uid);
        // Registering a game again must not add it to the list a second time.
        if (std::find(registrations.begin(), registrations.end(), uid) == registrations.end())
            registrations.push_back(uid);
        Save();
        Json reply = Json{{"status", 1009}, {"result_uri", "/game/" + uid}};
        jobs.erase(job.uri);
        return Reply(200, reply);
    }

    Outcome PollBackfill(Job& job) {
        const Json states = scenario.value("backfill_states", Json::array({1200}));
        const int pauseError = scenario.value("backfill_pause_error", 0);
        // Tests the first poll alone; otherwise a resumed job would be paused again by its next
        // poll.
        if (job.polls++ == 0 && pauseError != 0) {
            job.paused = true;
            job.error = pauseError;
        }
        // Paused polls take no step, so in the untimed mode the job resumes where it was.
        if (job.paused) {
            return Reply(200, Json{{"state", 1005},
                                   {"paused", true},
                                   {"error", job.error},
                                   {"error_message", "paused"},
                                   {"error_details", Json::object()}});
        }
        // An empty list is treated as one step to meet the rule of StepOf, and the next lines then
        // answer 1200 without reading the list.
        const size_t step = StepOf(job, std::max<size_t>(states.size(), 1));
        ++job.steps;
        const int state = states.empty() ? 1200 : states[step].get<int>();
        // The last state is answered again until the job is stopped.
        return Reply(200, Json{{"state", state}, {"progress", 1.0}, {"paused", false}, {"error", 0}});
    }

    Outcome PollSession(Job& job) {
        const int polls = scenario.value("session_polls", 2);
        // With the default of 2, two polls report a running process. The third gets an empty
        // object and removes the job.
        if (job.polls++ >= polls) {
            jobs.erase(job.uri);
            return Reply(200, Json::object());
        }
        std::string arguments;
        if (job.body.contains("launch_arguments") && job.body["launch_arguments"].is_array()) {
            for (const Json& a : job.body["launch_arguments"]) {
                if (!arguments.empty())
                    arguments += " ";
                // A value that is not a string goes in as its JSON text, so the number 5 becomes
                // "5".
                arguments += a.is_string() ? a.get<std::string>() : a.dump();
            }
        }
        const std::string dir = games[job.uid]["members"].value("install_dir", std::string("/Applications"));
        Json reply = Json::object();
        // Five is the length of "/job/", so the session of "/job/7" is listed under "7".
        reply[job.uri.substr(5)] = Json{{"pid", 4000 + nextJob},
                                        {"launch_path", dir + "/" + job.uid + ".app"},
                                        {"launch_arguments", arguments}};
        return Reply(200, reply);
    }

    // Takes two polls: the first reports that the work is not complete, the second marks the game
    // as not installed. The other members stay, and just the install directory is dropped.
    Outcome PollUninstall(Job& job) {
        if (job.polls++ == 0)
            return Reply(200, Json{{"uninstall_complete", false}});
        Json& game = Game(job.uid);
        game["installed"] = false;
        game["members"].erase("install_dir");
        Save();
        jobs.erase(job.uri);
        return Reply(200, Json{{"uninstall_complete", true}});
    }

    Outcome AgentUpdatePoll() {
        const Json states = scenario.value("agent_update_states", Json::array({1004}));
        // The test for an empty list keeps size() - 1 from wrapping around.
        const size_t last = states.empty() ? 0 : states.size() - 1;
        const size_t step = std::min<size_t>(static_cast<size_t>(agentUpdatePolls++), last);
        const int state = states.empty() ? 1004 : states[step].get<int>();
        // Three states give 0, 0.5 and 1. A single state gives 1 directly, which avoids a division
        // by zero.
        const double progress = last == 0 ? 1.0 : static_cast<double>(step) / static_cast<double>(last);
        return Reply(200, Json{{"state", state}, {"progress", progress}, {"version", version}});
    }

    // ---- one request, any transport ----------------------------------------------------

    // Logs the request, applies a fault or the protocol, and waits as asked.
    Outcome Serve(StandinRequest request) {
        request.timeMs = NowMs();
        Json parsed;
        if (!request.body.empty()) {
            // A parse error gives a discarded value rather than an exception. Just JSON objects
            // count as a usable body, because Handle looks members up by name.
            parsed = Json::parse(request.body, nullptr, false);
            request.bodyIsJson = !parsed.is_discarded() && parsed.is_object();
        }
        Outcome outcome;
        StandinFault fault;
        bool delayed = false;
        {
            // Fault, answer and log entry happen under one lock, so the log shows requests in the
            // order in which they changed the state.
            std::lock_guard<std::mutex> hold(lock);
            bool faulted = TakeFault(request, &fault);
            // A delay fault keeps the normal answer and sends it late. Clearing `faulted` leads on
            // to Handle below.
            if (faulted && fault.kind == StandinFault::Kind::kDelay) {
                outcome.delayMs = fault.delayMs;
                delayed = true;
                faulted = false;
            }
            // These two change how the normal answer goes out; the others replace it.
            const bool shapesAnswer = faulted && (fault.kind == StandinFault::Kind::kPipeTrailingNul ||
                                                  fault.kind == StandinFault::Kind::kClosePartial);
            if (faulted && !shapesAnswer) {
                outcome = FaultOutcome(fault);
            } else {
                // Handle returns a fresh outcome with no delay, so the value has to be saved and
                // put back.
                const int delay = outcome.delayMs;
                outcome = Handle(request, request.bodyIsJson ? &parsed : nullptr);
                outcome.delayMs = delay;
                if (shapesAnswer)
                    outcome.action = FaultOutcome(fault).action;
            }
            // The log shows 0 for requests that were closed, held or given a malformed pipe reply,
            // and the real status for the rest.
            request.status = outcome.action == Action::kAnswer ||
                                     outcome.action == Action::kPipeTrailingNul ||
                                     outcome.action == Action::kClosePartial
                                 ? outcome.status
                                 : 0;
            // Must come before the request is moved into the log.
            Record(request);
            log.push_back(std::move(request));
            changed.notify_all();
        }
        // Both waits take the lock themselves, so they must run outside the block above. Other
        // connections are served meanwhile, and the request is already in the log while it waits.
        if (delayed)
            WaitUnlessStopped(outcome.delayMs);
        if (outcome.action == Action::kHang)
            HoldUntilReleased();
        return outcome;
    }

    // Appends one JSON line for each request. The caller holds the lock, so lines from different
    // connections do not mix.
    void Record(const StandinRequest& r) {
        if (options.recordFile.empty())
            return;
        Json line = Json{{"transport", r.transport}, {"method", r.method}, {"path", r.path}};
        Json headers = Json::array();
        for (const auto& [n, v] : r.headers)
            headers.push_back(Json::array({n, v}));
        line["headers"] = headers;
        line["body"] = r.body;
        line["body_is_json"] = r.bodyIsJson;
        line["time_ms"] = r.timeMs;
        line["status"] = r.status;
        line["pid"] = getpid();
        std::ofstream out(options.recordFile, std::ios::app | std::ios::binary);
        // Bodies may hold bytes that are not valid UTF-8; the replace handler swaps them for a
        // substitute character where dump would otherwise throw. An indent of -1 keeps the record
        // on one line.
        out << line.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
    }

    void WaitUnlessStopped(int ms) {
        std::unique_lock<std::mutex> hold(lock);
        // The condition tests `stopping` alone, so a release or farewell that wakes this wait does
        // not shorten the delay.
        changed.wait_for(hold, std::chrono::milliseconds(ms), [this] { return stopping; });
    }

    void HoldUntilReleased() {
        std::unique_lock<std::mutex> hold(lock);
        // Read under the lock: a release made before this point does not count, and one made after
        // it cannot be missed.
        const uint64_t seen = releases;
        changed.wait(hold, [&] { return stopping || releases != seen; });
    }

    // ---- HTTP --------------------------------------------------------------------------

    void ServeHttp(int fd) {
        // Serves one request for each connection: read the head, then the body by Content-Length,
        // then answer and return. Returning without an answer is how errors and close faults reach
        // the client, since the thread closes the socket afterwards.
        std::string head;
        char buffer[16384];
        size_t end;
        // The search covers the whole head again after each read, so an end mark split between two
        // reads is found.
        while ((end = head.find("\r\n\r\n")) == std::string::npos) {
            if (head.size() > kMaxHead)
                return;
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            head.append(buffer, static_cast<size_t>(n));
        }
        // The last read may already hold part of the body. It is taken out before the head is cut.
        std::string body = head.substr(end + 4);
        head.resize(end);
        StandinRequest request;
        request.transport = "http";
        std::istringstream lines(head);
        std::string line;
        std::getline(lines, line);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::istringstream requestLine(line);
        std::string target;
        requestLine >> request.method >> target;
        if (target.rfind("http://", 0) == 0) {
            const size_t slash = target.find('/', 7);
            target = slash == std::string::npos ? "/" : target.substr(slash);
        }
        request.path = target.substr(0, target.find('?'));
        size_t contentLength = 0;
        bool expectContinue = false;
        while (std::getline(lines, line)) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            const size_t colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            std::string name = line.substr(0, colon);
            std::string value = line.substr(colon + 1);
            // A value made up of blanks has no first other character, and erasing up to the end
            // leaves it empty.
            value.erase(0, value.find_first_not_of(" \t"));
            if (EqualNoCase(name, "Content-Length"))
                contentLength = static_cast<size_t>(std::strtoull(value.c_str(), nullptr, 10));
            if (EqualNoCase(name, "Expect") && EqualNoCase(value, "100-continue"))
                expectContinue = true;
            request.headers.emplace_back(std::move(name), std::move(value));
        }
        // Such a client holds its body back until it gets this line or gives up waiting. It is not
        // sent if the whole body is here already.
        if (expectContinue && body.size() < contentLength) {
            static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
            WriteAll(fd, kContinue, sizeof kContinue - 1);
        }
        // Checked before the resize below, which reserves as much memory as the peer asked for.
        if (contentLength > kMaxFrame)
            return;
        if (body.size() < contentLength) {
            const size_t have = body.size();
            body.resize(contentLength);
            if (!ReadAll(fd, body.data() + have, contentLength - have))
                return;
        }
        // Drops bytes that arrived beyond the stated length.
        body.resize(contentLength);
        request.body = std::move(body);

        Outcome out = Serve(std::move(request));
        // By now a hang has been released, and it ends like a close.
        if (out.action == Action::kClose || out.action == Action::kHang)
            return;
        std::string answer =
            "HTTP/1.1 " + std::to_string(out.status) + " " + Reason(out.status) +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(out.body.size()) +
            "\r\nConnection: close\r\n\r\n";
        if (out.action == Action::kClosePartial) {
            // The header has already promised the full length, so a body of 10 bytes sends 5 and
            // the client sees the connection end too soon.
            answer.append(out.body, 0, out.body.size() / 2);
        } else {
            answer += out.body;
        }
        WriteAll(fd, answer.data(), answer.size());
    }

    // ---- the named pipe ----------------------------------------------------------------

    void ServePipe(int fd) {
        // Unlike HTTP, a pipe connection carries one request after another until the client closes
        // it, a frame is bad or a fault ends it.
        for (;;) {
            uint32_t length;
            // The length is four bytes in the byte order of the machine. It is checked before the
            // buffer for the message is created.
            if (!ReadAll(fd, reinterpret_cast<char*>(&length), sizeof length) || length > kMaxFrame)
                return;
            std::string message(length, '\0');
            if (length != 0 && !ReadAll(fd, message.data(), length))
                return;
            // An empty frame is skipped and gets no reply.
            if (length == 0)
                continue;
            // method \0 path \0 {name:value\n}* \0 body \0
            StandinRequest request;
            request.transport = "pipe";
            size_t at = 0;
            // Takes the text up to the next NUL and moves past it. A missing NUL takes the rest,
            // so a message cut short leaves the later fields empty.
            auto field = [&](std::string* out) {
                const size_t nul = message.find('\0', at);
                if (nul == std::string::npos) {
                    *out = message.substr(at);
                    at = message.size();
                    return;
                }
                *out = message.substr(at, nul - at);
                at = nul + 1;
            };
            std::string headers;
            field(&request.method);
            field(&request.path);
            field(&headers);
            if (at < message.size()) {
                // The body takes everything that is left, including NULs within it, and loses just
                // the one that closes it.
                request.body = message.substr(at);
                if (!request.body.empty() && request.body.back() == '\0')
                    request.body.pop_back();
            }
            std::istringstream lines(headers);
            std::string line;
            while (std::getline(lines, line)) {
                const size_t colon = line.find(':');
                // The value is not trimmed as it is for HTTP: "Authorization: x" would keep its
                // blank and fail the exact comparison in Authorized.
                if (colon != std::string::npos)
                    request.headers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
            }

            Outcome out = Serve(std::move(request));
            std::string reply;
            // Has a fixed width because its raw bytes are copied to the front of the reply.
            int32_t status = out.status;
            switch (out.action) {
                case Action::kClose:
                case Action::kHang:
                case Action::kClosePartial:
                    return;
                case Action::kPipeZeroLength:
                    // Leaves the reply empty, so the client gets a length of zero and nothing
                    // after it.
                    break;
                case Action::kPipeShort:
                    // Two bytes are fewer than the four the status needs, yet the frame length
                    // matches them.
                    reply.assign("\x01\x02", 2);
                    break;
                case Action::kPipeStatusOnly:
                    reply.assign(reinterpret_cast<const char*>(&status), sizeof status);
                    break;
                case Action::kAnswer:
                case Action::kPipeTrailingNul:
                    reply.assign(reinterpret_cast<const char*>(&status), sizeof status);
                    reply += out.body;
                    if (out.action == Action::kPipeTrailingNul)
                        reply.push_back('\0');
                    break;
            }
            // The length covers the status and the body but not itself: a body of "{}" gives 6,
            // and 10 bytes go out.
            uint32_t replyLength = static_cast<uint32_t>(reply.size());
            std::string frame(reinterpret_cast<const char*>(&replyLength), sizeof replyLength);
            frame += reply;
            if (!WriteAll(fd, frame.data(), frame.size()))
                return;
        }
    }

    // ---- threads -------------------------------------------------------------------------

    void AcceptLoop() {
        // The positions carry meaning: 0 is HTTP, 1 and 2 are the pipes, 3 is the wake pipe.
        pollfd fds[4] = {{httpListener, POLLIN, 0},
                         {pipeListeners[0], POLLIN, 0},
                         {pipeListeners[1], POLLIN, 0},
                         {wake[0], POLLIN, 0}};
        for (;;) {
            int n = poll(fds, 4, -1);
            if (n < 0 && errno == EINTR)
                continue;
            // The wake byte is left unread because it is sent once, to end this loop for good.
            if (n < 0 || (fds[3].revents & POLLIN))
                return;
            for (int i = 0; i < 3; ++i) {
                if (!(fds[i].revents & POLLIN))
                    continue;
                int fd = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0)
                    continue;
                StartConnection(fd, i == 0);
            }
        }
    }

    void StartConnection(int fd, bool http) {
        // The lock makes the joins below sound: a thread sets `done` while holding it, so a thread
        // seen as done has already let go and cannot be waiting for it.
        std::lock_guard<std::mutex> hold(lock);
        // Finished connections are joined here, so a long run keeps few threads.
        for (auto it = connections.begin(); it != connections.end();) {
            if (it->done) {
                it->thread.join();
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
        // Stop may have set the flag while this connection was being accepted.
        if (stopping) {
            close(fd);
            return;
        }
        Connection& c = connections.emplace_back();
        c.fd = fd;
        // The new thread needs the lock to finish, so `done` cannot be set before the thread
        // object has been stored here.
        c.thread = std::thread([this, &c, fd, http] {
            if (http)
                ServeHttp(fd);
            else
                ServePipe(fd);
            // Closing the socket and clearing its number happen in one locked step, as Stop reads
            // that number under the same lock.
            std::lock_guard<std::mutex> done(lock);
            close(fd);
            c.fd = -1;
            c.done = true;
        });
    }

    void Start() {
        // The HTTP listener comes first because the first pipe name contains the port it reports.
        httpListener = ListenOnLoopback(options.port, &port);
        if (httpListener < 0)
            throw std::runtime_error("agent stand-in: cannot listen on 127.0.0.1:" +
                                     std::to_string(options.port));
        // For the app path "/tmp/Agent" and port 1120 the names are "/tmp/Agent.1120.pipe" and
        // "/tmp/Agent.pipe".
        pipeNames[0] = options.appPath + "." + std::to_string(port) + ".pipe";
        pipeNames[1] = options.appPath + ".pipe";
        for (int i = 0; i < 2; ++i) {
            pipeListeners[i] = ListenOnPath(pipeNames[i]);
            if (pipeListeners[i] < 0) {
                // What was opened so far has to be closed here: this runs inside the constructor
                // of AgentStandin, and a constructor that throws gets no destructor call.
                CloseListeners();
                throw std::runtime_error("agent stand-in: cannot listen on " + pipeNames[i]);
            }
        }
        if (pipe2(wake, O_CLOEXEC) != 0) {
            CloseListeners();
            throw std::runtime_error("agent stand-in: no wake pipe");
        }
        // Written once the sockets are listening, so a client that reads the port can connect at
        // once.
        if (!options.appPath.empty())
            WriteAtomically(PortFile(), std::to_string(port));
        // Must stay last, because the loop copies the descriptors when it begins.
        acceptThread = std::thread([this] { AcceptLoop(); });
    }

    // Setting each descriptor to -1 makes a second call harmless, and a pipe that was not opened
    // here keeps its file.
    void CloseListeners() {
        if (httpListener >= 0)
            close(httpListener);
        httpListener = -1;
        for (int i = 0; i < 2; ++i) {
            if (pipeListeners[i] >= 0) {
                close(pipeListeners[i]);
                unlink(pipeNames[i].c_str());
            }
            pipeListeners[i] = -1;
        }
    }

    void Stop() {
        {
            std::lock_guard<std::mutex> hold(lock);
            // Lets a call of Stop be followed by the destructor, which stops again.
            if (stopped)
                return;
            stopped = true;
            stopping = true;
            changed.notify_all();
        }
        if (acceptThread.joinable()) {
            char byte = 1;
            // The flag alone would not reach the accept thread, which sleeps in poll and not on
            // the condition variable.
            ssize_t wrote = write(wake[1], &byte, 1);
            (void)wrote;
            // Must come before the connections are handled: once this thread has ended, the list
            // cannot grow.
            acceptThread.join();
        }
        {
            std::lock_guard<std::mutex> hold(lock);
            for (Connection& c : connections) {
                // Shutting down ends a blocked read or write while the descriptor stays open for
                // its own thread to close.
                if (c.fd >= 0)
                    shutdown(c.fd, SHUT_RDWR);
            }
        }
        // Runs without the lock, because each connection thread takes it on its way out and a join
        // under the lock would wait forever.
        for (Connection& c : connections)
            c.thread.join();
        connections.clear();
        CloseListeners();
        // Closed last, since the accept thread polled the read end until its join.
        for (int& fd : wake) {
            if (fd >= 0)
                close(fd);
            fd = -1;
        }
    }
};

AgentStandin::AgentStandin(StandinOptions options) : state_(std::make_shared<State>()) {
    state_->options = std::move(options);
    // Reads from the stored options because the parameter has been moved from. A scenario that is
    // not an object becomes an empty one, so the lookups by name work.
    state_->scenario = state_->options.scenario.is_object() ? state_->options.scenario : Json::object();
    state_->Load();
    // Starts the threads, so the state must be complete by now.
    state_->Start();
}

AgentStandin::~AgentStandin() {
    Stop();
}

// Needs no lock, as the port is set before the threads start and does not change afterwards.
int AgentStandin::port() const {
    return state_->port;
}

std::string AgentStandin::PipeNameWithPort() const {
    return state_->pipeNames[0];
}

std::string AgentStandin::PipeName() const {
    return state_->pipeNames[1];
}

std::string AgentStandin::Authorization() const {
    std::lock_guard<std::mutex> hold(state_->lock);
    return state_->authorization;
}

// Returns the new value. Requests with the old one get 401, which lets a test check that a client
// probes again.
std::string AgentStandin::RotateAuthorization() {
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->authorization = RandomToken();
    return state_->authorization;
}

// Passing false also loosens the check: Authorized then accepts whatever value the header holds.
void AgentStandin::SetReportAuthorization(bool report) {
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->reportAuthorization = report;
}

// Goes to the end of the list, so an earlier fault that matches the same request is used up first.
void AgentStandin::AddFault(const StandinFault& fault) {
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->faults.push_back(fault);
}

// Replaces the whole entry, including members and install settings, and saves it. Jobs already
// running for the game go on.
void AgentStandin::SetGame(const std::string& uid, const Json& game) {
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->games[uid] = game;
    state_->Save();
}

Json AgentStandin::Snapshot() const {
    std::lock_guard<std::mutex> hold(state_->lock);
    return state_->Snapshot();
}

// Returns a copy, so the caller can read it while new requests are being logged.
std::vector<StandinRequest> AgentStandin::Log() const {
    std::lock_guard<std::mutex> hold(state_->lock);
    return state_->log;
}

bool AgentStandin::FarewellSeen() const {
    std::lock_guard<std::mutex> hold(state_->lock);
    return state_->farewell;
}

// Zero or a negative time waits without limit. Stopping ends the wait too, so the result says
// whether the farewell came and not why the wait ended.
bool AgentStandin::WaitForFarewell(int64_t ms) const {
    std::unique_lock<std::mutex> hold(state_->lock);
    auto done = [this] { return state_->farewell || state_->stopping; };
    if (ms <= 0)
        state_->changed.wait(hold, done);
    else
        state_->changed.wait_for(hold, std::chrono::milliseconds(ms), done);
    return state_->farewell;
}

// Frees the requests held by a hang fault at this moment. Their connections then close without an
// answer.
void AgentStandin::Release() {
    std::lock_guard<std::mutex> hold(state_->lock);
    ++state_->releases;
    state_->changed.notify_all();
}

void AgentStandin::Stop() {
    state_->Stop();
}

}  // namespace zn::test
