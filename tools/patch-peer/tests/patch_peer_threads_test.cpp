// The patch-service peer: its script, the answers each attempt gets, and the
// program with its record file.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "json/Elements.h"
#include "json/Reader.h"
#include "platform/Spawn.h"
#include "tools/patch-peer/PatchPeer.h"
#include "tools/testsupport/TestSupport.h"

namespace zn::test {
namespace {

using Kind = PatchAttempt::Kind;

// Content-Length is taken from the body, so the server knows where the request ends; "Connection:
// close" makes the end of the connection mark the end of the answer.
std::string Post(int port, const std::string& path, const std::string& body) {
    return ExchangeOnLoopback(port, "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

std::string StatusLine(const std::string& answer) {
    return answer.substr(0, answer.find("\r\n"));
}

// Skips the four characters of the blank line that ends the headers. An answer without one gives
// "".
std::string Body(const std::string& answer) {
    const size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? "" : answer.substr(end + 4);
}

TEST(PatchScript, LinesBecomeAttemptsAndTheFirstUnreadableLineIsNamed) {
    std::vector<PatchAttempt> script;
    std::string error;
    // The text mixes in the cases that need care: a comment, a blank line, a CRLF end, a repeat
    // count and a body that starts with a blank.
    ASSERT_TRUE(
        ParsePatchScript("# comment\n404 *3\n\nempty\r\nbody  <x>a b</x>\nstall\ndrop\nmalformed\n"
                         "503\nanswer\n",
                         &script, &error));
    // Eight script lines give ten entries, since "404 *3" stands for three. Kinds other than
    // kStatus keep the default status, 200.
    const std::vector<std::pair<Kind, int>> kinds = {
        {Kind::kStatus, 404}, {Kind::kStatus, 404}, {Kind::kStatus, 404}, {Kind::kEmpty, 200},
        {Kind::kBody, 200},   {Kind::kStall, 200},  {Kind::kDrop, 200},   {Kind::kMalformed, 200},
        {Kind::kStatus, 503}, {Kind::kAnswer, 200},
    };
    ASSERT_EQ(script.size(), kinds.size());
    for (size_t i = 0; i < kinds.size(); ++i) {
        EXPECT_EQ(script[i].kind, kinds[i].first) << i;
        EXPECT_EQ(script[i].status, kinds[i].second) << i;
    }
    EXPECT_EQ(script[4].body, " <x>a b</x>");  // the rest of the line, as it stands

    // In turn: too few digits, an unknown word, a count below 1, a count that is no number, and
    // four digits. The valid "empty" line before each shows that the error names the bad line and
    // not the first one.
    for (const char* bad : {"40", "teapot", "404 *0", "404 *x", "0404"}) {
        std::vector<PatchAttempt> s;
        EXPECT_FALSE(ParsePatchScript(std::string("empty\n") + bad + "\n", &s, &error)) << bad;
        EXPECT_EQ(error, bad);
    }
}

TEST(PatchPeer, EachAttemptTakesTheNextScriptEntryThenTheAnswer) {
    PatchPeerOptions options;
    options.build = "4242";
    options.manifest = "http://127.0.0.1/agent.mfil";
    // Six entries for the eight queries below, so the last two fall past the script and get the
    // normal answer.
    options.script = {{Kind::kStatus, 404, ""},   {Kind::kEmpty, 200, ""}, {Kind::kMalformed, 200, ""},
                      {Kind::kBody, 200, "<r/>"}, {Kind::kDrop, 200, ""},  {Kind::kStatus, 503, ""}};
    PatchPeer peer(options);
    const std::string answer = PatchPeer::AnswerText("4242", "http://127.0.0.1/agent.mfil");
    EXPECT_NE(answer.find(">a;b;c;d;4242;http://127.0.0.1/agent.mfil</record>"), std::string::npos);

    // Paths other than the query's are recorded but take no attempt.
    EXPECT_EQ(StatusLine(Post(peer.port(), "/other", "x")), "HTTP/1.1 404 Not Found");
    struct Expected {
        const char* status;
        std::string body;
    } expected[] = {
        {"HTTP/1.1 404 Not Found", "status 404\n"},
        {"HTTP/1.1 200 OK", ""},
        {"HTTP/1.1 200 OK", "<version><record program=\"Agnt\" component=\"Mac\">"},
        {"HTTP/1.1 200 OK", "<r/>"},
        {"HTTP/1.1 200 OK", ""},  // headers, then the connection closes
        {"HTTP/1.1 503 Service Unavailable", "status 503\n"},
        {"HTTP/1.1 200 OK", answer},
        {"HTTP/1.1 200 OK", answer},
    };
    int i = 0;
    for (const Expected& e : expected) {
        // Odd rounds use a longer path with the same last segment, which shows that both paths
        // draw on one script.
        const std::string got = Post(peer.port(), i % 2 ? "/base/patch" : "/patch", "q" + std::to_string(i));
        EXPECT_EQ(StatusLine(got), e.status) << i;
        EXPECT_EQ(Body(got), e.body) << i;
        ++i;
    }
    // Eight queries count as attempts, while the log has nine requests with "/other" at index 0.
    // So index 2 is round 1: "/base/patch" with body "q1".
    EXPECT_EQ(peer.Attempts(), 8);
    const std::vector<LoggedRequest> log = peer.Requests();
    ASSERT_EQ(log.size(), 9u);
    EXPECT_EQ(log[0].path, "/other");
    EXPECT_EQ(log[2].path, "/base/patch");
    EXPECT_EQ(log[2].method, "POST");
    EXPECT_EQ(log[2].body, "q1");
    // Sent as "Host" and looked up as "host": the lookup must ignore case.
    EXPECT_EQ(log[2].Header("host"), "x");
}

TEST(PatchPeer, AStalledAttemptSendsNothingUntilThePeerStops) {
    PatchPeerOptions options;
    options.script = {{Kind::kStall, 200, ""}};
    PatchPeer peer(options);
    std::string answer = "unset";
    std::thread client([&] { answer = Post(peer.port(), "/patch", "q"); });
    // The handler counts the attempt before it stalls, so from here on the request has reached the
    // peer and Stop() has to release it.
    while (peer.Attempts() < 1)
        std::this_thread::yield();
    peer.Stop();
    // The client thread writes `answer`; joining it first makes the read below free of a race.
    client.join();
    EXPECT_EQ(answer.find("200 OK"), std::string::npos) << answer;
}

// Runs the built program as a child process, so its options, its port line, its end on SIGTERM and
// its record file are tested together.
TEST(PatchPeer, ProgramPrintsItsPortFollowsItsScriptAndRecordsJsonLines) {
    TempDir dir;
    const std::string script = dir / "script";
    const std::string record = dir / "record";
    ASSERT_TRUE(WriteFile(script, "403\n"));
    zn::platform::SpawnRequest req;
    req.path = std::string(ZN_TEST_BINARY_DIR) + "/tools/patch-peer/patch-peer";
    req.argv = {req.path, "--build", "77", "--manifest", "m.mfil", "--script", script, "--record", record};
    req.output = zn::platform::SpawnRequest::Output::kPipe;
    zn::platform::SpawnedChild child;
    ASSERT_EQ(zn::platform::Spawn(req, &child), 0);
    std::string first;
    char c;
    // Reads byte by byte up to the line end, so nothing after the port line is consumed.
    while (read(child.outputFd, &c, 1) == 1 && c != '\n')
        first += c;
    const int port = std::atoi(first.c_str());
    ASSERT_GT(port, 0) << first;
    EXPECT_EQ(StatusLine(Post(port, "/patch", "one")), "HTTP/1.1 403 Forbidden");
    // The script has one entry, so the second query already gets the normal answer, built from the
    // command line's build and manifest.
    EXPECT_EQ(Body(Post(port, "/patch", "two")), PatchPeer::AnswerText("77", "m.mfil"));
    kill(child.pid, SIGTERM);
    zn::platform::WaitForExit(child.pidfd, -1);
    int status = -1;
    EXPECT_TRUE(zn::platform::ReapExited(child.pidfd, &status));
    EXPECT_EQ(status, 0);
    close(child.pidfd);
    close(child.outputFd);

    // Read only after the child was reaped, when it can write no more.
    const std::string lines = ReadFile(record);
    const size_t cut = lines.find('\n');
    ASSERT_NE(cut, std::string::npos);
    json::Object o;
    json::Reader::Read(o, lines.substr(0, cut));
    EXPECT_EQ(o.Find("method")->Get<json::String>().Value(), "POST");
    EXPECT_EQ(o.Find("path")->Get<json::String>().Value(), "/patch");
    EXPECT_EQ(o.Find("body")->Get<json::String>().Value(), "one");
    // Searching from the first line's end proves that the second request has a line of its own.
    EXPECT_NE(lines.find("\"body\":\"two\"", cut), std::string::npos);
}

}  // namespace
}  // namespace zn::test
