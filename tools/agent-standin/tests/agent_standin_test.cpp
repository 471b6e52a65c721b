// The stand-in Agent driven by a plain client of the test's own over both
// transports: raw HTTP on loopback and raw frames on the named pipe.
#include "tools/agent-standin/AgentStandin.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tools/testsupport/TestSupport.h"

namespace {

using Json = nlohmann::ordered_json;
using zn::test::AgentStandin;
using zn::test::StandinFault;
using zn::test::StandinOptions;
using zn::test::TempDir;

// Status 0 means that no usable reply came: the connection failed, was closed early or sent too
// few bytes. The fault test relies on this to recognise a request closed without an answer.
struct Answer {
    int status = 0;
    std::string body;
    // The last argument turns off exceptions, so a body that is not JSON gives nlohmann's
    // discarded value instead of a throw.
    Json json() const { return Json::parse(body, nullptr, false); }
};

// One request over either transport, written by hand.
class PlainClient {
  public:
    // Each client uses one transport, so the other one's address is ignored; the HTTP tests pass
    // an empty pipe name for that reason.
    PlainClient(std::string transport, int port, std::string pipe)
        : transport_(std::move(transport)), port_(port), pipe_(std::move(pipe)) {}

    // `auth` "" sends no "Authorization" (the probe).
    Answer Send(const std::string& method, const std::string& path, const std::string& auth,
                const std::string& body = "") const {
        return transport_ == "http" ? Http(method, path, auth, body) : Pipe(method, path, auth, body);
    }
    const std::string& transport() const { return transport_; }

  private:
    Answer Http(const std::string& method, const std::string& path, const std::string& auth,
                const std::string& body) const {
        std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nPID: 42\r\n";
        if (!auth.empty())
            request += "Authorization: " + auth + "\r\n";
        // The length is sent even for an empty body, as "Content-Length: 0", so the server can
        // tell where the request ends without waiting for more bytes.
        request += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        const std::string raw = zn::test::ExchangeOnLoopback(port_, request);
        Answer answer;
        // A reply without a status line leaves the status at 0, the same result the pipe gives
        // when it gets no full answer.
        if (raw.rfind("HTTP/1.1 ", 0) != 0)
            return answer;
        // "HTTP/1.1 " is 9 characters long, so the number starts at offset 9, and atoi stops at
        // the blank after it: "HTTP/1.1 404 Not Found" gives 404.
        answer.status = std::atoi(raw.c_str() + 9);
        const size_t end = raw.find("\r\n\r\n");
        // The body is whatever follows the blank line, 4 bytes past its start. It is not compared
        // with Content-Length.
        answer.body = end == std::string::npos ? "" : raw.substr(end + 4);
        return answer;
    }

    // Sends one frame and reads one back. The message is method, NUL, path, NUL, header lines that
    // each end in a newline, NUL, body, NUL. The connection serves this one exchange and is then
    // closed.
    Answer Pipe(const std::string& method, const std::string& path, const std::string& auth,
                const std::string& body) const {
        // The separators are char values on purpose: appending the string literal "\0" would add
        // nothing, because a C string ends at its first NUL.
        std::string message = method + '\0' + path + '\0' + "pid:42\n";
        if (!auth.empty())
            message += "Authorization:" + auth + "\n";
        message += '\0' + body + '\0';
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // The address was zeroed above and the copy stops one byte short of the array, so the path
        // stays NUL-terminated whatever its length.
        std::strncpy(a.sun_path, pipe_.c_str(), sizeof(a.sun_path) - 1);
        Answer answer;
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            return answer;
        }
        // The prefix counts the message without its own 4 bytes, in host byte order. For GET /game
        // with no authorization and no body that is 4 + 6 + 7 + 2 = 19, so 23 bytes go out.
        uint32_t length = static_cast<uint32_t>(message.size());
        std::string frame(reinterpret_cast<char*>(&length), 4);
        frame += message;
        // With MSG_NOSIGNAL a peer that has already closed causes an error return here; otherwise
        // SIGPIPE would end the whole test program.
        send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        std::string reply;
        char buffer[4096];
        ssize_t n;
        // A stream socket may deliver a frame in pieces, so bytes are collected until the
        // announced length is there. The loop also ends when the peer closes or recv fails, which
        // leaves a short reply for the check below.
        while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) {
            reply.append(buffer, static_cast<size_t>(n));
            if (reply.size() >= 4) {
                uint32_t want;
                std::memcpy(&want, reply.data(), 4);
                // Widening to size_t before the addition keeps a length near the 32-bit limit from
                // wrapping to a small number.
                if (reply.size() >= 4 + size_t{want})
                    break;
            }
        }
        close(fd);
        // A full reply has at least 8 bytes, 4 of length and 4 of status. Anything shorter is
        // reported as no answer.
        if (reply.size() < 8)
            return answer;
        // The status word is the first part of the payload and is counted in its length: a 10-byte
        // body comes with a length of 14 and starts at offset 8.
        std::memcpy(&answer.status, reply.data() + 4, 4);
        answer.body = reply.substr(8);
        return answer;
    }

    std::string transport_;
    int port_;
    std::string pipe_;
};

// The game most tests start from: not installed, with an install form that offers two languages.
// The inner "members" are what the game shows once it has been installed. Tests that need another
// starting point change a copy.
const Json kEmberwild = Json::parse(R"({
  "installed": false,
  "members": {},
  "install": {
    "form": true,
    "languages": ["enUS", "deDE"],
    "members": {"local_version": "1.4.2.7", "current_version": 7, "update_method": "client update"}
  }
})");

StandinOptions Options(const TempDir& dir) {
    StandinOptions options;
    options.appPath = dir / "Agent.app";
    options.scenario = Json{{"games", {{"emberwild", kEmberwild}}}};
    return options;
}

// The pipe client takes the name without the port here, while the install test connects through
// the one with it, so both names get used.
std::vector<PlainClient> BothTransports(const AgentStandin& agent) {
    return {PlainClient("http", agent.port(), agent.PipeNameWithPort()),
            PlainClient("pipe", agent.port(), agent.PipeName())};
}

TEST(AgentStandin, ProbeIsWrittenAsNameBlankValueAndAnOldTokenIsRefused) {
    TempDir dir;
    AgentStandin agent(Options(dir));
    EXPECT_EQ(zn::test::ReadFile(dir / "Agent.dat"), std::to_string(agent.port()));
    for (const PlainClient& client : BothTransports(agent)) {
        SCOPED_TRACE(client.transport());
        // Read anew for each transport, because the pass before has rotated the value and the
        // earlier one would now get 401.
        const std::string token = agent.Authorization();
        Answer probe = client.Send("GET", "/agent", "");
        ASSERT_EQ(probe.status, 200);
        // These checks look at the raw text, since the blank after the colon is part of what the
        // probe promises and is lost once the JSON is parsed.
        EXPECT_NE(probe.body.find("\"version\": \""), std::string::npos) << probe.body;
        EXPECT_NE(probe.body.find("\"pid\": " + std::to_string(getpid())), std::string::npos) << probe.body;
        EXPECT_NE(probe.body.find("\"user_id\": \"" + std::to_string(getuid()) + "\""), std::string::npos);
        EXPECT_NE(probe.body.find("\"authorization\": \"" + token + "\""), std::string::npos);
        EXPECT_NE(probe.body.find("\"session\": \""), std::string::npos);
        EXPECT_EQ(probe.json()["authorization"], token);

        EXPECT_EQ(client.Send("GET", "/game", token).status, 200);
        EXPECT_EQ(client.Send("GET", "/game", "").status, 401);
        const std::string fresh = agent.RotateAuthorization();
        EXPECT_EQ(client.Send("GET", "/game", token).status, 401);
        EXPECT_EQ(client.Send("GET", "/game", fresh).status, 200);
        // With a valid authorization an unknown game or path gives 404, which shows that the 401
        // answers above came from the authorization and not from the path.
        EXPECT_EQ(client.Send("GET", "/game/nosuchgame", fresh).status, 404);
        EXPECT_EQ(client.Send("GET", "/no/such/path", fresh).status, 404);
    }
    // A probe that reports no value: whatever the client sends is taken, and recorded.
    agent.SetReportAuthorization(false);
    PlainClient http("http", agent.port(), "");
    EXPECT_NE(http.Send("GET", "/agent", "").body.find("\"authorization\": \"\""), std::string::npos);
    EXPECT_EQ(http.Send("GET", "/game", "PLACEHOLDER").status, 200);
    EXPECT_EQ(agent.Log().back().Header("Authorization"), "PLACEHOLDER");
}

TEST(AgentStandin, InstallRunsFromItsFormToDoneAndTheGameAppearsAtTheInstalledStep) {
    for (const std::string transport : {"http", "pipe"}) {
        SCOPED_TRACE(transport);
        TempDir dir;
        AgentStandin agent(Options(dir));
        const PlainClient client(transport, agent.port(), agent.PipeNameWithPort());
        const std::string t = agent.Authorization();
        EXPECT_EQ(client.Send("GET", "/game/emberwild", t).status, 404);
        EXPECT_EQ(client.Send("POST", "/install", t, "not json").status, 400);
        // This body parses but lacks the instructions members, so the 400 comes from the route's
        // own check and not from the JSON parser.
        EXPECT_EQ(client.Send("POST", "/install", t, R"({"uid":"emberwild"})").status, 400);

        Answer start = client.Send(
            "POST", "/install", t,
            R"({"uid":"emberwild","instructions_patch_url":"http://127.0.0.1/p","instructions_product":"EW",)"
            R"("instructions_dataset":["torrent","mac","emberwild",""]})");
        // 201 tells the client that a form must be answered first. The tests that turn the form
        // off get 200 from the same request.
        ASSERT_EQ(start.status, 201) << start.body;
        const std::string uri = start.json()["response_uri"];
        EXPECT_TRUE(start.json()["form"]["game_dir"].contains("required_space"));
        EXPECT_EQ(start.json()["form"]["language"]["list"], Json::parse(R"(["enUS","deDE"])"));

        // Each round sends the answers again in full and lists the error expected for each field,
        // 0 meaning accepted. The first asks to finalize but has a relative folder, no eula and no
        // language, so all three fail. The second fails on frFR, which is not in the offered list.
        // The third has no errors but does not finalize, so it still gets 202.
        struct Step {
            const char* answers;
            int status;
            int gameDirError, eulaError, languageError;
        } steps[] = {
            {R"({"game_dir":"relative","finalized":true})", 202, 2102, 2103, 2104},
            {R"({"game_dir":"/Games/Emberwild","eula":true,"language":["frFR"]})", 202, 0, 0, 2104},
            {R"({"game_dir":"/Games/Emberwild","eula":true,"language":["deDE"]})", 202, 0, 0, 0},
        };
        for (const Step& s : steps) {
            Answer a = client.Send("POST", uri, t, s.answers);
            ASSERT_EQ(a.status, s.status) << s.answers;
            const Json form = a.json()["form"];
            EXPECT_EQ(form["game_dir"]["error"], s.gameDirError) << s.answers;
            EXPECT_EQ(form["eula"]["error"], s.eulaError) << s.answers;
            EXPECT_EQ(form["language"]["error"], s.languageError) << s.answers;
            EXPECT_EQ(form["finalized"], false);
        }
        // The same answers as the last round plus "finalized": with no field in error this is what
        // turns 202 into 200 and lets the job run.
        Answer accepted = client.Send(
            "POST", uri, t,
            R"({"game_dir":"/Games/Emberwild","eula":true,"language":["deDE"],"finalized":true})");
        EXPECT_EQ(accepted.status, 200);
        // The client re-submits while the job runs; that is tolerated.
        EXPECT_EQ(client.Send("POST", uri, t, R"({"game_dir":"/Games/Emberwild"})").status, 200);

        std::vector<int> states;
        std::vector<int> gameStatus;
        // The game is looked up straight after each poll, so the two lists line up by index. The
        // game is still missing at 1001 and present from 1003, one step before the job reports its
        // end with 1004.
        for (int i = 0; i < 3; ++i) {
            Answer poll = client.Send("GET", uri, t);
            ASSERT_EQ(poll.status, 200);
            states.push_back(poll.json()["state"]);
            gameStatus.push_back(client.Send("GET", "/game/emberwild", t).status);
        }
        EXPECT_EQ(states, (std::vector<int>{1001, 1003, 1004}));
        EXPECT_EQ(gameStatus, (std::vector<int>{404, 200, 200}));
        const Json game = client.Send("GET", "/game/emberwild", t).json();
        EXPECT_EQ(game["local_version"], "1.4.2.7");
        EXPECT_EQ(game["current_version"], 7);
        // The folder comes from the form's answers, while the versions above come from the
        // scenario's install members.
        EXPECT_EQ(game["install_dir"], "/Games/Emberwild");
        EXPECT_EQ(client.Send("GET", uri, t).status, 404);  // the job is over
        EXPECT_TRUE(agent.Snapshot()["games"]["emberwild"]["installed"]);
        for (const zn::test::StandinRequest& r : agent.Log())
            EXPECT_EQ(r.transport, transport);
    }
}

TEST(AgentStandin, ScriptedFaultsHitOnlyTheNextMatchingRequests) {
    TempDir dir;
    AgentStandin agent(Options(dir));
    const PlainClient client("http", agent.port(), "");
    const std::string t = agent.Authorization();
    // The expected result for each kind of fault; status 0 stands for a connection closed without
    // an answer.
    struct Case {
        StandinFault::Kind kind;
        int status;
        const char* body;  // "" for any
    } cases[] = {
        {StandinFault::Kind::kStatus, 405, ""},    {StandinFault::Kind::kErrorMember, 200, ""},
        {StandinFault::Kind::kEmptyBody, 200, ""}, {StandinFault::Kind::kNotJson, 200, "this is not JSON"},
        {StandinFault::Kind::kClose, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        // One fault is filled in for all kinds: 405 shows up for kStatus and 2300 for
        // kErrorMember. The count stays at its default of 1.
        StandinFault fault;
        fault.kind = c.kind;
        fault.status = 405;
        fault.error = 2300;
        fault.method = "GET";
        // The pattern matches both "/game" and "/game/emberwild". The GET /game that ends the pass
        // would therefore be hit too if the fault were not used up by then.
        fault.pathPattern = "/game*";
        agent.AddFault(fault);
        EXPECT_EQ(client.Send("GET", "/agent", "").status, 200);  // the probe is left alone
        // This game is not installed and would normally give 404, so a 200 here can only come from
        // the fault.
        Answer hit = client.Send("GET", "/game/emberwild", t);
        EXPECT_EQ(hit.status, c.status);
        if (*c.body) {
            EXPECT_EQ(hit.body, c.body);
        }
        if (c.kind == StandinFault::Kind::kErrorMember) {
            EXPECT_EQ(hit.json()["error"], 2300);
        }
        EXPECT_EQ(client.Send("GET", "/game", t).status, 200);  // only one request was hit
    }
}

// Each job the client starts answers its polls in order and then ends.
TEST(AgentStandin, EveryJobRunsThroughItsPollsToItsEnd) {
    TempDir dir;
    AgentStandin agent(Options(dir));
    // An installed copy of the game, set before the first job. The /version case below expects
    // these members back in its poll.
    Json installed = kEmberwild;
    installed["installed"] = true;
    installed["members"] = Json{{"local_version", "1.4.2.7"}, {"current_version", 7}, {"playable", true}};
    agent.SetGame("emberwild", installed);
    const PlainClient c("http", agent.port(), "");
    const std::string t = agent.Authorization();
    struct Case {
        const char* method;
        const char* path;
        const char* body;
        std::vector<const char*> polls;  // a member each poll must hold, as JSON text
        bool ends = true;                // false: the last poll's answer comes again
    } cases[] = {
        {"POST",
         "/register",
         R"({"uid":"emberwild","instructions_url":"http://x"})",
         {R"({"status":1008})", R"({"status":1008})", R"({"status":1009,"result_uri":"/game/emberwild"})"}},
        {"POST",
         "/version",
         R"({"uid":"emberwild"})",
         {R"({"state":1004,"playable":true,"needs_rebase":false,"local_version":"1.4.2.7"})"}},
        {"POST", "/update", R"({"uid":"emberwild"})", {R"({"state":1002})", R"({"state":1004})"}},
        {"POST",
         "/backfill",
         R"({"uid":"emberwild","background_download": true})",
         {R"({"state":1200})"},
         false},
        {"DELETE",
         "/game/emberwild",
         "",
         {R"({"uninstall_complete":false})", R"({"uninstall_complete":true})"}},
    };
    // The order of the cases matters: the last one uninstalls the game, and the checks after the
    // loop expect it to be gone.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.path);
        Answer start = c.Send(k.method, k.path, t, k.body);
        ASSERT_EQ(start.status, 200) << start.body;
        const std::string uri = start.json()["response_uri"];
        // A poll moves the job on by one step, so there must be exactly one request per expected
        // entry. Just the listed members are compared; others in the answer are ignored.
        for (const char* expected : k.polls) {
            const Json poll = c.Send("GET", uri, t).json();
            const Json members = Json::parse(expected);
            for (const auto& [name, value] : members.items())
                EXPECT_EQ(poll[name], value) << name << " in " << poll.dump();
        }
        // The background download repeats its last state however often it is polled, so it has to
        // be stopped with DELETE before its uri can give 404.
        if (!k.ends) {
            EXPECT_EQ(c.Send("GET", uri, t).json()["state"], Json::parse(k.polls.back())["state"]);
            EXPECT_EQ(c.Send("DELETE", uri, t).status, 200);
        }
        // The answer that reports the end is given once; after it the job's uri is unknown.
        EXPECT_EQ(c.Send("GET", uri, t).status, 404);
    }
    EXPECT_EQ(c.Send("GET", "/game/emberwild", t).status, 404);  // uninstalled last
    EXPECT_EQ(c.Send("DELETE", "/game/emberwild", t).status, 404);
    // The registration made by the first case outlives the uninstall.
    EXPECT_EQ(agent.Snapshot()["registrations"], Json::array({"emberwild"}));

    // The loop left the game uninstalled, so it is put back before a session is started for it.
    agent.SetGame("emberwild", installed);
    Answer session =
        c.Send("POST", "/gamesession", t, R"({"uid":"emberwild","launch_arguments":["-a","-b"]})");
    const std::string uri = session.json()["response_uri"];
    // While the game runs the answer holds one member, read through begin() so that the test need
    // not know its name. The argument list comes back as one string joined by blanks. After two
    // such polls the third gives an empty object: the session is over.
    for (int i = 0; i < 2; ++i) {
        const Json running = c.Send("GET", uri, t).json();
        ASSERT_EQ(running.size(), 1u) << running.dump();
        EXPECT_GT(running.begin().value()["pid"], 0);
        EXPECT_EQ(running.begin().value()["launch_arguments"], "-a -b");
    }
    EXPECT_EQ(c.Send("GET", uri, t).json(), Json::object());

    // The same method and path as the probe; carrying the authorization is what makes it ask for
    // the Agent's update instead.
    EXPECT_EQ(c.Send("GET", "/agent", t).json()["state"], 1004);  // the Agent's own update
    EXPECT_EQ(c.Send("POST", "/agent", t, R"({"opt_in_feedback": true})").status, 200);
    EXPECT_EQ(agent.Snapshot()["opt_in_feedback"], true);
    EXPECT_EQ(c.Send("DELETE", "/install/emberwild", t).status, 200);
    EXPECT_EQ(c.Send("POST", "/createshortcut", t, R"({"uid" : "emberwild","title" : "Emberwild"})").status,
              200);
    // The DELETE on /install above must not count as the farewell; the one on /agent does.
    EXPECT_FALSE(agent.FarewellSeen());
    EXPECT_EQ(c.Send("DELETE", "/agent", t).status, 200);
    EXPECT_TRUE(agent.FarewellSeen());
}

// A progress error outside the failure window is reported and clears; one
// inside it ends the job.
TEST(AgentStandin, ProgressErrorsClearOrEndTheJobByTheirCode) {
    // Of the two codes, 3100 lies outside the failure window and lets the job go on, while 2200
    // lies inside it and ends the job.
    for (int code : {3100, 2200}) {
        SCOPED_TRACE(code);
        TempDir dir;
        AgentStandin agent(Options(dir));
        Json game = kEmberwild;
        game["install"]["form"] = false;
        // The key is the poll's index counted from 0, so "1" is the second poll. With 3100 the
        // polls give 1001, the error, then 1003: the error takes a poll of its own and no step is
        // lost.
        game["install"]["poll_errors"] = Json{
            {"1", {{"error", code}, {"error_message", "disk busy"}, {"error_details", {{"disk", "/"}}}}}};
        agent.SetGame("emberwild", game);
        const PlainClient c("pipe", agent.port(), agent.PipeName());
        const std::string t = agent.Authorization();
        Answer start = c.Send("POST", "/install", t,
                              R"({"uid":"emberwild","instructions_patch_url":"u","instructions_product":"p",)"
                              R"("instructions_dataset":["torrent","mac","emberwild",""]})");
        ASSERT_EQ(start.status, 200);
        const std::string uri = start.json()["response_uri"];
        EXPECT_EQ(c.Send("GET", uri, t).json()["state"], 1001);
        const Json failed = c.Send("GET", uri, t).json();
        EXPECT_EQ(failed["error"], code);
        EXPECT_EQ(failed["error_details"]["disk"], "/");
        if (code == 3100) {
            const Json next = c.Send("GET", uri, t).json();
            EXPECT_EQ(next["state"], 1003);
            EXPECT_EQ(next["error"], 0);
        } else {
            EXPECT_EQ(c.Send("GET", uri, t).status, 404);
        }
    }
}

// A flipping game's status answers 200 and 404 by turns, starting from its
// installed flag.
TEST(AgentStandin, AFlippingGameAnswersItsStatusByTurns) {
    TempDir dir;
    AgentStandin agent(Options(dir));
    Json game = kEmberwild;
    // The game is not installed, so the turns begin with 404.
    game["flip_status"] = true;
    agent.SetGame("emberwild", game);
    const PlainClient c("http", agent.port(), "");
    const std::string t = agent.Authorization();
    std::vector<int> seen;
    for (int i = 0; i < 4; ++i)
        seen.push_back(c.Send("GET", "/game/emberwild", t).status);
    EXPECT_EQ(seen, (std::vector<int>{404, 200, 404, 200}));
}

// Waits (without polling) until `name` appears in `dir`, or `ms` passed.
bool WaitForFile(const std::string& dir, const std::string& name, int ms) {
    int fd = inotify_init1(IN_CLOEXEC);
    // The watch is set before the first look for the file. In the other order a file created
    // between the two steps would be missed and the wait would run to its limit. IN_MOVED_TO is
    // needed because a file put in place by a rename is never opened under its final name.
    inotify_add_watch(fd, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_CREATE);
    bool found = zn::test::Exists(dir + "/" + name);
    while (!found) {
        pollfd p{fd, POLLIN, 0};
        // A timeout gives 0 and a failure -1; both end the wait with the file reported as not
        // found.
        if (poll(&p, 1, ms) <= 0)
            break;
        char buffer[4096];
        ssize_t n = read(fd, buffer, sizeof buffer);
        // One read can return several events, each a fixed header followed by "len" bytes of
        // padded name, so the position moves on by both. After a failed read n is -1 and the loop
        // is skipped.
        for (ssize_t at = 0; at < n;) {
            auto* e = reinterpret_cast<inotify_event*>(buffer + at);
            if (e->len > 0 && name == e->name)
                found = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    close(fd);
    return found;
}

// Starts a program and returns its pid at once, without waiting for it. The caller has to collect
// it with waitpid.
pid_t Launch(const std::string& exe, const std::vector<std::string>& args) {
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        // execv wants non-const pointers but does not change the strings. They stay valid because
        // the child has its own copy of the parent's memory.
        argv.push_back(const_cast<char*>(exe.c_str()));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(exe.c_str(), argv.data());
        // Reached when execv fails. _exit skips the exit handlers and buffered output copied from
        // the test process, and 127 makes the failure visible in the wait status.
        _exit(127);
    }
    return pid;
}

// A line that does not parse still adds an entry, a discarded value, so the size always equals the
// number of lines.
std::vector<Json> JsonLines(const std::string& path) {
    std::vector<Json> lines;
    std::istringstream in(zn::test::ReadFile(path));
    std::string line;
    while (std::getline(in, line))
        lines.push_back(Json::parse(line, nullptr, false));
    return lines;
}

// Runs the real program twice from a copied bundle. The first copy installs the game and ends on
// the farewell; the second must find the game in the state file that the first one left beside the
// bundle.
TEST(AgentStandin, LaunchedFromItsBundleItRecordsItselfAndASecondCopyCarriesOn) {
    TempDir dir;
    std::filesystem::copy(std::string(ZN_TEST_BINARY_DIR) + "/apps/Agent.app", dir / "Agent.app",
                          std::filesystem::copy_options::recursive);
    // Steps per poll and no form, so that the test walks the job itself.
    Json scenario = Json{{"exit_on_farewell", true}, {"games", {{"emberwild", kEmberwild}}}};
    scenario["games"]["emberwild"]["install"]["form"] = false;
    ASSERT_TRUE(zn::test::WriteFile(dir / "Agent.app/Contents/Resources/scenario.json", scenario.dump()));
    const std::string exe = dir / "Agent.app/Contents/MacOS/agent-standin";

    auto start = [&](const std::string& session) {
        // The port file of an earlier copy must go first, or the wait would succeed at once and
        // the client would read a port that nobody serves any more.
        std::remove((dir / "Agent.dat").c_str());
        pid_t pid = Launch(exe, {"--locale=enUS", "--session=" + session, "--switcherbeta"});
        EXPECT_TRUE(WaitForFile(dir.path(), "Agent.dat", 20000));
        return pid;
    };
    // The scenario sets no port, so each copy picks its own and the client has to read it from the
    // port file after the start.
    auto client = [&] {
        return PlainClient("http", std::atoi(zn::test::ReadFile(dir / "Agent.dat").c_str()), "");
    };
    auto token = [](const PlainClient& c) { return c.Send("GET", "/agent", "").json()["authorization"]; };

    const pid_t first = start("S1");
    {
        const PlainClient c = client();
        const Json probe = c.Send("GET", "/agent", "").json();
        EXPECT_EQ(probe["session"], "S1");
        // execv keeps the process id, so the pid that the program reports equals the one fork
        // returned.
        EXPECT_EQ(probe["pid"], first);
        const std::string t = token(c);
        Answer started =
            c.Send("POST", "/install", t,
                   R"({"uid":"emberwild","instructions_patch_url":"u","instructions_product":"p",)"
                   R"("instructions_dataset":["torrent","mac","emberwild",""]})");
        ASSERT_EQ(started.status, 200) << started.body;
        const std::string uri = started.json()["response_uri"];
        int state = 0;
        // Three polls are enough for 1001, 1003 and 1004. The loop stops at 1004 because the job's
        // uri is unknown after that answer.
        for (int i = 0; i < 3 && state != 1004; ++i)
            state = c.Send("GET", uri, t).json()["state"];
        EXPECT_EQ(state, 1004);
        EXPECT_EQ(c.Send("DELETE", "/agent", t).status, 200);  // the farewell ends this copy
    }
    int status = 0;
    // Waiting for the first copy to exit before starting the second keeps the two from sharing the
    // port file and the state file.
    ASSERT_EQ(waitpid(first, &status, 0), first);
    EXPECT_TRUE(zn::test::DecodeWaitStatus(status).ExitedWith(0));

    const pid_t second = start("S2");
    {
        const PlainClient c = client();
        // The scenario still says that the game is not installed, so a 200 shows that the saved
        // state takes precedence over it.
        Answer game = c.Send("GET", "/game/emberwild", token(c));
        EXPECT_EQ(game.status, 200);
        EXPECT_EQ(game.json()["local_version"], "1.4.2.7");
    }
    const std::vector<Json> starts = JsonLines(dir / "Agent.standin/argv.jsonl");
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0]["pid"], first);
    EXPECT_EQ(starts[1]["pid"], second);
    EXPECT_EQ(starts[0]["uid"], getuid());
    // Index 0 is the program's path and 1 the locale, so the session is at 2 and the switch at 3.
    EXPECT_EQ(starts[0]["argv"][2], "--session=S1");
    EXPECT_EQ(starts[0]["argv"][3], "--switcherbeta");
    // A launched copy is ended by its recorded pid.
    kill(starts[1]["pid"].get<pid_t>(), SIGTERM);
    ASSERT_EQ(waitpid(second, &status, 0), second);
    EXPECT_TRUE(zn::test::DecodeWaitStatus(status).ExitedWith(0));
    const std::vector<Json> requests = JsonLines(dir / "Agent.standin/requests.jsonl");
    ASSERT_FALSE(requests.empty());
    // The first request recorded is the probe that the test sent to the first copy.
    EXPECT_EQ(requests.front()["method"], "GET");
    EXPECT_EQ(requests.front()["path"], "/agent");
}

}  // namespace
