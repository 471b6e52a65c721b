// Lines per second through the application log's file sink (the one Initialize
// registers: every line formatted, written and flushed on the logging thread)
// with 1 and 8 logging threads, against a plain fprintf + fflush loop with as
// many threads writing lines of about the same length to one file in the same
// folder.
//
// The folder is $ZN_LOG_BENCH_DIR (bench/log.sh makes one), else /tmp.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/log/Log.h"
#include "core/log/LogFiles.h"

namespace {

constinit const zntv::log::LogSource kBenchSource("Bench", zntv::log::kLevelDebug, 0);

std::string BenchFolder() {
    const char* folder = std::getenv("ZN_LOG_BENCH_DIR");
    return folder && *folder ? folder : "/tmp";
}

// Removes the files a run left (the stamped log files and the peer's file).
void RemoveBenchFiles() {
    const std::string folder = BenchFolder();
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.starts_with("zn-log-bench"))
                unlink((folder + "/" + name).c_str());
        }
        closedir(dir);
    }
}

void StartLog(const benchmark::State&) {
    zntv::log::Initialize(BenchFolder(), "zn-log-bench.log");
}

void StopLog(const benchmark::State&) {
    zntv::log::Shutdown();
    RemoveBenchFiles();
}

void BM_LogFileSink(benchmark::State& state) {
    const int thread = state.thread_index();
    long line = 0;
    for (auto _ : state)
        ZNTV_LOG(kBenchSource, zntv::log::kLevelInfo)
            << "benchmark line " << ++line << " of thread " << thread;
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogFileSink)->Setup(StartLog)->Teardown(StopLog)->Threads(1)->Threads(8)->UseRealTime();

// The peer: every thread prints to one shared FILE, as every thread of ours
// logs into one file; stdio's own lock keeps the lines whole.
FILE* g_peerFile = nullptr;

void OpenPeerFile(const benchmark::State&) {
    g_peerFile = std::fopen((BenchFolder() + "/zn-log-bench-fprintf.log").c_str(), "w");
}

void ClosePeerFile(const benchmark::State&) {
    if (g_peerFile)
        std::fclose(g_peerFile);
    g_peerFile = nullptr;
    RemoveBenchFiles();
}

void BM_FprintfFflush(benchmark::State& state) {
    if (!g_peerFile) {
        state.SkipWithError("cannot create the peer's file");
        return;
    }
    const int thread = state.thread_index();
    long line = 0;
    for (auto _ : state) {
        // About as long as a log line with its time, source and thread texts.
        std::fprintf(
            g_peerFile,
            "I 2026-12-17 09:51:30.123456 [Bench] {0x7f0000000000} benchmark line %ld of thread %d\n", ++line,
            thread);
        std::fflush(g_peerFile);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FprintfFflush)
    ->Setup(OpenPeerFile)
    ->Teardown(ClosePeerFile)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
