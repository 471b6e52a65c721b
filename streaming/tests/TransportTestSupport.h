// What the transport tests share: a content server over a folder of published
// files, a server list of its listeners, requests for a published file, fetches
// into a destination fenced by guard bytes, the messages the fetching thread
// posted and the pauses the transport asked for (none is slept).
//
// The split parts are made by the content server's own generator, never by the
// transport's arithmetic.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/debug/ThreadErrorState.h"
#include "core/net/ServerList.h"
#include "streaming/ManifestItem.h"
#include "streaming/StreamingSettings.h"
#include "streaming/Transport.h"
#include "streaming/internal/TransportPause.h"
#include "tools/content-server/ContentServer.h"
#include "tools/content-server/SplitParts.h"
#include "tools/testsupport/TestSupport.h"

namespace Corvanth::Streaming::Transport::test {

struct Posted {
    std::string message;
    int32_t code;
    int32_t severity;
};

// What this thread posted since the last ClearPosted, oldest first.
inline std::vector<Posted> PostedOnThisThread() {
    std::vector<Posted> posted;
    for (Debug::ErrorTraceEntry* e = Debug::GetErrorTrace(); e; e = e->next)
        posted.insert(posted.begin(), {e->message ? e->message : "", e->code, e->severity});
    return posted;
}
inline void ClearPosted() {
    Debug::SwapErrorTrace(nullptr);
}

// The pauses asked for, from every thread.
inline std::mutex& PauseMutex() {
    static std::mutex mutex;
    return mutex;
}
inline std::vector<uint32_t>& Pauses() {
    static std::vector<uint32_t> pauses;
    return pauses;
}
inline void RecordPause(uint32_t milliseconds) {
    std::lock_guard lock(PauseMutex());
    Pauses().push_back(milliseconds);
}
inline size_t PauseCount() {
    std::lock_guard lock(PauseMutex());
    return Pauses().size();
}

inline constexpr size_t kGuard = 64;
inline constexpr char kGuardByte = '\xA5';

// A destination of `length` bytes between two guard regions.
struct Fenced {
    explicit Fenced(size_t length) : bytes(kGuard + length + kGuard, kGuardByte), length(length) {}
    char* data() { return bytes.data() + kGuard; }
    std::string Content() const { return bytes.substr(kGuard, length); }
    bool GuardsIntact() const {
        for (size_t i = 0; i < kGuard; ++i) {
            if (bytes[i] != kGuardByte || bytes[kGuard + length + i] != kGuardByte)
                return false;
        }
        return true;
    }
    bool Untouched() const { return bytes == std::string(kGuard + length + kGuard, kGuardByte); }

    std::string bytes;
    size_t length;
};

class TransportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Debug::SetErrorTracing(true);
        ClearPosted();
        {
            std::lock_guard lock(PauseMutex());
            Pauses().clear();
        }
        internal::SetTransportPauseForTesting(RecordPause);
        EnableStreamingDownloads();
        TransportSettings::Get().SetTimeout(kDefaultTimeoutMs);
        TransportSettings::Get().SetSynchronous(false);
        StartServer(1);
    }
    void TearDown() override {
        if (server)
            server->Stop();
        if (list)
            list->Release();
        internal::SetTransportPauseForTesting(nullptr);
        TransportSettings::Get().SetTimeout(kDefaultTimeoutMs);
        TransportSettings::Get().SetSynchronous(false);
        EnableStreamingDownloads();
        ClearPosted();
    }

    void StartServer(int listeners, unsigned stallCapMs = 20000) {
        if (server)
            server->Stop();
        if (list)
            list->Release();
        zn::test::ContentServerOptions options;
        options.listeners = listeners;
        options.stallCapMs = stallCapMs;
        server = std::make_unique<zn::test::ContentServer>(root.path(), options);
        list = new URL::ServerList;
        list->AddRef();
        for (int port : server->ports())
            list->Add(("http://127.0.0.1:" + std::to_string(port) + "/").c_str());
    }

    // Publishes `data` as "files/<name>" split into parts of units of `unit`
    // bytes and `split` bytes each; the transport item to fetch it with.
    Manifests::TransportItem Publish(const std::string& name, const std::string& data, int32_t unit,
                                     int32_t split, bool lower = false) {
        EXPECT_GT(zn::test::WriteSplitParts(data, name, static_cast<uint64_t>(unit),
                                            static_cast<uint64_t>(split), lower, files()),
                  0);
        Manifests::TransportItem item("transport");
        item.md5Size = unit;
        item.splitSize = split;
        return item;
    }
    // Publishes `data` whole as "files/<name>".
    void PublishPlain(const std::string& name, const std::string& data) {
        EXPECT_TRUE(zn::test::WriteFile(files() + "/" + name, data));
    }

    std::string files() {
        const std::string dir = root / "files";
        mkdir(dir.c_str(), 0777);
        return dir;
    }

    TransportRequest Request(const std::string& name, const Manifests::TransportItem* transport,
                             int32_t maxAttempts = 3) {
        TransportRequest request;
        request.transport = transport;
        request.remotePath = "files/" + name;
        request.url = server->Url(0, "/files/" + name);
        request.maxAttempts = maxAttempts;
        request.servers = list;
        return request;
    }

    // The log's requests from `from` on.
    std::vector<zn::test::RequestRecord> LogFrom(size_t from) {
        std::vector<zn::test::RequestRecord> log = server->Log();
        return {log.begin() + static_cast<std::ptrdiff_t>(std::min(from, log.size())), log.end()};
    }

    zn::test::TempDir root;
    std::unique_ptr<zn::test::ContentServer> server;
    URL::ServerList* list = nullptr;
};

}  // namespace Corvanth::Streaming::Transport::test
