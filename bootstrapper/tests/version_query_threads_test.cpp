// The version query against tools/patch-peer: the bytes that go out, how each
// kind of failure of the patch service is retried, reported to analytics
// (through tools/analytics-peer) and thrown, and how answers are read.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "BootstrapperAnalytics/AnalyticsManager.h"
#include "bootstrapper/Exceptions.h"
#include "bootstrapper/VersionQuery.h"
#include "bootstrapper/Versioner.h"
#include "core/log/Log.h"
#include "json/Elements.h"
#include "json/Reader.h"
#include "tools/analytics-peer/AnalyticsPeer.h"
#include "tools/patch-peer/PatchPeer.h"
#include "tools/testsupport/PeerSupport.h"
#include "tools/testsupport/TestSupport.h"

namespace Bootstrapper {
namespace {

using zn::test::PatchAttempt;
using zn::test::PatchPeer;
using zn::test::PatchPeerOptions;
using Kind = PatchAttempt::Kind;

// The literals join into one text without a line break. cdn stands before Mac although Mac sorts
// first among records, so the query keeps the order in which the records were asked.
const char kGoldenQuery[] =
    "<version program=\"CLNT\"><record program=\"Agnt\" component=\"cdn\" version=\"1\" />"
    "<record program=\"Agnt\" component=\"Mac\" version=\"1\" /></version>";

// The log lines ("D message", "W message", ...) while it lives.
class LineSink : public zntv::log::Sink {
  public:
    // Lines are collected from here until the destructor takes the sink out again, which has to
    // happen before the object's memory goes.
    LineSink() { zntv::log::AddSink(this); }
    ~LineSink() override { zntv::log::RemoveSink(this); }
    void Write(const zntv::log::Entry& entry) override {
        // The level picks its letter by position, so level 1 gives "D" and level 3 gives "W".
        lines.push_back(std::string(1, "NDIWEF"[entry.level]) + " " + entry.message);
    }
    // The whole line has to match, with its level letter and the space after it; a part of a line
    // is not found.
    bool Has(const std::string& line) const {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    std::vector<std::string> lines;
};

// The script's entries answer the first requests in order. Past its end, or with an empty script,
// the peer gives its regular answer with this build and manifest.
PatchPeerOptions Scripted(std::vector<PatchAttempt> script) {
    PatchPeerOptions options;
    options.build = "31337";
    options.manifest = "http://127.0.0.1/agent.mfil";
    options.script = std::move(script);
    return options;
}

std::vector<PatchAttempt> Times(int n, PatchAttempt attempt) {
    return std::vector<PatchAttempt>(static_cast<size_t>(n), attempt);
}

// A port on 127.0.0.1 that nothing listens on.
int ClosedPort() {
    // Port 0 lets the system choose a free port. Its number is kept while the socket is closed
    // again, so a connection to it is refused.
    int port = 0;
    const int fd = zn::test::ListenOnLoopback(0, &port);
    ::close(fd);
    return port;
}

// What a Versioner's Query did: the code it threw, the values it left.
struct Outcome {
    std::optional<int> code;
    // The manifest and the build start at values that no peer here sends, so a test can tell a
    // variable Query left alone from one it wrote.
    std::string manifest = "unchanged";
    int build = -7;
    int status = -1;
    bool failed = false;
};

// Turns the thrown code into a value that a table can expect. Exceptions of other types are not
// caught here and fail the test.
Outcome RunQuery(const std::string& url, Versioner* keep = nullptr) {
    Versioner local(url);
    Versioner& v = keep ? *keep : local;
    Outcome out;
    try {
        v.Query(out.manifest, out.build);
    } catch (const BootstrapperException& e) {
        out.code = e.code();
    }
    // Read after the try block, so the status and the flag are filled in whether Query returned or
    // threw.
    out.status = v.GetStatus();
    out.failed = v.HasFailed();
    return out;
}

// The error messages the analytics client delivered to the peer, each checked
// for its kind and for the URL it carries.
std::vector<std::string> ReportedErrors(const zn::test::AnalyticsPeer& peer, const std::string& url) {
    std::vector<std::string> messages;
    for (const zn::test::PeerRequest& r : peer.Requests()) {
        // Requests of other message types are passed over, so the result holds the error reports
        // alone, in the order the peer lists them.
        if (r.Header("irrh-x-proto-message-type") != "ZNTV.BI.BootstrapperError")
            continue;
        // A failed expectation in here counts against the calling test but does not stop the loop.
        EXPECT_EQ(r.undecodable, "");
        json::Object message;
        json::Reader::Read(message, r.decoded);
        EXPECT_EQ(message.Find("error_type")->Get<json::String>().Value(), "bootstrapper error-invisible");
        EXPECT_EQ(message.Find("context")->Get<json::String>().Value(), url);
        messages.push_back(message.Find("error_message")->Get<json::String>().Value());
    }
    return messages;
}

TEST(VersionQuery, TheRequestGoesOutAsTheGoldenBytes) {
    PatchPeer peer(Scripted({}));
    const Outcome out = RunQuery(peer.Url("/patch"));
    EXPECT_FALSE(out.code);
    EXPECT_EQ(out.manifest, "http://127.0.0.1/agent.mfil");
    EXPECT_EQ(out.build, 31337);
    const auto requests = peer.Requests();
    // Asserted and not just expected, because the next line takes the first element.
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/patch");
    // The line ending is added when the query is posted: the text that BuildVersionQuery returns,
    // compared below, has none.
    EXPECT_EQ(r.body, std::string(kGoldenQuery) + "\r\n");
    bool typed = false;
    for (const auto& [name, value] : r.headers) {
        // The raw headers are searched for this exact spelling. The flag is needed because the
        // loop would also pass if the header were absent.
        if (name == "Content-type") {  // as sent, lower-case "t"
            typed = true;
            EXPECT_EQ(value, "text/html");
        }
    }
    EXPECT_TRUE(typed);
    EXPECT_EQ(r.Header("User-Agent"), "Corvanth Web Client");
    // A record's value takes no part in the query: "ignored" leaves no trace in the expected text.
    EXPECT_EQ(BuildVersionQuery("CLNT", {{FourCC("Agnt"), FourCC("cdn"), "", "1"},
                                         {FourCC("Agnt"), FourCC("Mac"), "ignored", "1"}}),
              kGoldenQuery);
}

TEST(VersionQuery, EachFailureIsRetriedReportedAndThrownAsItsCode) {
    struct Case {
        const char* what;
        std::vector<PatchAttempt> script;
        bool closedPort;
        const char* timeoutMs;
        int attempts;
        // Refused, dropped and stalled connections end in status 8 and code 40. The error answers
        // end in status 3 for 404, 6 for 403 and 10 for 400, with code 41.
        int status;
        // A query that fails ten times is still reported once, and one that gets its answer in the
        // end is not reported.
        std::vector<std::string> reported;
        std::optional<int> code;
    } cases[] = {
        {"a closed port", {}, true, nullptr, 10, 8, {"http_patch_error_8"}, 40},
        {"404 every time",
         Times(10, {Kind::kStatus, 404, ""}),
         false,
         nullptr,
         10,
         3,
         {"http_patch_status_404"},
         41},
        {"503, then nine dropped connections",
         [] {
             // Mixes two kinds of failure: the nine dropped connections decide the final status 8
             // and code 40, while the one report names the 503 that came first.
             auto s = Times(10, {Kind::kDrop, 200, ""});
             s[0] = {Kind::kStatus, 503, ""};
             return s;
         }(),
         false,
         nullptr,
         10,
         8,
         {"http_patch_status_503"},
         40},
        {"403 every time",
         Times(10, {Kind::kStatus, 403, ""}),
         false,
         nullptr,
         10,
         6,
         {"http_patch_status_403"},
         41},
        {"400 every time",
         Times(10, {Kind::kStatus, 400, ""}),
         false,
         nullptr,
         10,
         10,
         {"http_patch_status_400"},
         41},
        {"a stall on every attempt",
         Times(10, {Kind::kStall, 200, ""}),
         false,
         "50",
         10,
         8,
         {"http_patch_error_8"},
         40},
        {"two failures, then the answer",
         Times(2, {Kind::kStatus, 503, ""}),
         false,
         nullptr,
         3,
         0,
         {},
         std::nullopt},
        {"an empty 200", {{Kind::kEmpty, 200, ""}}, false, nullptr, 1, 0, {}, std::nullopt},
        {"a malformed 200", {{Kind::kMalformed, 200, ""}}, false, nullptr, 1, 0, {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The stall case sets 50 milliseconds, which keeps its ten attempts short; the others pass
        // no value.
        zn::test::ScopedEnv timeout("ZENTROVE_PATCH_QUERY_TIMEOUT_MS",
                                    c.timeoutMs ? std::optional<std::string>(c.timeoutMs) : std::nullopt);
        // The peer has to run before its address can go into the two host variables, and those
        // have to be set before the manager is made.
        zn::test::AnalyticsPeer analytics;
        zn::test::ScopedEnv biHost("ZENTROVE_ANALYTICS_BI_HOST", analytics.HostAndPort());
        zn::test::ScopedEnv collectHost("ZENTROVE_ANALYTICS_COLLECT_HOST", analytics.HostAndPort());
        PatchPeer peer(Scripted(c.script));
        const std::string url =
            c.closedPort ? "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/patch" : peer.Url("/patch");
        LineSink log;
        // Declared outside the block, so it is still there once the manager is gone.
        Outcome out;
        {
            // RunQuery is not handed the manager; it has to be alive while the query runs for a
            // failure to be reported. The reports are read after the block, when they have been
            // delivered.
            zta::analytics::AnalyticsManager manager{zta::analytics::BootstrapServices{}};
            out = RunQuery(url);
        }  // the manager sends what it queued before it goes
        EXPECT_EQ(out.code, c.code);
        EXPECT_EQ(out.status, c.status);
        EXPECT_EQ(out.failed, c.code.has_value());
        EXPECT_EQ(ReportedErrors(analytics, url), c.reported);
        // With the closed port no request reaches this peer, so that case has its ten attempts
        // checked through the log line below.
        if (!c.closedPort) {
            EXPECT_EQ(peer.Attempts(), c.attempts);
        }
        const std::string outcome = c.code ? "failed" : "succeeded";
        // For the closed port the line reads "failed after 10 attempts", with the URL and then
        // status=8.
        EXPECT_TRUE(log.Has("D Post to patch service " + outcome + " after " + std::to_string(c.attempts) +
                            " attempts. url=" + url + " status=" + std::to_string(c.status)));
        EXPECT_TRUE(log.Has(std::string("D Version query post data: ") + kGoldenQuery));
        // Only a readable answer changes the caller's values.
        const bool answered = !c.code && c.attempts > 1;
        // An empty or malformed 200 is accepted on the first attempt and throws nothing, yet it
        // brings no values. In this table more than one attempt without a code means the retried
        // success.
        EXPECT_EQ(out.manifest, answered ? "http://127.0.0.1/agent.mfil" : "unchanged");
        EXPECT_EQ(out.build, answered ? 31337 : -7);
    }
}

// Fields are cut at semicolons and counted from 0; the build is field 4 and the manifest field 5.
// "a;b;c;d;1;first" gives build 1 and manifest "first". Of two matching records the first counts,
// but of two lines within one record the last.
TEST(VersionQuery, AnswersAreReadFromTheFirstMatchingRecordAndCutIntoFields) {
    struct Case {
        const char* what;
        std::string body;
        const char* manifest;
        int build;
        const char* warning;
    } cases[] = {
        {"a duplicate record: the first wins",
         "<v><record program=\"Agnt\" component=\"Mac\">a;b;c;d;1;first</record>"
         "<record program=\"Agnt\" component=\"Mac\">a;b;c;d;2;second</record></v>",
         "first", 1, nullptr},
        {"component before program is not matched",
         "<v><record component=\"Mac\" program=\"Agnt\">a;b;c;d;9;x</record></v>", "unchanged", -7, nullptr},
        {"a value split by a line break keeps its last piece",
         "<v><record program=\"Agnt\" component=\"Mac\">a;b;c;d;1;old\na;b;c;d;2;new</record></v>", "new", 2,
         nullptr},
        {"five fields: the build is read, the manifest warned about",
         "<v><record program=\"Agnt\" component=\"Mac\">a;b;c;d; 55xyz</record></v>", "unchanged", 55,
         "W Versioner called GetString with index out of range: 5 > 4"},
        {"a build that is no number reads 0",
         "<v><record program=\"Agnt\" component=\"Mac\">a;b;c;d;beta;m</record></v>", "m", 0, nullptr},
        {"another program's record is no answer",
         "<v><record program=\"Bgnt\" component=\"Mac\">a;b;c;d;3;m</record></v>", "unchanged", -7, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PatchPeer peer(Scripted({{Kind::kBody, 200, c.body}}));
        LineSink log;
        const Outcome out = RunQuery(peer.Url("/patch"));
        // A reply without the asked record is no error either: Query returns and the caller's
        // values stay.
        EXPECT_FALSE(out.code);
        EXPECT_EQ(out.manifest, c.manifest);
        EXPECT_EQ(out.build, c.build);
        if (c.warning) {
            EXPECT_TRUE(log.Has(c.warning));
        }
    }

    PatchPeer peer(Scripted({{Kind::kBody, 200,
                              "<v><record program=\"Agnt\" component=\"Mac\">  a; b;c ;;d</record>"
                              "<record program=\"Agnt\" component=\"cdn\"/></v>"}}));
    Versioner v(peer.Url("/patch"));
    // Fetch gets the answers without writing to a caller's variables; Copy and Find then read from
    // what it stored.
    ASSERT_TRUE(v.Fetch());
    Versioner::Fields fields;
    ASSERT_TRUE(v.Copy(FourCC("Agnt"), FourCC("Mac"), fields));
    // Blanks before a field are dropped, the one after "c" stays, and the empty field between two
    // semicolons keeps its place.
    EXPECT_EQ(fields, (Versioner::Fields{"a", "b", "c ", "", "d"}));
    ASSERT_NE(v.Find(FourCC("Agnt"), FourCC("cdn")), nullptr);  // an element without text: an empty answer
    EXPECT_EQ(*v.Find(FourCC("Agnt"), FourCC("cdn")), Versioner::Fields{""});
    // For a component without an answer Find gives null and Copy returns false.
    EXPECT_EQ(v.Find(FourCC("Agnt"), FourCC("Win")), nullptr);
    EXPECT_FALSE(v.Copy(FourCC("Agnt"), FourCC("Win"), fields));
}

TEST(VersionReplies, OnlyAskedRecordsAreAnsweredOnceAndLineBreaksStartANewValue) {
    const std::vector<VersionRecord> asked = {{FourCC("Agnt"), FourCC("cdn"), "", "1"},
                                              {FourCC("Agnt"), FourCC("Mac"), "", "1"}};
    VersionReplyReader reader(asked);
    // The x element is no record, so cdn stays without an answer. Mac's first record gives
    // "three", its last line; "again" comes too late and "stray" names no component.
    ASSERT_TRUE(
        reader.Parse("<v><x program=\"Agnt\" component=\"cdn\">not a record</x>"
                     "<record program=\"Agnt\" component=\"Mac\">one\r\ntwo\nthree</record>"
                     "<record program=\"Agnt\" component=\"Mac\">again</record>"
                     "<record program=\"Agnt\">stray</record></v>"));
    // The entry put in beforehand has to be gone afterwards: CopyAnswers replaces the contents and
    // does not add to them.
    VersionAnswers answers{{{FourCC("Zzzz"), FourCC("x"), "", ""}, "replaced"}};
    reader.CopyAnswers(answers);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers.begin()->first.component.ToString(), "Mac");
    EXPECT_EQ(answers.begin()->second, "three");

    VersionReplyReader broken(asked);
    // A record that is not closed fails the parse, and so does an empty text.
    EXPECT_FALSE(broken.Parse("<record program=\"Agnt\" component=\"cdn\">x"));
    EXPECT_FALSE(VersionReplyReader(asked).Parse(""));
}

TEST(FourCCs, CodesPadWithNulsPrintWithoutThemAndOrderByTheirCharacters) {
    EXPECT_EQ(FourCC("cdn").ToString(), "cdn");
    EXPECT_EQ(FourCC("Agnt5").ToString(), "Agnt");  // cut to four
    EXPECT_EQ(FourCC('c', 'd', 'n', '\0'), FourCC("cdn"));
    // The first character takes the highest byte: M is 4d, a is 61, c is 63, and the padding is
    // 00. Comparing codes as numbers therefore agrees with comparing their characters.
    EXPECT_EQ(FourCC("Mac").Value(), 0x4d616300u);
    EXPECT_TRUE(FourCC("Mac").Is("Mac"));
    // Is compares the whole code, so neither a shorter nor a longer text matches.
    EXPECT_FALSE(FourCC("Mac").Is("Ma"));
    EXPECT_FALSE(FourCC("Mac").Is("Macs"));
    EXPECT_TRUE(FourCC().Is(""));
    EXPECT_LT(FourCC("Agnt"), FourCC("Bgnt"));
    // The NUL after "Ag" is lower than "n", so a shorter code sorts before a longer one that
    // starts with it.
    EXPECT_LT(FourCC("Ag"), FourCC("Agnt"));
    EXPECT_LT(FourCC("cdn"), FourCC("cdo"));
    // Value and version take no part in a record's order or equality.
    const VersionRecord a{FourCC("Agnt"), FourCC("Mac"), "x", "1"};
    const VersionRecord b{FourCC("Agnt"), FourCC("Mac"), "y", "2"};
    const VersionRecord c{FourCC("Agnt"), FourCC("cdn"), "", ""};
    EXPECT_TRUE(a == b);
    // Neither is less than the other, so an ordered container with records as keys takes the two
    // for the same key.
    EXPECT_FALSE(a < b || b < a);
    EXPECT_TRUE(a < c);  // 'M' before 'c'
}

TEST(VersionElements, ComponentElementsBecomeRecordsAndTheStrategyCodeIsShortened) {
    const std::string text =
        "<list><component><product>EW2</product><name>Mac</name><version>7</version></component>"
        "<component><product>Agnt</product><name>cdn</name></component></list>";
    std::vector<VersionRecord> records;
    ASSERT_TRUE(ReadVersionElements(records, text));
    ASSERT_EQ(records.size(), 2u);
    // "EW2" in the text becomes "E2", while "Agnt" below stays as it is.
    EXPECT_EQ(records[0].program.ToString(), "E2");
    EXPECT_EQ(records[0].component.ToString(), "Mac");
    EXPECT_EQ(records[0].version, "7");
    // The value is the whole text that was read, not just this component's part.
    EXPECT_EQ(records[0].value, text);
    EXPECT_EQ(records[1].program.ToString(), "Agnt");
    EXPECT_EQ(records[1].version, "");  // emptied by the component's start
    // The elements are left open, so the read returns false.
    EXPECT_FALSE(ReadVersionElements(records, "<list><component>"));
}

}  // namespace
}  // namespace Bootstrapper
