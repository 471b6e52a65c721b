// ReadAt through the global file stack against raw pread on the same warm
// 1 GiB file, at 4 KiB and 64 KiB per read with 1, 4 and 16 threads; and Copy
// against cp on a 256 MiB file. Each reading thread has its own handle (its own
// descriptor for pread) and reads blocks at pseudo-random aligned offsets.
//
// The folder is $ZN_FILE_BENCH_DIR (bench/file.sh makes one), else /tmp.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/file/File.h"

// Passed to posix_spawnp, so cp runs with this process's environment.
extern char** environ;

namespace {

// Both sizes must be multiples of 1 MiB, because MakeFile writes whole 1 MiB blocks. This one must
// also be a multiple of each read size, so that NextOffset covers the whole file.
constexpr uint64_t kFileSize = 1ull << 30;
constexpr uint64_t kCopySize = 256ull << 20;

// A variable that is set but empty counts as unset; otherwise the paths would land in the root
// folder.
std::string Folder() {
    const char* folder = std::getenv("ZN_FILE_BENCH_DIR");
    return folder && *folder ? folder : "/tmp";
}

std::string ReadPath() {
    return Folder() + "/zn-file-bench-read.bin";
}
std::string CopyPath() {
    return Folder() + "/zn-file-bench-copy.bin";
}

// Writes `size` bytes of a pattern and reads them once so the page cache is warm.
bool MakeFile(const std::string& path, uint64_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        return false;
    }
    std::vector<char> block(1 << 20);
    uint32_t x = 1;
    for (char& c : block) {
        x = x * 1664525 + 1013904223;
        // Takes the top byte of the generator's state, as the low bits of such a generator repeat
        // after short periods.
        c = static_cast<char>(x >> 24);
    }
    for (uint64_t done = 0; done < size; done += block.size()) {
        // Stamps the block with its MiB number modulo 256, so neighbouring blocks differ: at 3 MiB
        // the byte is 3, and at 256 MiB it is 0 again.
        block[0] = static_cast<char>(done >> 20);
        // A short write, as on a full disk, counts as failure just like -1.
        if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
            close(fd);
            return false;
        }
    }
    close(fd);
    fd = open(path.c_str(), O_RDONLY);
    while (read(fd, block.data(), block.size()) > 0) {
    }
    close(fd);
    return true;
}

// A page-aligned read buffer, so that the kernel's copy into it runs at the same
// speed for ours and the peer whatever the heap handed out before.
struct ReadBuffer {
    // aligned_alloc wants a size that is a multiple of the alignment; the registered 4096 and
    // 65536 both are.
    explicit ReadBuffer(uint64_t size) : bytes(static_cast<char*>(std::aligned_alloc(4096, size))) {}
    ~ReadBuffer() { std::free(bytes); }
    // Not copyable, since two copies would free the same memory.
    ReadBuffer(const ReadBuffer&) = delete;
    ReadBuffer& operator=(const ReadBuffer&) = delete;
    char* data() { return bytes; }
    char* bytes;
};

// Advances the caller's state and drops its low 20 bits before choosing a block. With 4096-byte
// blocks there are 262144 to choose from, with 65536-byte blocks 16384. The largest offset is
// kFileSize - block, so a read never crosses the end of the file.
uint64_t NextOffset(uint64_t* state, uint64_t block) {
    *state = *state * 6364136223846793005ull + 1442695040888963407ull;
    return ((*state >> 20) % (kFileSize / block)) * block;
}

// Runs once in each benchmark thread, so the handle, buffer and seed below are not shared.
void BM_ReadAtStack(benchmark::State& state) {
    const uint64_t block = static_cast<uint64_t>(state.range(0));
    ReadBuffer buffer(block);
    Corvanth::File::FileHandle* h = nullptr;
    if (!Corvanth::File::Open(ReadPath().c_str(), Corvanth::File::OpenFlag::ReadExisting, &h)) {
        state.SkipWithError("open failed");
        return;
    }
    // Each thread gets its own nonzero seed. BM_PreadRaw uses the same formula, so thread k
    // follows the same sequence of offsets in both benchmarks; change the two together.
    uint64_t seed = 0x9E3779B97F4A7C15ull * (state.thread_index() + 1);
    for (auto _ : state) {
        // Set again for each read, because ReadAt gets a pointer to it and the check below reads
        // the count back from it.
        uint32_t n = static_cast<uint32_t>(block);
        if (!Corvanth::File::ReadAt(h, buffer.data(), NextOffset(&seed, block), &n) || n != block) {
            state.SkipWithError("short read");
            // Leaves the loop instead of returning, so the handle is still closed.
            break;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    Corvanth::File::Close(h);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block));
}
BENCHMARK(BM_ReadAtStack)->Arg(4096)->Arg(65536)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

void BM_PreadRaw(benchmark::State& state) {
    const uint64_t block = static_cast<uint64_t>(state.range(0));
    ReadBuffer buffer(block);
    int fd = open(ReadPath().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        state.SkipWithError("open failed");
        return;
    }
    uint64_t seed = 0x9E3779B97F4A7C15ull * (state.thread_index() + 1);
    for (auto _ : state) {
        // pread takes its position as an argument and leaves the descriptor's own offset alone, so
        // no seek is timed.
        if (pread(fd, buffer.data(), block, static_cast<off_t>(NextOffset(&seed, block))) !=
            static_cast<ssize_t>(block)) {
            state.SkipWithError("short read");
            break;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    close(fd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block));
}
BENCHMARK(BM_PreadRaw)->Arg(4096)->Arg(65536)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

void BM_CopyStack(benchmark::State& state) {
    const std::string target = CopyPath() + ".ours";
    for (auto _ : state) {
        // Removing the target first makes each round create a new file instead of meeting the last
        // round's copy. BM_CopyCp does the same, so both pay for the unlink.
        unlink(target.c_str());
        if (!Corvanth::File::Copy(CopyPath().c_str(), target.c_str(), false)) {
            state.SkipWithError("copy failed");
            break;
        }
    }
    unlink(target.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCopySize));
}
BENCHMARK(BM_CopyStack)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CopyCp(benchmark::State& state) {
    const std::string source = CopyPath();
    const std::string target = CopyPath() + ".cp";
    for (auto _ : state) {
        unlink(target.c_str());
        std::vector<char*> argv{const_cast<char*>("cp"), const_cast<char*>(source.c_str()),
                                const_cast<char*>(target.c_str()), nullptr};
        pid_t pid;
        int status = 0;
        // The order matters: pid is valid for waitpid once the spawn has succeeded, and status can
        // be decoded once waitpid has returned that pid.
        if (posix_spawnp(&pid, "cp", nullptr, nullptr, argv.data(), environ) != 0 ||
            waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("cp failed");
            break;
        }
    }
    unlink(target.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCopySize));
}
BENCHMARK(BM_CopyCp)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // The files must exist before the benchmarks run, as these open them for reading. They take
    // 1.25 GiB, and a copy under way needs up to 256 MiB more.
    if (!MakeFile(ReadPath(), kFileSize) || !MakeFile(CopyPath(), kCopySize)) {
        std::fprintf(stderr, "file bench: cannot write the test files in %s\n", Folder().c_str());
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    unlink(ReadPath().c_str());
    unlink(CopyPath().c_str());
    return 0;
}
