// Downloads of whole objects over a list of content servers, through the
// streaming callback, against the loopback content server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/net/DownloadCallback.h"
#include "core/net/ServerList.h"
#include "streaming/HttpCallback.h"
#include "streaming/StreamingSettings.h"
#include "tools/content-server/ContentServer.h"
#include "tools/testsupport/TestSupport.h"

namespace System_Streaming {
// Faults are written with designated initializers: the fields left out keep
// their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using Corvanth::URL::ServerEntry;
using Corvanth::URL::ServerList;
using zn::test::ContentServer;
using zn::test::Fault;
using zn::test::FaultKind;

#if defined(ZN_SANITIZER_THREAD) || defined(ZN_SANITIZER_ADDRESS)
constexpr unsigned kWaitMs = 1000;  // sanitized builds answer several times slower
#else
// The wait each download passes: long enough for a loopback answer, far below the 20 s that a
// stalled answer could last.
constexpr unsigned kWaitMs = 200;
#endif

// One content server listens on three ports and the list names them in the same order, so an index
// means the same server in ports(), in Entry() and in a fault's listener. Downloads try them in
// that order, which lets each test say which server was asked and which was left alone.
class ThreeServers : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(zn::test::WriteFile(dir / "manifest.txt", kBody));
        zn::test::ContentServerOptions options;
        options.listeners = 3;
        options.stallCapMs = 20000;  // far past the wait; the server's stop ends it sooner
        server = std::make_unique<ContentServer>(dir.path(), options);
        // The first download of a process starts libcurl and the download thread:
        // keep that out of the waits, on a server of its own.
        ContentServer warm(dir.path());
        ServerList* warmList = new ServerList;
        // The list is counted by reference: AddRef takes a share right after new, and Release
        // gives it back.
        warmList->AddRef();
        warmList->Add(warm.Url(0, "/").c_str());
        HttpCallback first;
        DownloadFromServers(warmList, "manifest.txt", &first, 20000);
        warmList->Release();

        list = new ServerList;
        list->AddRef();
        for (int port : server->ports())
            list->Add(("http://127.0.0.1:" + std::to_string(port) + "/").c_str());
        // Seeded after the warm-up, so that draws made there cannot shift the sequence the tests
        // start from.
        zn::test::SeedRandForFallingDraws(3);  // the sort keeps the order added
    }
    void TearDown() override {
        // Ends a stalled answer now instead of leaving it to its 20 s cap.
        server->Stop();
        list->Release();
    }

    ServerEntry Entry(int listener) {
        const std::string name = "http://127.0.0.1:" + std::to_string(server->ports()[listener]) + "/";
        list->Lock();
        // Copied under the lock, so the caller can read the counts afterwards without holding it.
        // The name must be spelled just as SetUp added it for the lookup to find the entry.
        ServerEntry e = *list->FindServer(name.c_str());
        list->Unlock();
        return e;
    }

    const std::string kBody = "manifest text\n";
    zn::test::TempDir dir;
    std::unique_ptr<ContentServer> server;
    ServerList* list = nullptr;
};

// Listener 0 takes the request but holds back its headers. The wait runs out, the timeout is
// charged to that server and the next in the list delivers the whole body; the third is not asked.
TEST_F(ThreeServers, AServerThatStallsItsHeadersPastTheWaitGivesWayToTheNext) {
    server->AddFault({.kind = FaultKind::kStallHeaders, .listener = 0});
    HttpCallback callback;
    ASSERT_TRUE(DownloadFromServers(list, "manifest.txt", &callback, kWaitMs));
    EXPECT_EQ(callback.result, Corvanth::URL::DOWNLOAD_OK);
    EXPECT_EQ(callback.text, kBody);
    EXPECT_EQ(callback.received, static_cast<int32_t>(kBody.size()));
    EXPECT_EQ(Entry(0).timeouts, 1.0);
    EXPECT_EQ(Entry(0).attempts, 1.0);
    EXPECT_EQ(Entry(1).attempts, 1.0);
    EXPECT_EQ(Entry(2).attempts, 0.0);

    const std::vector<zn::test::RequestRecord> log = server->Log();
    // One entry for the stalled request and one for the answered one; the indexing below needs
    // both.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].port, server->ports()[0]);
    EXPECT_EQ(log[0].path, "/manifest.txt");
    EXPECT_EQ(log[0].fault, "stall-headers");
    EXPECT_EQ(log[1].port, server->ports()[1]);
    EXPECT_EQ(log[1].status, 200);
    EXPECT_EQ(log[1].bytesSent, kBody.size());
}

TEST_F(ThreeServers, ANotFoundFromTheFirstServerIsTheAnswer) {
    HttpCallback callback;
    EXPECT_TRUE(DownloadFromServers(list, "missing.txt", &callback, kWaitMs));
    EXPECT_EQ(callback.result, Corvanth::URL::DOWNLOAD_NOT_FOUND);
    const std::vector<zn::test::RequestRecord> log = server->Log();
    ASSERT_EQ(log.size(), 1u) << "no request on the other servers";
    EXPECT_EQ(log[0].port, server->ports()[0]);
    EXPECT_EQ(log[0].status, 404);
}

// The resets in the loop leave the cancelled flag out, so the second round starts cancelled as
// well and must end the same way.
TEST_F(ThreeServers, ACancelledCallbackEndsEveryLaterDownloadAndResetsKeepItCancelled) {
    HttpCallback callback;
    callback.cancelled = true;
    for (int round = 0; round < 2; ++round) {
        // What the manifest loader resets before each download.
        callback.text.clear();
        callback.received = 0;
        callback.result = 0;
        callback.SetTimeoutMs(HttpCallback::kDefaultTimeoutMs);
        DownloadFromServers(list, "manifest.txt", &callback, kWaitMs);
        EXPECT_EQ(callback.result, Corvanth::URL::DOWNLOAD_CANCELLED) << "round " << round;
        EXPECT_TRUE(callback.cancelled);
    }
}

TEST_F(ThreeServers, AnAbsoluteURLGoesStraightToItsServer) {
    for (const char* scheme : {"http://", "HTTP://"}) {
        HttpCallback callback;
        const std::string url =
            std::string(scheme) + "127.0.0.1:" + std::to_string(server->ports()[2]) + "/manifest.txt";
        EXPECT_TRUE(DownloadFromServers(list, url.c_str(), &callback, kWaitMs)) << scheme;
        EXPECT_EQ(callback.text, kBody);
    }
    for (const zn::test::RequestRecord& r : server->Log())
        EXPECT_EQ(r.port, server->ports()[2]);
    // The third listener is in the list as well, yet its entry is not charged: an absolute URL
    // goes round the list.
    EXPECT_EQ(Entry(0).attempts + Entry(1).attempts + Entry(2).attempts, 0.0);
}

// Drives the callback by hand, with no server. Empty data is accepted without a change; "abc" and
// "de" are joined and add 3 + 2 to received.
TEST(HttpCallback, CollectsTheBodyAndNeverRefusesData) {
    HttpCallback callback;
    EXPECT_TRUE(callback.WantsBody());
    EXPECT_TRUE(callback.IsSynchronous());
    EXPECT_EQ(callback.TimeoutMs(), 60000u);
    EXPECT_FALSE(callback.IsCancelled());
    EXPECT_TRUE(callback.OnData("abc", 0));
    EXPECT_EQ(callback.received, 0);
    EXPECT_TRUE(callback.text.empty());
    EXPECT_TRUE(callback.OnData("abc", 3));
    EXPECT_TRUE(callback.OnData("de", 2));
    EXPECT_EQ(callback.text, "abcde");
    EXPECT_EQ(callback.received, 5);
    callback.OnComplete(Corvanth::URL::DOWNLOAD_TIMEOUT);
    callback.WaitForCompletion();  // returns: OnComplete signalled
    EXPECT_EQ(callback.result, Corvanth::URL::DOWNLOAD_TIMEOUT);
    callback.SetTimeoutMs(250);
    EXPECT_EQ(callback.TimeoutMs(), 250u);
}

}  // namespace
}  // namespace System_Streaming
