// partial-file-helper: the other process of the multi-process partial-file
// tests.
//
//   run <p|s> <path> <size> <version> <step...>
//       opens the partial file (p: single-file layout, s: split) and prints
//       "open rw" or "open ro", then runs the steps in order:
//         w<i>   writes chunk i of the test content (WriteChunks)
//         f      Flush
//         t<ms>  advances the flush tick (it starts at 1000 and moves only here)
//         ready  prints "ready" and waits until its standard input closes
//       and closes the file. Exit 0, 2 when the open failed, 3 for a failed step.
//   attach <path> <bytes>
//       attaches the shared bitfield of the canonical `path`, prints
//       "attach <result> <pid>", fills the data with 0xA5 when it was the first
//       user, prints "ready", waits until its standard input closes, detaches.
//   segment <name> <bytes>
//       makes the shared-memory segment `name` and leaves it (exit 0 when made).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/file/File.h"
#include "core/thread/SharedMemory.h"
#include "streaming/BitfieldFactory.h"
#include "streaming/PartialFile.h"
#include "streaming/SplitPartialFile.h"
#include "streaming/StreamingSettings.h"
#include "streaming/tests/PartialFileFixture.h"

namespace {

using namespace Corvanth::Storage;

uint32_t g_tick = 1000;
uint32_t FakeTick() {
    return g_tick;
}

void Say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

void WaitForStdinToClose() {
    char buffer[64];
    while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
}

int Run(int argc, char** argv) {
    if (argc < 6)
        return 64;
    const bool split = std::strcmp(argv[2], "s") == 0;
    const char* path = argv[3];
    const int64_t size = std::atoll(argv[4]);
    const int32_t version = std::atoi(argv[5]);
    SetFlushTickFunction(FakeTick);
    PartialFileBase* file =
        split ? static_cast<PartialFileBase*>(OpenSplitPartialFile(nullptr, path, size, version, nullptr))
              : OpenPartialFile(nullptr, path, size, version, nullptr);
    if (!file)
        return 2;
    Say(file->IsReadOnly() ? "open ro" : "open rw");
    const int64_t c = file->GetChunkSize();
    for (int k = 6; k < argc; ++k) {
        const std::string step = argv[k];
        bool ok = true;
        if (step[0] == 'w') {
            const int64_t offset = std::atoll(step.c_str() + 1) * c;
            const int64_t length = std::min(c, size - offset);
            std::string bytes = zn::test::partial::Content(offset, length);
            ok = file->WriteChunks(bytes.data(), offset, static_cast<int32_t>(length));
        } else if (step == "f") {
            ok = file->Flush();
        } else if (step[0] == 't') {
            g_tick += static_cast<uint32_t>(std::atoll(step.c_str() + 1));
        } else if (step == "ready") {
            Say("ready");
            WaitForStdinToClose();
        } else {
            ok = false;
        }
        if (!ok) {
            delete file;
            return 3;
        }
    }
    delete file;
    return 0;
}

int Attach(int argc, char** argv) {
    if (argc < 4)
        return 64;
    char canonical[1024];
    if (!Corvanth::File::GetRealPath(argv[2], canonical, sizeof canonical, true))
        return 2;
    const uint32_t bytes = static_cast<uint32_t>(std::atoi(argv[3]));
    Corvanth::Memory::SharedMemorySegment* segment = nullptr;
    int r = AttachSharedBitfield(canonical, bytes, &segment);
    Say("attach " + std::to_string(r) + " " + std::to_string(getpid()));
    if (r == kAttachFailed)
        return 2;
    if (r == kAttachFirstUser)
        std::memset(segment->Data(), 0xA5, bytes);
    Say("ready");
    WaitForStdinToClose();
    DetachSharedBitfield(segment);
    return 0;
}

int Segment(int argc, char** argv) {
    if (argc < 4)
        return 64;
    auto* segment =
        Corvanth::Memory::SharedMemorySegment::Create(argv[2], static_cast<size_t>(std::atoi(argv[3])));
    if (!segment)
        return 2;
    Corvanth::Memory::SharedMemorySegment::Destroy(segment);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return 64;
    const std::string command = argv[1];
    if (command == "run")
        return Run(argc, argv);
    if (command == "attach")
        return Attach(argc, argv);
    if (command == "segment")
        return Segment(argc, argv);
    return 64;
}
