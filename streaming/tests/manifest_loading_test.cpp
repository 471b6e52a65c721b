// Loading manifests: local files and their fallback copy, downloads from the
// loopback content server checked against the MD5 in their names, includes and
// partial manifests, and the bound on include depth. No pause is slept: the
// test records what the loader asks for.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "core/debug/ThreadErrorState.h"
#include "core/net/DownloadCallback.h"
#include "streaming/ManifestInfo.h"
#include "streaming/ManifestLoader.h"
#include "streaming/StreamingContext.h"
#include "streaming/tests/ManifestTestSupport.h"
#include "tools/content-server/ContentServer.h"
#include "tools/content-server/SplitParts.h"
#include "tools/testsupport/TestSupport.h"

namespace Corvanth::Streaming {
// Faults are written with designated initializers: the fields left out keep
// their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using zn::test::ContentServer;
using zn::test::Fault;
using zn::test::FaultKind;
using zn::test::ManifestName;

// Ends the messages of a load whose requests were all answered but whose bodies all failed the MD5
// check: there is no download error code to name.
const char kNoError[] = "FileManifest::ReadIndirectFile - DownloadURL failed with no error";

// What the writer writes, and where the file items point, as one text.
std::string Snapshot(StreamingContext* c) {
    // Parameters, time slots and a server's maxRetry are left out because the writer drops them;
    // two contexts that differ only there give the same text.
    std::ostringstream out;
    out << "version " << c->manifestVersion << "\n";
    for (const auto& [name, t] : c->transportItems)
        out << "transport " << name << " " << t.itemName << " " << t.md5Size << " " << t.splitSize << "\n";
    for (const auto& [name, s] : c->serverItems)
        out << "server " << name << " " << s.location << "\n";
    for (const auto& [name, p] : c->serverPathItems)
        out << "serverpath " << name << " " << p.path << "\n";
    for (const auto& [id, f] : c->fileItems) {
        // The transport is printed by its item name, since its address can differ from one load to
        // the next; a dash marks a file without one. path and pathItemName both appear, so a
        // fallback that lost the link between them would show.
        out << "file " << id << " " << f.itemName << " " << f.name << " " << f.size << " " << f.fileVersion
            << " " << f.flags << " " << f.path << " " << f.pathItemName << " " << f.transportItem << " "
            << (f.transport ? f.transport->itemName : "-") << " " << f.priority << " " << f.localPath;
        for (const std::string& tag : f.tags)
            out << " tag " << tag;
        out << "\n";
    }
    return out.str();
}

int64_t ModificationTime(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mtim.tv_sec : -1;
}

void SetModificationTime(const std::string& path, time_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Serves one temporary directory over HTTP and uses a second as the streaming root. The server's
// log is kept for the whole test, so tests with several loads either expect the sum or subtract
// the size noted before.
class ManifestLoading : public test::ManifestTest {
  protected:
    std::string Publish(const std::string& base, const std::string& text, ManifestName form) {
        const std::string name = zn::test::PublishManifest(served.path(), base, "txt", text, form);
        // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
        EXPECT_FALSE(name.empty());
        return name;
    }
    std::string Url(const std::string& name) { return server.Url(0, "/" + name); }
    std::vector<std::string> RequestedPaths() {
        std::vector<std::string> paths;
        for (const zn::test::RequestRecord& r : server.Log())
            paths.push_back(r.path);
        return paths;
    }

    zn::test::TempDir served;
    zn::test::TempDir root;
    // Must stay below served: members are built in the order they are declared, and the server is
    // handed that directory's path.
    ContentServer server{served.path()};
};

TEST_F(ManifestLoading, AManifestThatLoadsIsWrittenToTheFallbackAndReadBackWhenTheManifestFails) {
    const std::string manifest = root / "manifest.txt";
    const std::string fallback = root / "fallback.txt";
    ASSERT_TRUE(zn::test::WriteFile(manifest,
                                    "version=2\n"
                                    "transport=t\n\tmd5size=16\n\tsplitsize=64\n"
                                    "server=s\n\tlocation=http://127.0.0.1:1/\n\tmaxretry=2\n"
                                    "serverpath=sp\n\tpath=dl/v1/\n"
                                    "timeslot=never\n\tusage=0\n"
                                    "parameter=p\n\tvalue=v\n"
                                    "file=data/a.bin\n\tname=a.bin\n\tsize=10\n\tpath=sp\n\ttransportitem=t\n"
                                    "\tpriority=3\n\ttag=x\n"
                                    "file=empty.bin\n"));
    ASSERT_TRUE(LoadManifest(manifest.c_str(), root.path().c_str(), fallback.c_str()));
    EXPECT_FALSE(IsUsingFallbackManifest());
    // maxretry, the time slot, the parameter and empty.bin, whose size is 0, are missing from the
    // copy. fileversion and flags are written as 0 though the input never set them, and the line
    // ends turn into CR LF.
    EXPECT_EQ(zn::test::ReadFile(fallback),
              "version=2\r\n"
              "transport=t\r\n\tmd5size=16\r\n\tsplitsize=64\r\n"
              "server=s\r\n\tlocation=http://127.0.0.1:1/\r\n"
              "serverpath=sp\r\n\tpath=dl/v1/\r\n"
              "file=data/a.bin\r\n\tname=a.bin\r\n\tsize=10\r\n\tfileversion=0\r\n\tflags=0\r\n\tpath=sp\r\n"
              "\ttransportitem=t\r\n\tpriority=3\r\n\ttag=x\r\n");
    // Only what the writer writes survives the round trip.
    StreamingContext* c = Context();
    // empty.bin is in the tables but not in the fallback, so the two snapshots could not match
    // with it left in.
    c->fileItems.erase(Storage::GetStorageId("empty.bin"));
    const std::string first = Snapshot(c);
    ASSERT_NE(first.find(" dl/v1/ sp "), std::string::npos)
        << "the resolved path beside its server-path name";

    // The manifest now fails to read: the tables are emptied and the fallback loaded.
    ASSERT_TRUE(zn::test::WriteFile(manifest, "server=s\nnot a key line\n"));
    // With this old time in place, any rewrite would show as a newer one.
    SetModificationTime(fallback, 1000000000);
    test::ClearPostedMessages();
    ASSERT_TRUE(LoadManifest(manifest.c_str(), root.path().c_str(), fallback.c_str()));
    EXPECT_TRUE(IsUsingFallbackManifest());
    EXPECT_EQ(Snapshot(Context()), first);
    EXPECT_EQ(Context()->parameterItems.size(), 0u) << "the fallback has no parameters";
    EXPECT_EQ(ModificationTime(fallback), 1000000000) << "the fallback is not rewritten";
    EXPECT_EQ(test::PostedMessages(),
              (std::vector<std::string>{"ManifestInfo::ReadDirectFileFromBuffer - GetItemTag failed",
                                        "Manifests::ReadDirectFile - ReadDirectFileFromBuffer failed"}));
    EXPECT_EQ(Context()->manifestDigests.size(), 1u) << "the failed text's digest went with the reset";
}

TEST_F(ManifestLoading, AMissingManifestWithoutFallbackFailsAndANullManifestLoadsNothing) {
    EXPECT_FALSE(LoadManifest((root / "missing.txt").c_str(), root.path().c_str(), nullptr));
    EXPECT_EQ(test::PostedMessages().back(), "Manifests::ReadDirectFile - LoadFile failed");
    EXPECT_FALSE(IsUsingFallbackManifest());

    // A fallback path that names no file cannot rescue the load, and the failed load must not
    // create that file either.
    EXPECT_FALSE(LoadManifest((root / "missing.txt").c_str(), nullptr, (root / "no-fallback.txt").c_str()));
    EXPECT_FALSE(zn::test::Exists(root / "no-fallback.txt"));

    EXPECT_TRUE(LoadManifest(nullptr, nullptr, (root / "fallback.txt").c_str()));
    EXPECT_FALSE(zn::test::Exists(root / "fallback.txt")) << "nothing loaded, nothing written";
}

TEST_F(ManifestLoading, ADownloadedManifestIsAcceptedWhenItsNameCarriesItsMd5InEitherCaseOrNoneAtAll) {
    const struct {
        ManifestName form;
        bool warned;
    } cases[] = {
        {ManifestName::kUpperMd5, false}, {ManifestName::kLowerMd5, false}, {ManifestName::kNoMd5, true}};
    for (const auto& c : cases) {
        // The framework has already run SetUp once, and its TearDown follows the loop's last one,
        // so both must bear being run twice in a row. They are called here so that messages and
        // pauses of one case do not count in the next.
        SetUp();
        const std::string name = Publish("manifest", "server=s\n\tlocation=http://cdn/\n", c.form);
        SCOPED_TRACE(name);
        ASSERT_TRUE(LoadManifest(Url(name).c_str(), root.path().c_str(), nullptr));
        EXPECT_EQ(Context()->serverItems.at("s").location, "http://cdn/");
        const std::vector<std::string> warning = {"ValidateMD5 - Warning, failed to find MD5 from " + name};
        EXPECT_EQ(test::PostedMessages(), c.warned ? warning : std::vector<std::string>{});
        EXPECT_TRUE(test::Pauses().empty());
        TearDown();
    }
    EXPECT_EQ(server.Log().size(), 3u);
}

TEST_F(ManifestLoading, AWrongMd5FailsAfterTenRequestsAndAsksForTheGrowingPausesWithoutSleeping) {
    const std::string name = Publish("manifest", "server=s\n", ManifestName::kWrongMd5);
    EXPECT_FALSE(LoadManifest(Url(name).c_str(), root.path().c_str(), nullptr));
    EXPECT_EQ(RequestedPaths(), std::vector<std::string>(10, "/" + name));
    // The pause doubles from 100 up to 100 * 2^9 = 51200. There are ten for ten requests, so one
    // is asked for after the last failure as well; the sum is 100 * (2^10 - 1) = 102300.
    EXPECT_EQ(test::Pauses(),
              (std::vector<uint32_t>{100, 200, 400, 800, 1600, 3200, 6400, 12800, 25600, 51200}));
    EXPECT_EQ(std::accumulate(test::Pauses().begin(), test::Pauses().end(), 0u), 102300u);
    std::vector<std::string> expected(10, "ReadIndirectFile - MD5 validation failed for " + name);
    expected.push_back(kNoError);
    EXPECT_EQ(test::PostedMessages(), expected);
    EXPECT_TRUE(Context()->serverItems.empty()) << "no text was read";
}

TEST_F(ManifestLoading, ErrorAnswersAreRetriedTenTimesThenTheFallbackIsRead) {
    const std::string fallback = root / "fallback.txt";
    ASSERT_TRUE(zn::test::WriteFile(fallback, "server=cached\n"));
    const struct {
        const char* what;
        Fault fault;
        int code;
    } cases[] = {
        {"not found", {.kind = FaultKind::kStatus, .repeat = true, .status = 404}, URL::DOWNLOAD_NOT_FOUND},
        {"server error", {.kind = FaultKind::kStatus, .repeat = true, .status = 500}, URL::DOWNLOAD_FAILED},
    };
    const std::string name = Publish("manifest", "server=s\n", ManifestName::kUpperMd5);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        // The fault of the previous case is set to repeat and would answer this one too if it
        // stayed.
        server.ClearFaults();
        server.AddFault(c.fault);
        const size_t before = server.Log().size();
        ASSERT_TRUE(LoadManifest(Url(name).c_str(), root.path().c_str(), fallback.c_str()));
        EXPECT_TRUE(IsUsingFallbackManifest());
        EXPECT_EQ(Context()->serverItems.count("cached"), 1u);
        EXPECT_EQ(server.Log().size() - before, 10u);
        EXPECT_EQ(test::Pauses().size(), 10u);

        // Newest first: the final failure names the last code, each attempt its own.
        const Debug::ErrorTraceEntry* last = Debug::GetErrorTrace();
        // The trace is a list from newest to oldest. One closing entry and ten attempts make
        // eleven, and reading the fallback adds none, which the count at the end proves.
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(std::string(last->message),
                  "FileManifest::ReadIndirectFile - DownloadURL failed - " + name);
        EXPECT_EQ(last->code, c.code);
        EXPECT_EQ(last->severity, 20);
        int attempts = 0;
        for (const Debug::ErrorTraceEntry* e = last->next; e; e = e->next) {
            EXPECT_EQ(std::string(e->message), "ReadIndirectFile - HTTP Download failed for " + name +
                                                   ". Error Code: " + std::to_string(c.code));
            EXPECT_EQ(e->code, c.code);
            EXPECT_EQ(e->severity, 21);
            ++attempts;
        }
        EXPECT_EQ(attempts, 10);
        TearDown();
    }
}

TEST_F(ManifestLoading, ARefusedConnectionIsRetriedAndFails) {
    const std::string name = Publish("manifest", "server=s\n", ManifestName::kUpperMd5);
    const std::string url = Url(name);
    server.CloseListener(0);
    EXPECT_FALSE(LoadManifest(url.c_str(), root.path().c_str(), nullptr));
    EXPECT_EQ(test::Pauses().size(), 10u);
    const Debug::ErrorTraceEntry* last = Debug::GetErrorTrace();
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(std::string(last->message), "FileManifest::ReadIndirectFile - DownloadURL failed - " + name);
    // The test fixes no code for a refusal, only that it is not 0.
    EXPECT_NE(last->code, 0);
}

TEST_F(ManifestLoading, ACancelledDownloadFailsAtOnceWithoutARequest) {
    const std::string name = Publish("manifest", "server=s\n", ManifestName::kUpperMd5);
    // The cancel comes before the load begins, so LoadManifest must not clear it on entry. The
    // load then ends without a request, a pause or a message, and only the return value tells the
    // caller.
    CancelManifestDownload(Context());
    EXPECT_FALSE(LoadManifest(Url(name).c_str(), root.path().c_str(), nullptr));
    EXPECT_TRUE(server.Log().empty());
    EXPECT_TRUE(test::Pauses().empty());
    EXPECT_TRUE(test::PostedMessages().empty());
}

TEST_F(ManifestLoading, DigestsListTheOuterManifestFirstInUpperCase) {
    const std::string innerText = "serverpath=sp\n\tpath=p/\n";
    const std::string inner = Publish("inner", innerText, ManifestName::kLowerMd5);
    // The include stands between two servers: server t is read only if the outer text goes on
    // after it.
    const std::string outerText = "server=s\nmanifest=" + Url(inner) + "\nserver=t\n";
    const std::string outer = Publish("outer", outerText, ManifestName::kUpperMd5);
    ASSERT_TRUE(LoadManifest(Url(outer).c_str(), root.path().c_str(), nullptr));
    EXPECT_EQ(Context()->serverItems.size(), 2u);
    EXPECT_EQ(Context()->serverPathItems.count("sp"), 1u);
    // The inner file name has its MD5 in lower case, but the digest comes out in upper case, so it
    // is not copied from the name.
    const std::string digests = zn::test::Md5Hex(outerText, false) + ";" + zn::test::Md5Hex(innerText, false);
    EXPECT_EQ(GetManifestDigests(Context()), digests);
    // With the list emptied, the same answer can only come from the string joined on the first
    // call; ResetManifest has to drop that string as well as the list.
    Context()->manifestDigests.clear();
    EXPECT_EQ(GetManifestDigests(Context()), digests) << "kept once built";
    ResetManifest(Context());
    EXPECT_EQ(GetManifestDigests(Context()), "");
}

TEST_F(ManifestLoading, APartialManifestIsFetchedOverTheStreamingServersOrAsAUrlWhenThereAreNone) {
    const std::string part = Publish("part", "serverpath=sp\n\tpath=from-part/\n", ManifestName::kUpperMd5);
    const std::string location = server.Url(0, "/");
    // A partial manifest is a bare name once a server has been read and a whole URL before that.
    // In the second case the server line comes after the partial one, so it does not count yet:
    // what matters is the order of the lines.
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"over the servers read so far",
         "server=s\n\tlocation=" + location + "\nmanifest_partial=" + part + "\n"},
        {"as a URL before any server",
         "manifest_partial=" + Url(part) + "\nserver=s\n\tlocation=" + location + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        const size_t before = server.Log().size();
        ASSERT_TRUE(zn::test::WriteFile(root / "manifest.txt", c.text));
        ASSERT_TRUE(LoadManifest((root / "manifest.txt").c_str(), root.path().c_str(), nullptr));
        EXPECT_EQ(Context()->serverPathItems.at("sp").path, "from-part/");
        EXPECT_TRUE(test::PostedMessages().empty());
        const std::vector<zn::test::RequestRecord> log = server.Log();
        // The outer manifest is a local file, so the part is the only request.
        ASSERT_EQ(log.size() - before, 1u);
        EXPECT_EQ(log.back().path, "/" + part);
        TearDown();
    }
}

TEST_F(ManifestLoading, AManifestThatIncludesItselfStopsAtTheDepthBound) {
    // A name without an MD5: the text holds its own URL, so it cannot carry its digest.
    const std::string self = "self.txt";
    ASSERT_TRUE(zn::test::WriteFile(served / self, "server=s\nmanifest=" + Url(self) + "\n"));
    EXPECT_FALSE(LoadManifest(Url(self).c_str(), root.path().c_str(), nullptr));
    // The outer load is one request and each include level another, 1 + 16 = 17; the next include
    // is refused before it is fetched.
    EXPECT_EQ(server.Log().size(), 1u + kMaxManifestIncludeDepth)
        << "the top level and 16 levels of includes";
    // The refusal fails the include line of each level above it, so the whole load fails and not
    // just the innermost include.
    EXPECT_EQ(test::PostedMessages().back(), "ManifestInfo::ReadDirectFileFromBuffer - manifest tag failed");
    // Reaching the bound is not a download failure, so no level asks again.
    EXPECT_TRUE(test::Pauses().empty());

    SetUp();
    const size_t before = server.Log().size();
    ASSERT_TRUE(zn::test::WriteFile(served / "selfpart.txt", "manifest_partial=selfpart.txt\n"));
    ASSERT_TRUE(zn::test::WriteFile(root / "manifest.txt", "server=s\n\tlocation=" + server.Url(0, "/") +
                                                               "\nmanifest_partial=selfpart.txt\n"));
    EXPECT_FALSE(LoadManifest((root / "manifest.txt").c_str(), root.path().c_str(), nullptr));
    // The outermost text is read from disk here, so only the 16 includes reach the server. The
    // bare name can be fetched at each level because the server read at the top stays in the
    // tables.
    EXPECT_EQ(server.Log().size() - before, static_cast<size_t>(kMaxManifestIncludeDepth));
    EXPECT_EQ(test::PostedMessages().back(), "Manifests::ReadDirectFile - ReadDirectFileFromBuffer failed");
    const std::vector<std::string> posted = test::PostedMessages();
    EXPECT_EQ(posted[posted.size() - 2],
              "ManifestInfo::ReadDirectFileFromBuffer - manifest_partial tag failed");
}

TEST_F(ManifestLoading, TheMd5IsTheLast32CharactersAfterTheLastDashOfTheFileName) {
    const std::string data = "server=s\n";
    const std::string upper = zn::test::Md5Hex(data, false);
    const std::string lower = zn::test::Md5Hex(data, true);
    const std::string other = zn::test::Md5Hex("other", false);
    // The 32 characters right after the last dash count, and what follows them is ignored, as
    // "trailing" shows. Only the file name is searched, with slash and backslash both ending a
    // folder, so an MD5 in a folder name is no MD5. With 31 digits the name counts as having none:
    // accepted with a warning. 32 letters z are long enough to be taken as the digest, and then do
    // not match.
    const struct {
        std::string name;
        bool accepted;
        bool warned;
    } cases[] = {
        {"m-" + upper + ".txt", true, false},
        {"m-" + lower, true, false},
        {"http://h/a-b/m-x-" + upper + ".manifest", true, false},
        {"dir\\m-" + upper + "trailing", true, false},
        {"m-" + other + ".txt", false, false},
        {"m-" + std::string(32, 'z') + ".txt", false, false},
        {"m-" + upper.substr(0, 31), true, true},
        {"m.txt", true, true},
        {"m-" + upper + "/m.txt", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this a warning from an earlier case would be counted again.
        test::ClearPostedMessages();
        EXPECT_EQ(ValidateMD5(c.name.c_str(), data.data(), data.size()), c.accepted);
        EXPECT_EQ(test::PostedMessages().size(), c.warned ? 1u : 0u);
    }
}

}  // namespace
}  // namespace Corvanth::Streaming
