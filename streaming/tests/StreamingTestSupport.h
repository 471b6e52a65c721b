// What the tests of streaming as a whole share: a content server publishing
// files (plain or in MD5 split parts) under "files/", a manifest on disk that
// names them, a temporary root, and streaming started and stopped around each
// test with absolute paths only (the start changes the working directory for
// a while). Transport and queue pauses are skipped, never slept.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "archive/StreamingSeam.h"
#include "core/debug/ThreadErrorState.h"
#include "core/file/File.h"
#include "streaming/Streaming.h"
#include "streaming/StreamingContext.h"
#include "streaming/StreamingSettings.h"
#include "streaming/internal/QueuePause.h"
#include "streaming/internal/TransportPause.h"
#include "tools/content-server/ContentServer.h"
#include "tools/content-server/SplitParts.h"
#include "tools/testsupport/TestSupport.h"

namespace Corvanth::Streaming::test {

inline constexpr uint32_t kChunk = 16384;
// The update handler's open of the setup archive.
inline constexpr uint32_t kUpdateOpenFlags = 0x1005;

enum class Layout { kPlain, kMd5 };

inline void SkipPause(uint32_t) {}

class StreamingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Debug::SetErrorTracing(true);
        internal::SetTransportPauseForTesting(SkipPause);
        internal::SetQueuePauseForTesting(SkipPause);
        EnableStreamingDownloads();
        server_ = std::make_unique<zn::test::ContentServer>(served_.path());
        mkdir((served_.path() + "/files").c_str(), 0777);
    }
    void TearDown() override {
        ShutdownStreaming();
        server_->Stop();
        internal::SetTransportPauseForTesting(nullptr);
        internal::SetQueuePauseForTesting(nullptr);
        Debug::SwapErrorTrace(nullptr);
    }

    // Publishes `data` as "files/<server name>" and lists it in the manifest
    // under the local name `name` (which may hold folders).
    void Publish(const std::string& name, const std::string& data, Layout layout, int version = 0) {
        std::string serverName = name;
        for (char& c : serverName)
            c = c == '/' ? '_' : c;
        const std::string files = served_.path() + "/files";
        std::string extra;
        if (layout == Layout::kMd5) {
            ASSERT_GT(zn::test::WriteSplitParts(data, serverName, kChunk, 1048576, false, files), 0);
            extra = "\ttransportitem=t\n";
        } else {
            ASSERT_TRUE(zn::test::WriteFile(files + "/" + serverName, data));
        }
        if (version != 0)
            extra += "\tfileversion=" + std::to_string(version) + "\n";
        files_ += "file=" + name + "\n\tname=" + serverName + "\n\tsize=" + std::to_string(data.size()) +
                  "\n\tpath=sp\n" + extra;
    }
    // Writes the manifest of everything published; answers its path.
    std::string WriteManifest(int maxRetry = 2) {
        const std::string text = "transport=t\n\tmd5size=16384\n\tsplitsize=1048576\nserver=s\n\tlocation=" +
                                 server_->Url(0, "/") + "\n\tmaxretry=" + std::to_string(maxRetry) +
                                 "\nserverpath=sp\n\tpath=files/\n" + files_;
        const std::string path = manifestDir_.path() + "/manifest.txt";
        EXPECT_TRUE(zn::test::WriteFile(path, text));
        return path;
    }
    bool Start() {
        return InitializeStreaming(WriteManifest().c_str(), root_.path().c_str(), nullptr, nullptr);
    }

    std::string Local(const std::string& name) const { return root_.path() + "/" + name; }

    // Requests the server saw for the named object.
    int RequestsFor(const std::string& serverName) const {
        int n = 0;
        for (const zn::test::RequestRecord& r : server_->Log())
            n += r.path.find(serverName) != std::string::npos ? 1 : 0;
        return n;
    }

    // The posted errors of this thread with their severities.
    static bool PostedAt(const char* text, int32_t severity) {
        for (Debug::ErrorTraceEntry* e = Debug::GetErrorTrace(); e; e = e->next) {
            if (e->severity == severity && e->message && std::strstr(e->message, text))
                return true;
        }
        return false;
    }

  public:
    zn::test::ScopedEnv serverWait_{"ZENTROVE_STREAMING_SERVER_WAIT_MS", std::string("1")};
    zn::test::TempDir served_;
    zn::test::TempDir manifestDir_;
    zn::test::TempDir root_;
    std::string files_;
    std::unique_ptr<zn::test::ContentServer> server_;
};

// The update handler's loop over a streamed file: per chunk, the archive's
// locality test, then MakeRangeLocal. False at the first failed chunk.
inline bool RunUpdateLoop(File::FileHandle* handle, uint64_t size, uint32_t chunk = kChunk) {
    for (uint64_t offset = 0; offset < size; offset += chunk) {
        const uint64_t length = std::min<uint64_t>(chunk, size - offset);
        if (Dunvex::IsRangeLocal(handle, offset, length) == 1)
            continue;
        if (!MakeRangeLocal(handle, offset, length, nullptr, 0))
            return false;
    }
    return true;
}

}  // namespace Corvanth::Streaming::test
