// Fetches of byte ranges from the loopback content server's split parts and
// from local folders: the requests asked, the bytes copied, the guard bytes
// around the destination, the retries and the messages of failed fetches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/net/DownloadCallback.h"
#include "streaming/TransportHttpCallback.h"
#include "streaming/tests/TransportTestSupport.h"

namespace Corvanth::Streaming::Transport::test {
// Faults are written with designated initializers: the fields left out keep
// their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using zn::test::Fault;
using zn::test::FaultKind;
using zn::test::RequestRecord;

#if defined(ZN_SANITIZER_THREAD) || defined(ZN_SANITIZER_ADDRESS)
constexpr int32_t kShortTimeoutMs = 1000;  // sanitized builds answer several times slower
#else
// Three attempts at this timeout keep the stalled-body row below at about a second, plus the retry
// pauses.
constexpr int32_t kShortTimeoutMs = 300;
#endif

struct AskedPart {
    std::string path;
    std::string range;
};

std::vector<AskedPart> Asked(const std::vector<RequestRecord>& log) {
    std::vector<AskedPart> asked;
    for (const RequestRecord& r : log)
        asked.push_back({r.path, r.range});
    return asked;
}

// Order matters: the i-th request must be the i-th expected one. The size is asserted first, which
// leaves this helper before an index can run past the shorter list.
void ExpectAsked(const std::vector<RequestRecord>& log, const std::vector<AskedPart>& expected) {
    const std::vector<AskedPart> asked = Asked(log);
    ASSERT_EQ(asked.size(), expected.size());
    for (size_t i = 0; i < asked.size(); ++i) {
        EXPECT_EQ(asked[i].path, expected[i].path) << "request " << i;
        EXPECT_EQ(asked[i].range, expected[i].range) << "request " << i;
    }
}

// ---- The worked examples --------------------------------------------------------

TEST_F(TransportTest, AShortLastUnitIsAskedUpToItsOwnTrailer) {
    // Units hold 4 bytes followed by 32 trailer digits, so unit 0 occupies stream bytes 0 to 35.
    // Unit 1 has just 3 data bytes and its own trailer: it starts at 36 and ends at 36 + 3 + 32 -
    // 1 = 70.
    const std::string data = zn::test::RandomBytes(7, 1);
    const Manifests::TransportItem item = Publish("a.bin", data, 4, 8);
    // The destination is exactly as long as the range, so a write of neighbouring data or trailer
    // digits would show up in the guards.
    Fenced out(3);
    ASSERT_TRUE(FetchRange(Request("a.bin", &item), out.data(), 7, 4, 3));
    EXPECT_EQ(out.Content(), data.substr(4, 3));
    EXPECT_TRUE(out.GuardsIntact());
    ExpectAsked(server->Log(), {{"/files/a.bin.0", "bytes=36-70"}});
    EXPECT_TRUE(PostedOnThisThread().empty());
}

TEST_F(TransportTest, ARangeCrossingIntoTheNextPartAsksTheRestOfOneAndTheFrontOfTheOther) {
    // Each part holds 8 data bytes as two units of 36, 72 bytes in all. The range 6 to 9 needs
    // unit 1 of the first part, bytes 36 to 71, and unit 0 of the second, bytes 0 to 35; two data
    // bytes of each are kept.
    const std::string data = zn::test::RandomBytes(16, 2);
    const Manifests::TransportItem item = Publish("a.bin", data, 4, 8);
    Fenced out(4);
    ASSERT_TRUE(FetchRange(Request("a.bin", &item), out.data(), 16, 6, 4));
    EXPECT_EQ(out.Content(), data.substr(6, 4));
    EXPECT_TRUE(out.GuardsIntact());
    ExpectAsked(server->Log(), {{"/files/a.bin.0", "bytes=36-71"}, {"/files/a.bin.1", "bytes=0-35"}});
}

TEST_F(TransportTest, ARangeOverThreeWholePartsPutsEachPartInItsOwnPlace) {
    // Copying each part's bytes after the previous part's length would write
    // past a 24-byte destination here.
    const std::string data = zn::test::RandomBytes(24, 3);
    const Manifests::TransportItem item = Publish("a.bin", data, 4, 8);
    Fenced out(24);
    ASSERT_TRUE(FetchRange(Request("a.bin", &item), out.data(), 24, 0, 24));
    EXPECT_EQ(out.Content(), data);
    EXPECT_TRUE(out.GuardsIntact());
    ExpectAsked(server->Log(), {{"/files/a.bin.0", "bytes=0-71"},
                                {"/files/a.bin.1", "bytes=0-71"},
                                {"/files/a.bin.2", "bytes=0-71"}});
}

TEST_F(TransportTest, AFileWithoutTransportIsAskedForExactlyItsRange) {
    const std::string data = zn::test::RandomBytes(1000, 4);
    PublishPlain("plain.bin", data);
    Fenced out(300);
    // Without a transport item there are no trailers and no numbered parts: the plain path is
    // asked and the range maps one to one, ending at 500 + 300 - 1 = 799.
    ASSERT_TRUE(FetchRange(Request("plain.bin", nullptr), out.data(), 1000, 500, 300));
    EXPECT_EQ(out.Content(), data.substr(500, 300));
    EXPECT_TRUE(out.GuardsIntact());
    ExpectAsked(server->Log(), {{"/files/plain.bin", "bytes=500-799"}});
}

// ---- Random ranges over random layouts ---------------------------------------------

TEST_F(TransportTest, RandomRangesOfRandomLayoutsComeBackExactAndStayInsideTheirDestination) {
    // The fixed seed repeats the same engine output on every run. How uniform_int_distribution
    // maps it is left to the standard library, so the coverage counters at the end check what was
    // really drawn.
    std::mt19937 random(20261219);
    auto draw = [&](int64_t low, int64_t high) {
        return std::uniform_int_distribution<int64_t>(low, high)(random);
    };
    int manyParts = 0, shortLastUnit = 0, shortLastPart = 0, reachesEnd = 0;
    for (int c = 0; c < 80; ++c) {
        SCOPED_TRACE("case " + std::to_string(c));
        const int32_t unit = static_cast<int32_t>(draw(1, 40));
        // The split is a multiple of the unit, since a part must hold whole units; other sizes are
        // refused before any request, as the test of fetches that cannot be planned shows.
        const int32_t split = unit * static_cast<int32_t>(draw(1, 4));
        const int64_t size = draw(1, 12 * int64_t{split} + unit);
        int64_t offset = 0, length = 0;
        switch (c % 4) {
            case 0:  // anywhere
                offset = draw(0, size - 1);
                length = draw(1, size - offset);
                break;
            case 1:  // up to the file's end
                offset = draw(0, size - 1);
                length = size - offset;
                break;
            case 2:  // long: over several parts where the file has them
                // A range of 2 * split + 1 bytes touches at least three parts wherever it starts.
                // With a split of 8, 17 bytes from offset 7 reach offset 23, which is in part 2. A
                // file smaller than that is taken whole.
                length = draw(std::min<int64_t>(size, 2 * int64_t{split} + 1), size);
                offset = draw(0, size - length);
                break;
            default:  // from the start
                length = draw(1, size);
                break;
        }
        const std::string data =
            zn::test::RandomBytes(static_cast<size_t>(size), static_cast<unsigned>(100 + c));
        const std::string name = "p" + std::to_string(c) + ".bin";
        // Lower-case trailers come in one case of three and the range kinds repeat every four, so
        // over twelve cases each kind meets both spellings of the digits.
        const Manifests::TransportItem item = Publish(name, data, unit, split, c % 3 == 0);
        // The server's log runs on through all cases; its length now marks where this case's
        // requests begin.
        const size_t logged = server->Log().size();

        Fenced out(static_cast<size_t>(length));
        ASSERT_TRUE(FetchRange(Request(name, &item), out.data(), size, offset, static_cast<int32_t>(length)))
            << "unit " << unit << " split " << split << " size " << size << " at " << offset << " length "
            << length;
        EXPECT_EQ(out.Content(), data.substr(static_cast<size_t>(offset), static_cast<size_t>(length)));
        EXPECT_TRUE(out.GuardsIntact());

        // One request per part that holds a byte of the range, in order.
        const int64_t firstPart = offset / split;
        // The last byte is offset + length - 1, not offset + length: with a split of 8, offset 0
        // and length 8 stay in part 0, where the exclusive end would wrongly expect a request for
        // part 1.
        const int64_t lastPart = (offset + length - 1) / split;
        const std::vector<RequestRecord> log = LogFrom(logged);
        ASSERT_EQ(static_cast<int64_t>(log.size()), lastPart - firstPart + 1);
        for (int64_t k = firstPart; k <= lastPart; ++k) {
            const RequestRecord& r = log[static_cast<size_t>(k - firstPart)];
            EXPECT_EQ(r.path, "/files/" + name + "." + std::to_string(k));
            EXPECT_EQ(r.status, 206);
        }

        const bool endReached = offset + length == size;
        manyParts += lastPart - firstPart + 1 >= 3;
        // A short unit can only be the file's last one, so it counts as covered when the range
        // reaches the end; the same holds for the short part below.
        shortLastUnit += endReached && size % unit != 0;
        shortLastPart += endReached && size % split != 0;
        reachesEnd += endReached;
    }
    // The seed's cases cover what the layout makes hard.
    EXPECT_GT(manyParts, 0);
    EXPECT_GT(shortLastUnit, 0);
    EXPECT_GT(shortLastPart, 0);
    EXPECT_GT(reachesEnd, 0);
    EXPECT_TRUE(PostedOnThisThread().empty());
}

// ---- Faults ---------------------------------------------------------------------------

TEST_F(TransportTest, FaultsAreRetriedJudgedAndReportedByTheirState) {
    // 64 bytes in units of 8 and parts of 32 (160 bytes each). The range 10..21
    // covers units 1 and 2 of part 0: bytes 40..119 of it.
    const std::string data = zn::test::RandomBytes(64, 5);
    const Manifests::TransportItem upper = Publish("f.bin", data, 8, 32);
    const Manifests::TransportItem lower = Publish("lower.bin", data, 8, 32, true);
    const std::string part = "/files/f.bin.0";
    // Messages quote the file's url without the part's number, so the failing rows all build their
    // text from this one.
    const std::string url = server->Url(0, "/files/f.bin");

    // The requests field counts attempts, the first one included, and pauses counts the waits
    // between and after them. A timeoutMs of 0 selects the default. A fault with repeat hits each
    // attempt, one without it hits a single answer.
    struct Row {
        const char* name;
        std::vector<Fault> faults;
        int64_t offset;
        bool lowerCase;
        int32_t timeoutMs;
        bool ok;
        std::string message;  // "" when nothing is posted
        int32_t code;
        size_t requests;
        size_t pauses;
    };
    // Fault offsets count bytes of part 0: 41 is the second data byte of unit 1 and 82 the third
    // of unit 2. A failed MD5 check is retried at once, while a failed download pauses after each
    // attempt, the last included, so three requests give three pauses. An ignored Range still
    // works for offset 0, because the needed bytes 0 to 79 lead the full body.
    const std::vector<Row> rows = {
        {"clean", {}, 10, false, 0, true, "", 0, 1, 0},
        {"lower-case trailers", {}, 10, true, 0, true, "", 0, 1, 0},
        {"a flipped byte once",
         {{.kind = FaultKind::kFlipByte, .path = part, .offset = 41}},
         10,
         false,
         0,
         true,
         "",
         0,
         2,
         0},
        {"a wrong trailer digit once",
         {{.kind = FaultKind::kWrongTrailer, .path = part, .unitSize = 8, .unit = 1}},
         10,
         false,
         0,
         true,
         "",
         0,
         2,
         0},
        {"a flipped byte every time",
         {{.kind = FaultKind::kFlipByte, .path = part, .repeat = true, .offset = 82}},
         10,
         false,
         0,
         false,
         "MD5 check failed - " + url + " (206)",
         0,
         3,
         0},
        {"not found",
         {{.kind = FaultKind::kStatus, .path = part, .repeat = true, .status = 404}},
         10,
         false,
         0,
         false,
         "DownloadURL failed - File not found - " + url + " (404)",
         Corvanth::URL::DOWNLOAD_NOT_FOUND,
         3,
         3},
        {"a close mid-body once",
         {{.kind = FaultKind::kCloseBody, .path = part, .count = 10}},
         10,
         false,
         0,
         true,
         "",
         0,
         2,
         1},
        {"a close mid-body every time",
         {{.kind = FaultKind::kCloseBody, .path = part, .repeat = true, .count = 10}},
         10,
         false,
         0,
         false,
         "DownloadURL failed - " + url + " (206)",
         Corvanth::URL::DOWNLOAD_CONNECTION,
         3,
         3},
        {"a short body every time",
         {{.kind = FaultKind::kShortBody, .path = part, .repeat = true, .count = 5}},
         10,
         false,
         0,
         false,
         "DownloadURL failed - " + url + " (206)",
         Corvanth::URL::DOWNLOAD_CONNECTION,
         3,
         3},
        {"a long body",
         {{.kind = FaultKind::kLongBody, .path = part, .repeat = true, .count = 40}},
         10,
         false,
         0,
         true,
         "",
         0,
         1,
         0},
        {"a stalled body past the timeout",
         {{.kind = FaultKind::kStallBody, .path = part, .repeat = true, .count = 10}},
         10,
         false,
         kShortTimeoutMs,
         false,
         "DownloadURL failed - Timed out - " + url + " (206)",
         Corvanth::URL::DOWNLOAD_TIMEOUT,
         3,
         3},
        {"Range ignored, range inside the part",
         {{.kind = FaultKind::kIgnoreRange, .path = part, .repeat = true}},
         10,
         false,
         0,
         false,
         "DownloadURL failed - " + url + " (200)",
         Corvanth::URL::DOWNLOAD_CANCELLED,
         3,
         3},
        {"Range ignored, range at the part's start",
         {{.kind = FaultKind::kIgnoreRange, .path = part, .repeat = true}},
         0,
         false,
         0,
         true,
         "",
         0,
         1,
         0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server->ClearFaults();
        for (const Fault& f : row.faults)
            server->AddFault(f);
        // The settings are shared by the whole process, so each row sets its timeout even when it
        // wants the default; a short one would otherwise carry over to later rows.
        TransportSettings::Get().SetTimeout(row.timeoutMs ? row.timeoutMs : kDefaultTimeoutMs);
        ClearPosted();
        const size_t pausesBefore = PauseCount();
        const size_t logged = server->Log().size();

        const std::string name = row.lowerCase ? "lower.bin" : "f.bin";
        TransportRequest request = Request(name, row.lowerCase ? &lower : &upper);
        // The url is what messages quote and stays f.bin even for the lower-case row; the log
        // check below shows that the path asked comes from the request's other fields.
        request.url = url;
        Fenced out(12);
        EXPECT_EQ(FetchRange(request, out.data(), 64, row.offset, 12), row.ok);
        if (row.ok)
            EXPECT_EQ(out.Content(), data.substr(static_cast<size_t>(row.offset), 12));
        else
            EXPECT_TRUE(out.Untouched()) << "no byte of a failed part is copied";
        EXPECT_TRUE(out.GuardsIntact());

        const std::vector<Posted> posted = PostedOnThisThread();
        if (row.message.empty()) {
            EXPECT_TRUE(posted.empty());
        } else {
            ASSERT_EQ(posted.size(), 1u);
            EXPECT_EQ(posted[0].message, row.message);
            EXPECT_EQ(posted[0].code, row.code);
            EXPECT_EQ(posted[0].severity, kFetchFailureSeverity);
        }
        const std::vector<RequestRecord> log = LogFrom(logged);
        EXPECT_EQ(log.size(), row.requests);
        for (const RequestRecord& r : log)
            EXPECT_EQ(r.path, "/files/" + name + ".0");
        EXPECT_EQ(PauseCount() - pausesBefore, row.pauses);
    }
    // The list of pauses is shared with the code that records them, so it is read under its mutex.
    // Each pause must have the fixed length, with no growth between attempts.
    std::lock_guard lock(PauseMutex());
    for (uint32_t pause : Pauses())
        EXPECT_EQ(pause, kRetryPauseMs);
}

TEST_F(TransportTest, APartThatFailsDoesNotStopTheNextAndTheFetchFailsAsCopiedShort) {
    const std::string data = zn::test::RandomBytes(24, 6);
    const Manifests::TransportItem item = Publish("a.bin", data, 4, 8);
    server->AddFault({.kind = FaultKind::kFlipByte, .path = "/files/a.bin.0", .repeat = true, .offset = 3});
    Fenced out(24);
    // With two attempts allowed, part 0 is asked twice and parts 1 and 2 once each, which makes
    // the four requests checked below.
    EXPECT_FALSE(FetchRange(Request("a.bin", &item, 2), out.data(), 24, 0, 24));
    EXPECT_EQ(out.Content().substr(8), data.substr(8)) << "the later parts arrived";
    // The fault spoils unit 0 alone, but a part is accepted or refused as a whole, so its good
    // unit 1 is not copied either and all eight bytes keep their fill.
    EXPECT_EQ(out.Content().substr(0, 8), std::string(8, kGuardByte)) << "the failed part copied nothing";
    EXPECT_TRUE(out.GuardsIntact());
    EXPECT_EQ(server->Log().size(), 4u);
    const std::vector<Posted> posted = PostedOnThisThread();
    ASSERT_EQ(posted.size(), 1u);
    // The message reports the shortfall, 16 of 24 bytes arrived, and the failed MD5 check of part
    // 0 is not posted, unlike in the single-part fetches above.
    EXPECT_EQ(posted[0].message,
              "Copied smaller than expected - " + server->Url(0, "/files/a.bin") + " (206)");
}

TEST_F(TransportTest, FetchesThatCannotBePlannedAskNothingAndFailAsUnknownError) {
    const std::string data = zn::test::RandomBytes(64, 7);
    const Manifests::TransportItem item = Publish("a.bin", data, 8, 32);
    auto transport = [](int32_t unit, int32_t split) {
        Manifests::TransportItem t("t");
        t.md5Size = unit;
        t.splitSize = split;
        return t;
    };
    struct Row {
        const char* name;
        Manifests::TransportItem transport;
        int32_t maxAttempts;
        int64_t offset;
        int32_t length;
    };
    // One rule is broken per row: 36 is no multiple of 8, for instance, and 60 + 8 = 68 runs past
    // the 64-byte file. The plan is refused before the first attempt, so neither requests nor
    // retry pauses follow and the status in the message is 0.
    const std::vector<Row> rows = {
        {"no attempts allowed", item, 0, 0, 8},
        {"unit size 0", transport(0, 32), 3, 0, 8},
        {"negative unit size", transport(-8, 32), 3, 0, 8},
        {"split size 0", transport(8, 0), 3, 0, 8},
        {"negative split size", transport(8, -32), 3, 0, 8},
        {"split not a multiple of the unit", transport(8, 36), 3, 0, 8},
        {"range past the file's end", item, 3, 60, 8},
        {"negative offset", item, 3, -1, 8},
        {"empty range", item, 3, 0, 0},
    };
    const std::string url = server->Url(0, "/files/a.bin");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ClearPosted();
        Fenced out(8);
        EXPECT_FALSE(FetchRange(Request("a.bin", &row.transport, row.maxAttempts), out.data(), 64, row.offset,
                                row.length));
        EXPECT_TRUE(out.Untouched());
        const std::vector<Posted> posted = PostedOnThisThread();
        ASSERT_EQ(posted.size(), 1u);
        EXPECT_EQ(posted[0].message, "Unknown error - " + url + " (0)");
        EXPECT_EQ(posted[0].severity, kFetchFailureSeverity);
    }
    EXPECT_TRUE(server->Log().empty());
    EXPECT_EQ(PauseCount(), 0u);
}

TEST_F(TransportTest, TheCookieIsOfferedButItsValueNeverReachesAMessage) {
    const std::string data = zn::test::RandomBytes(64, 8);
    const Manifests::TransportItem item = Publish("a.bin", data, 8, 32);
    TransportSettings::Get().SetCookie("session", "s3cr3t-value");
    server->AddFault({.kind = FaultKind::kStatus, .path = "/files/a.bin.0", .repeat = true, .status = 403});
    Fenced out(8);
    EXPECT_FALSE(FetchRange(Request("a.bin", &item, 1), out.data(), 64, 0, 8));
    // The settings outlive the test, so the cookie is cleared before the checks. Empty strings are
    // needed for that, because a null would leave the old text in place.
    TransportSettings::Get().SetCookie("", "");
    for (const Posted& p : PostedOnThisThread())
        EXPECT_EQ(p.message.find("s3cr3t"), std::string::npos) << p.message;
    EXPECT_EQ(server->Log().size(), 1u);
}

TEST_F(TransportTest, SynchronousAndDirectDownloadsGiveTheSameBytes) {
    const std::string data = zn::test::RandomBytes(200, 9);
    const Manifests::TransportItem item = Publish("s.bin", data, 8, 32);
    struct Row {
        const char* name;
        bool synchronous;
        bool throughList;
    };
    const Row rows[] = {{"asynchronous over the list", false, true},
                        {"synchronous over the list", true, true},
                        {"asynchronous and direct", false, false},
                        {"synchronous and direct", true, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TransportSettings::Get().SetSynchronous(row.synchronous);
        TransportRequest request = Request("s.bin", &item);
        if (!row.throughList) {
            // With no server list to complete it, remotePath has to carry the whole url.
            request.servers = nullptr;
            request.remotePath = server->Url(0, "/files/s.bin");
        }
        const size_t logged = server->Log().size();
        Fenced out(150);
        // Bytes 20 to 169 with a split of 32 run from part 20 / 32 = 0 to part 169 / 32 = 5. The
        // same six requests in each mode show that neither the synchronous nor the direct way
        // plans differently.
        ASSERT_TRUE(FetchRange(request, out.data(), 200, 20, 150));
        EXPECT_EQ(out.Content(), data.substr(20, 150));
        EXPECT_TRUE(out.GuardsIntact());
        EXPECT_EQ(LogFrom(logged).size(), 6u);  // parts 0 to 5
    }
}

TEST_F(TransportTest, NothingIsAskedWhileDownloadsAreDisabledOrForAnUnknownScheme) {
    const std::string data = zn::test::RandomBytes(64, 10);
    const Manifests::TransportItem item = Publish("a.bin", data, 8, 32);
    Fenced out(8);
    DisableStreamingDownloads();
    EXPECT_FALSE(FetchRange(Request("a.bin", &item), out.data(), 64, 0, 8));
    // The switch is global. Left off, it would make the scheme checks below fail for the wrong
    // reason and would refuse the last fetch, which has to succeed.
    EnableStreamingDownloads();

    for (const char* url :
         {"", "ftp://127.0.0.1/files/a.bin", "https://127.0.0.1/files/a.bin", "files/a.bin"}) {
        TransportRequest request = Request("a.bin", &item);
        request.url = url;
        EXPECT_FALSE(FetchRange(request, out.data(), 64, 0, 8)) << url;
    }
    EXPECT_TRUE(out.Untouched());
    EXPECT_TRUE(server->Log().empty());
    // A refusal at this stage returns false silently, unlike a fetch that cannot be planned, which
    // posts an error.
    EXPECT_TRUE(PostedOnThisThread().empty());

    TransportRequest upper = Request("a.bin", &item);
    upper.url = "HTTP://" + upper.url.substr(7);
    EXPECT_TRUE(FetchRange(upper, out.data(), 64, 0, 8)) << "the scheme is compared without case";
    EXPECT_EQ(out.Content(), data.substr(0, 8));
}

// ---- Local folders --------------------------------------------------------------------

TEST_F(TransportTest, AFileUrlReadsTheLocalBytesAtTheOffsetAndNothingPastTheEnd) {
    const std::string data = zn::test::RandomBytes(5000, 11);
    PublishPlain("local.bin", data);
    TransportRequest request;
    request.url = "file://" + files() + "/local.bin";
    request.maxAttempts = 3;

    Fenced out(1000);
    // The range ends at 4000 + 1000 = 5000, exactly the file's end, and is allowed. The later read
    // from 4500 would end at 5500 and fails as a whole instead of giving the 500 bytes there are.
    ASSERT_TRUE(FetchRange(request, out.data(), 5000, 4000, 1000));
    EXPECT_EQ(out.Content(), data.substr(4000));
    EXPECT_TRUE(out.GuardsIntact());

    request.url = "FILE://" + files() + "/local.bin";
    Fenced upper(10);
    ASSERT_TRUE(FetchRange(request, upper.data(), 5000, 0, 10));
    EXPECT_EQ(upper.Content(), data.substr(0, 10));

    ClearPosted();
    Fenced past(1000);
    EXPECT_FALSE(FetchRange(request, past.data(), 5000, 4500, 1000));
    // The guards alone are checked here, not that the destination is untouched: after a failed
    // local read its content is not to be relied on.
    EXPECT_TRUE(past.GuardsIntact());
    request.url = "file://" + files() + "/missing.bin";
    EXPECT_FALSE(FetchRange(request, past.data(), 5000, 0, 10));
    // The file layer notes its own reasons at a low severity; the fetch adds none.
    for (const Posted& p : PostedOnThisThread())
        EXPECT_LT(p.severity, 20) << p.message;
}

// ---- The unit check -------------------------------------------------------------------

TEST(VerifyAndStripTrailers, EachUnitIsCheckedAndItsDataMovedToTheFront) {
    const std::string data = zn::test::RandomBytes(30, 12);
    const std::string stream =
        zn::test::MakeSplitParts(data, 8, 32, false)[0];  // 4 units, the last of 6 bytes
    const std::string lower = zn::test::MakeSplitParts(data, 8, 32, true)[0];
    // Four units of 8, 8, 8 and 6 data bytes fit into one part of 32, each with 32 trailer digits:
    // 158 bytes.
    ASSERT_EQ(stream.size(), 30u + 4 * 32);

    auto flipped = [](std::string s, size_t at, char to) {
        s[at] = to;
        return s;
    };
    const char trailerDigit = stream[8];
    size_t nonZeroDigit = 8;  // a non-hex digit counts as 0, so it must replace another
    while (stream[nonZeroDigit] == '0')
        ++nonZeroDigit;
    struct Row {
        const char* name;
        std::string buffer;
        bool ok;
        int64_t data;
    };
    // A whole unit takes 8 + 32 = 40 bytes, so index 41 is data of unit 1 and substr(40, 80) is
    // units 1 and 2. A remainder must be longer than 32 bytes to hold a trailer and some data;
    // exactly 32 is refused, as is an empty buffer.
    const std::vector<Row> rows = {
        {"four units, the last short", stream, true, 30},
        {"lower-case trailers", lower, true, 30},
        {"one whole unit", stream.substr(0, 40), true, 8},
        {"units from the middle", stream.substr(40, 80), true, 16},
        {"a flipped data byte", flipped(stream, 41, static_cast<char>(~stream[41])), false, 0},
        {"a wrong trailer digit", flipped(stream, 8, trailerDigit == '0' ? '1' : '0'), false, 0},
        {"a non-hex trailer digit", flipped(stream, nonZeroDigit, 'G'), false, 0},
        {"a remainder of 32 bytes", stream.substr(0, 40) + std::string(32, 'A'), false, 0},
        {"a remainder of fewer bytes", stream.substr(0, 40) + "0123", false, 0},
        {"a trailer cut short", stream.substr(0, 39), false, 0},
        {"empty", "", false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The check moves data inside the buffer it is given, so each row works on a copy and
        // keeps its original for the comparisons.
        std::string buffer = row.buffer;
        int64_t length = -1;
        EXPECT_EQ(VerifyAndStripTrailers(buffer, 8, &length), row.ok);
        EXPECT_EQ(buffer.size(), row.buffer.size()) << "the buffer keeps its length";
        if (row.ok) {
            EXPECT_EQ(length, row.data);
            // The row from the middle begins at unit 1, which is offset 8 of the data; the other
            // good rows begin at 0.
            const size_t first = row.buffer == stream.substr(40, 80) ? 8 : 0;
            EXPECT_EQ(buffer.substr(0, static_cast<size_t>(length)),
                      data.substr(first, static_cast<size_t>(length)));
        }
    }
}

TEST(VerifyAndStripTrailers, AUnitSizeOfZeroOrBelowChecksNothing) {
    // One correct unit, which fits a size of 8, so the refusals come from the size alone. They
    // also show that the length argument can be left out.
    std::string buffer = zn::test::MakeSplitParts("abcdefgh", 8, 8, false)[0];
    EXPECT_FALSE(VerifyAndStripTrailers(buffer, 0));
    EXPECT_FALSE(VerifyAndStripTrailers(buffer, -8));
}

// ---- The callback ---------------------------------------------------------------------

TEST(TransportHttpCallback, TheBodyIsCutAtTheRangeAndTheCutCancelsTheTransfer) {
    // The old text must be gone after construction. The callback keeps the pointer and fills this
    // buffer later, so the buffer has to outlive it.
    std::string buffer = "stale";
    TransportHttpCallback callback(64, &buffer);
    EXPECT_TRUE(buffer.empty());
    callback.SetRange(100, 109);  // 10 bytes
    EXPECT_TRUE(callback.OnData("abcd", 4));
    EXPECT_TRUE(callback.OnData("", 0));
    EXPECT_FALSE(callback.IsCancelled());
    EXPECT_TRUE(callback.OnData("efghij", 6));
    EXPECT_FALSE(callback.IsCancelled()) << "exactly the range";
    // The surplus byte is dropped, not stored, and OnData still returns true; the wish to stop is
    // told through IsCancelled. The received count therefore stays at 10.
    EXPECT_TRUE(callback.OnData("k", 1));
    EXPECT_TRUE(callback.IsCancelled());
    EXPECT_EQ(buffer, "abcdefghij");
    EXPECT_EQ(callback.received, 10);

    // Reset prepares another attempt: it empties the buffer and lifts the cancellation but keeps
    // the range, so the 16 bytes below are again cut to 10.
    callback.Reset();
    EXPECT_TRUE(buffer.empty());
    EXPECT_FALSE(callback.IsCancelled());
    EXPECT_TRUE(callback.OnData("0123456789ABCDEF", 16));
    EXPECT_TRUE(callback.IsCancelled());
    EXPECT_EQ(buffer, "0123456789");
}

TEST(TransportHttpCallback, CompletionCodesDecideSuccessAndSignalTheEnd) {
    struct Row {
        int code;
        bool fromFalse;  // success after it, starting from false
        bool fromTrue;   // and starting from true
    };
    // Codes 0 and 9 set success, codes 4 and 13 leave it as it was, and the rest clear it. Running
    // each code from both starting values is what tells leaving apart from setting.
    const Row rows[] = {{0, true, true},    {1, false, false}, {2, false, false},  {3, false, false},
                        {4, false, true},   {5, false, false}, {6, false, false},  {7, false, false},
                        {8, false, false},  {9, true, true},   {10, false, false}, {11, false, false},
                        {12, false, false}, {13, false, true}};
    std::string buffer;
    TransportHttpCallback callback(0, &buffer);
    for (const Row& row : rows) {
        for (bool start : {false, true}) {
            callback.success = start;
            callback.OnComplete(row.code);
            callback.WaitForCompletion();  // signalled, so it returns at once
            EXPECT_EQ(callback.result, row.code);
            EXPECT_EQ(callback.success, start ? row.fromTrue : row.fromFalse) << "code " << row.code;
        }
    }
}

TEST(TransportHttpCallback, TheCookieIsOfferedOnlyWithBothTexts) {
    std::string buffer;
    TransportHttpCallback callback(0, &buffer);
    EXPECT_EQ(callback.Cookie().name, nullptr);
    callback.SetCookie("name", "");
    EXPECT_EQ(callback.Cookie().name, nullptr);
    callback.SetCookie("name", "value");
    EXPECT_STREQ(callback.Cookie().name, "name");
    EXPECT_STREQ(callback.Cookie().value, "value");
}

TEST(TransportSettings, ANullLeavesItsCookieTextAsItIs) {
    TransportSettings& settings = TransportSettings::Get();
    settings.SetCookie("a", "b");
    settings.SetCookie(nullptr, "c");
    EXPECT_EQ(settings.Cookie().name, "a");
    EXPECT_EQ(settings.Cookie().value, "c");
    settings.SetCookie("d", nullptr);
    EXPECT_EQ(settings.Cookie().name, "d");
    EXPECT_EQ(settings.Cookie().value, "c");
    // The object is shared by the whole process, so the test ends by emptying both texts for the
    // tests after it.
    settings.SetCookie("", "");
}

}  // namespace
}  // namespace Corvanth::Streaming::Transport::test
