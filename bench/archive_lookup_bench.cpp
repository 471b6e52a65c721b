// Finding names across ten open archives: 10^6 lookups through the whole
// search list (handle 0, so the list is rebuilt for each one), with the
// archives' classic hash tables and with extended tables built in memory
// from their listfiles, against a std::unordered_map of the same names in
// the same run. The archives (tools/dunvex_tool.py) lie in
// ZN_ARCHIVE_LOOKUP_DIR as lookup0.dvx .. lookup9.dvx, each naming
// ZN_ARCHIVE_LOOKUP_NAMES files "dirA\fileB-in-archiveC.txt" (bench/archive_lookup.sh).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive/ArchiveGlobals.h"
#include "archive/ArchiveOpen.h"
#include "archive/FileLookup.h"

namespace {

using namespace Corvanth::Dunvex;

constexpr int kArchives = 10;
constexpr int kLookups = 1000000;

std::string Name(int archive, int i) {
    return "dir" + std::to_string(i % 37) + "\\file" + std::to_string(i) + "-in-archive" +
           std::to_string(archive) + ".txt";
}

int NamesPerArchive() {
    const char* text = std::getenv("ZN_ARCHIVE_LOOKUP_NAMES");
    return text != nullptr ? std::atoi(text) : 0;
}

// The names to look up, in one shuffled order shared by every case.
const std::vector<std::string>& Queries() {
    static const std::vector<std::string> queries = [] {
        std::vector<std::string> q;
        const int per = NamesPerArchive();
        if (per <= 0)
            return q;
        std::mt19937 random(23);
        for (int i = 0; i < kLookups; ++i)
            q.push_back(Name(static_cast<int>(random() % kArchives), static_cast<int>(random() % per)));
        return q;
    }();
    return queries;
}

struct Opened {
    std::vector<ArchiveHandle> handles;
    ~Opened() {
        for (ArchiveHandle h : handles)
            SFileCloseArchive(h);
    }
};

bool Open(Opened* opened, std::uint32_t flags) {
    const char* dir = std::getenv("ZN_ARCHIVE_LOOKUP_DIR");
    if (dir == nullptr)
        return false;
    for (int i = 0; i < kArchives; ++i) {
        ArchiveHandle h = 0;
        const std::string path = std::string(dir) + "/lookup" + std::to_string(i) + ".dvx";
        if (!SFileOpenArchive(path.c_str(), static_cast<std::uint32_t>(i), flags, &h))
            return false;
        opened->handles.push_back(h);
    }
    return true;
}

void Lookups(benchmark::State& state, std::uint32_t openFlags) {
    Opened opened;
    const std::vector<std::string>& queries = Queries();
    if (queries.empty() || !Open(&opened, openFlags)) {
        state.SkipWithError("no archives (run bench/archive_lookup.sh)");
        return;
    }
    for (auto _ : state) {
        int found = 0;
        for (const std::string& name : queries) {
            std::int32_t block = -1;
            found +=
                FindFileEntry(0, name.c_str(), nullptr, 0, nullptr, &block, nullptr, -1) == kLookupInArchive;
        }
        if (found != kLookups) {
            state.SkipWithError("a name was not found");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kLookups);
}

void BM_LookupClassic(benchmark::State& state) {
    Lookups(state, kOpenLoadTables);
}
BENCHMARK(BM_LookupClassic)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LookupHetInMemory(benchmark::State& state) {
    Lookups(state, kOpenLoadTables | kOpenExtendedTables);
}
BENCHMARK(BM_LookupHetInMemory)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_UnorderedMap(benchmark::State& state) {
    const std::vector<std::string>& queries = Queries();
    const int per = NamesPerArchive();
    if (queries.empty()) {
        state.SkipWithError("no names (set ZN_ARCHIVE_LOOKUP_NAMES)");
        return;
    }
    std::unordered_map<std::string, int> map;
    for (int a = 0; a < kArchives; ++a)
        for (int i = 0; i < per; ++i)
            map.emplace(Name(a, i), a);
    for (auto _ : state) {
        int found = 0;
        for (const std::string& name : queries)
            found += map.find(name) != map.end();
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * kLookups);
}
BENCHMARK(BM_UnorderedMap)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
