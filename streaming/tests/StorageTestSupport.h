// What the storage and request tests share: a content server publishing one
// file (plain or in MD5 split parts), a streaming context whose manifest names
// it, the storage side started, storage files set up the way the streaming
// layer's open sets them up, streamed handles carrying their streaming data,
// and callbacks that count how they fired. Transport and queue pauses are
// recorded, never slept.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/debug/ThreadErrorState.h"
#include "core/file/FileHandle.h"
#include "streaming/ChunkBufferPool.h"
#include "streaming/ManifestInfo.h"
#include "streaming/PartialFile.h"
#include "streaming/RequestQueue.h"
#include "streaming/StorageFile.h"
#include "streaming/StorageThread.h"
#include "streaming/StreamingContext.h"
#include "streaming/StreamingSettings.h"
#include "streaming/Transport.h"
#include "streaming/internal/QueuePause.h"
#include "streaming/internal/TransportPause.h"
#include "tools/content-server/ContentServer.h"
#include "tools/content-server/SplitParts.h"
#include "tools/testsupport/TestSupport.h"

namespace Corvanth::Storage::test {

inline constexpr int64_t kChunk = 16384;

// Callbacks fired so far, and how.
struct Outcomes {
    std::mutex mutex;
    std::condition_variable changed;
    int fired = 0;
    int succeeded = 0;

    void Record(bool success) {
        // Notified under the lock: a waiter that saw the count may destroy this at once.
        std::lock_guard lock(mutex);
        ++fired;
        succeeded += success ? 1 : 0;
        changed.notify_all();
    }
    // Waits (bounded, so that a fault fails instead of hanging) until `count` fired.
    bool WaitFor(int count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(120), [&] { return fired >= count; });
    }
    int Fired() {
        std::lock_guard lock(mutex);
        return fired;
    }
    int Succeeded() {
        std::lock_guard lock(mutex);
        return succeeded;
    }
};

class CountingCallback final : public Streaming::CompletionCallback {
  public:
    explicit CountingCallback(Outcomes* outcomes) : outcomes_(outcomes) {}
    void Fire() override {
        Outcomes* outcomes = outcomes_;
        const bool ok = success.load();
        delete this;
        outcomes->Record(ok);
    }

  private:
    Outcomes* outcomes_;
};

// A handle record as the streaming layer makes one: calloc'd, with its block.
struct StreamedHandle {
    explicit StreamedHandle(StorageId id) {
        handle = static_cast<File::FileHandle*>(std::calloc(1, sizeof(File::FileHandle)));
        data.storageId = id;
        data.openCount = 1;
        SetStreamingData(handle, &data);
    }
    ~StreamedHandle() {
        data.guard.Reset();
        std::free(handle);
    }
    StreamedHandle(const StreamedHandle&) = delete;
    StreamedHandle& operator=(const StreamedHandle&) = delete;

    File::FileHandle* handle;
    StreamingData data;
};

inline std::vector<uint32_t>& QueuePauses() {
    static std::vector<uint32_t> pauses;
    return pauses;
}
inline std::mutex& QueuePauseMutex() {
    static std::mutex mutex;
    return mutex;
}
inline void RecordQueuePause(uint32_t ms) {
    std::lock_guard lock(QueuePauseMutex());
    QueuePauses().push_back(ms);
}
inline void IgnoreTransportPause(uint32_t) {}

enum class Layout { kPlain, kMd5 };

class StorageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Streaming::DestroyStreamingContext();
        Debug::SetErrorTracing(true);
        Streaming::internal::SetTransportPauseForTesting(IgnoreTransportPause);
        Streaming::internal::SetQueuePauseForTesting(RecordQueuePause);
        {
            std::lock_guard lock(QueuePauseMutex());
            QueuePauses().clear();
        }
        Streaming::EnableStreamingDownloads();
        server_ = std::make_unique<zn::test::ContentServer>(served_.path());
        ASSERT_TRUE(StartStorageThread());
    }
    void TearDown() override {
        StopStorageThread();
        server_->Stop();
        Streaming::DestroyStreamingContext();
        Streaming::internal::SetTransportPauseForTesting(nullptr);
        Streaming::internal::SetQueuePauseForTesting(nullptr);
        Debug::SwapErrorTrace(nullptr);
    }

    // Publishes `data` as "files/<name>" and names it in the manifest, with
    // `maxRetry` attempts per part.
    void Publish(const std::string& name, const std::string& data, Layout layout, int maxRetry = 2) {
        const std::string files = served_ / "files";
        mkdir(files.c_str(), 0777);
        std::string transport;
        if (layout == Layout::kMd5) {
            ASSERT_GT(zn::test::WriteSplitParts(data, name, 16384, 1048576, false, files), 0);
            transport = "\ttransportitem=t\n";
        } else {
            ASSERT_TRUE(zn::test::WriteFile(files + "/" + name, data));
        }
        // The manifest is read anew with every file published so far.
        files_ += "file=" + name + "\n\tname=" + name + "\n\tsize=" + std::to_string(data.size()) +
                  "\n\tpath=sp\n" + transport;
        Streaming::StreamingContext* c = Streaming::GetStreamingContext();
        Streaming::ResetManifest(c);
        c->rootPath = root_.path();
        const std::string text =
            "transport=t\n\tmd5size=16384\n\tsplitsize=1048576\n"
            "server=s\n\tlocation=" +
            server_->Url(0, "/") + "\n\tmaxretry=" + std::to_string(maxRetry) +
            "\nserverpath=sp\n\tpath=files/\n" + files_;
        std::vector<char> copy(text.begin(), text.end());
        copy.push_back('\0');
        ASSERT_TRUE(
            Streaming::ManifestInfo::ReadDirectFileFromBuffer(c, copy.data(), static_cast<int>(text.size())));
        ASSERT_TRUE(Streaming::ResolveManifest(c));
    }

    StorageId IdOf(const std::string& name) {
        for (auto& [id, item] : Streaming::GetStreamingContext()->fileItems) {
            if (item.itemName == name)
                return id;
        }
        ADD_FAILURE() << name << " is not in the manifest";
        return kNoStorageId;
    }
    std::string LocalPath(const std::string& name) {
        return Streaming::GetStreamingContext()->fileItems.at(IdOf(name)).localPath;
    }

    // The storage file of `name` as the streaming layer's open makes it: a
    // partial file at the item's local path, a cache and a remote source. The
    // guard holds it.
    StorageFile* Open(StorageGuard& guard, const std::string& name, PartialFileBase* partial = nullptr) {
        const StorageId id = IdOf(name);
        const Streaming::Manifests::FileItem& item = Streaming::GetStreamingContext()->fileItems.at(id);
        guard.Assign(id, false);
        StorageFile* file = guard.file;
        if (!file)
            return nullptr;
        if (!partial)
            partial = OpenPartialFile(nullptr, item.localPath.c_str(), item.size, item.fileVersion, nullptr);
        EXPECT_NE(partial, nullptr);
        file->size = item.size;
        file->partialFile = partial;
        AttachCacheSource(file);
        AttachHttpSource(file, id, item.size);
        return file;
    }

    static uint32_t InUse() { return ChunkBufferPool::Statistics().inUse; }

    // Waits (bounded) until no storage file has queued writes left.
    static bool WaitUntilWritten(StorageFile* file) {
        for (int i = 0; i < 60000; ++i) {
            {
                Lock::ScopedLock lock(StorageMutex());
                if (file->writeQueue.empty())
                    return true;
            }
            usleep(1000);
        }
        return false;
    }

  public:
    // A failed server is not waited for.
    zn::test::ScopedEnv serverWait_{"ZENTROVE_STREAMING_SERVER_WAIT_MS", std::string("1")};
    zn::test::TempDir served_;
    std::string files_;
    zn::test::TempDir root_;
    std::unique_ptr<zn::test::ContentServer> server_;
};

}  // namespace Corvanth::Storage::test
