// The other process of the streaming resume tests: the update handler's loop
// over one streamed file. Per chunk it asks the archive's locality test, then
// MakeRangeLocal, and prints "chunk <index>" for every chunk it fetched. With
// --stop-after N it closes cleanly after N fetched chunks; otherwise it runs
// to the end (or until it is killed). Settings come from the environment.
//
// streaming-driver MANIFEST ROOT PATH [--stop-after N] [--split]
// Exit: 0 done, 2 no start, 3 no open, 4 a chunk failed, 5 bad arguments.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "archive/StreamingSeam.h"
#include "core/file/File.h"
#include "streaming/Streaming.h"
#include "streaming/StreamingLayer.h"
#include "streaming/StreamingSettings.h"

using namespace Corvanth;

int main(int argc, char** argv) {
    if (argc < 4)
        return 5;
    long stopAfter = -1;
    uint32_t flags = File::OpenFlag::ReadExisting;
    for (int i = 4; i < argc; ++i) {
        if (std::strcmp(argv[i], "--stop-after") == 0 && i + 1 < argc)
            stopAfter = std::strtol(argv[++i], nullptr, 10);
        else if (std::strcmp(argv[i], "--split") == 0)
            flags |= Streaming::kOpenSplitLayout;
        else
            return 5;
    }
    if (!Streaming::InitializeStreaming(argv[1], argv[2], nullptr, nullptr))
        return 2;
    File::FileHandle* handle = nullptr;
    uint64_t size = 0;
    if (!Streaming::GetStreamedFileSize(argv[3], &size) || !File::Open(argv[3], flags, &handle)) {
        Streaming::ShutdownStreaming();
        return 3;
    }
    const uint32_t chunk = Streaming::GetStreamingChunkSize();
    long fetched = 0;
    int result = 0;
    for (uint64_t offset = 0; offset < size && fetched != stopAfter; offset += chunk) {
        const uint64_t length = size - offset < chunk ? size - offset : chunk;
        if (Dunvex::IsRangeLocal(handle, offset, length) == 1)
            continue;
        if (!Streaming::MakeRangeLocal(handle, offset, length, nullptr, 0)) {
            result = 4;
            break;
        }
        ++fetched;
        std::printf("chunk %llu\n", static_cast<unsigned long long>(offset / chunk));
        std::fflush(stdout);
    }
    File::Close(handle);
    Streaming::ShutdownStreaming();
    std::printf("done\n");
    std::fflush(stdout);
    return result;
}
