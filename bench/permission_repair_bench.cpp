// The forced permission repair of an elevated copy over a tree of about 50000
// entries, 8 folder levels deep, against `chmod -R u+rwx` over a copy of the
// same tree, in one run. Both trees are made once, under
// $ZN_PERMISSION_BENCH_DIR (or a fresh folder under /tmp), and removed after.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bootstrapper/PermissionRepair.h"

// Builds two identical file trees on first use, then times an in-process permission repair on one
// and a spawned chmod process on the other, three passes each. Both benchmarks share the trees
// through GetTrees, called ahead of the timed loop so that building them is not measured. Neither
// benchmark resets the modes between passes, so the later passes meet whatever the first one left.
extern char** environ;

namespace {

constexpr int kLevels = 8;
constexpr int kFoldersPerFolder = 3;
constexpr int kFilesPerFolder = 4;

// 9841 folders with 4 files each, and files in the root up to 50000 entries.
int MakeLevel(const std::string& folder, int level) {
    int entries = 0;
    for (int f = 0; f < kFilesPerFolder; ++f) {
        std::string file = folder + "/file" + std::to_string(f);
        FILE* out = std::fopen(file.c_str(), "w");
        if (out != nullptr)
            std::fclose(out);
        // An explicit chmod makes the mode independent of the umask, and without the owner's x bit
        // u+rwx has something to change in each of these files.
        chmod(file.c_str(), 0600);
        ++entries;
    }
    // Levels 0 to 8 give 1 + 3 + ... + 6561 = 9841 folders. The root is not counted, so the
    // outermost call returns 9840 + 4 * 9841 = 49204.
    if (level == kLevels)
        return entries;
    for (int d = 0; d < kFoldersPerFolder; ++d) {
        std::string sub = folder + "/dir" + std::to_string(d);
        mkdir(sub.c_str(), 0755);
        entries += 1 + MakeLevel(sub, level + 1);
    }
    return entries;
}

struct Trees {
    std::string base;
    std::string ours;
    std::string peer;
    int entries = 0;
    Trees() {
        const char* given = std::getenv("ZN_PERMISSION_BENCH_DIR");
        char pattern[] = "/tmp/permission-bench-XXXXXX";
        base = given != nullptr ? std::string(given) : std::string(mkdtemp(pattern));
        ours = base + "/ours";
        peer = base + "/peer";
        for (const std::string& root : {ours, peer}) {
            std::filesystem::create_directories(root);
            entries = MakeLevel(root, 0);
            // Tops up from 49204 with 796 files, extra49204 to extra49999.
            for (int extra = entries; extra < 50000; ++extra) {
                std::string file = root + "/extra" + std::to_string(extra);
                FILE* out = std::fopen(file.c_str(), "w");
                if (out != nullptr)
                    std::fclose(out);
            }
        }
        entries = entries < 50000 ? 50000 : entries;
    }
    // Deletes base itself, also when the environment named it, so that folder must hold nothing
    // worth keeping.
    ~Trees() { std::filesystem::remove_all(base); }
};

Trees& GetTrees() {
    static Trees trees;
    return trees;
}

void BM_ForceRepair(benchmark::State& state) {
    Trees& trees = GetTrees();
    bool fixed = true;
    // The call stands left of && so that an earlier failure does not short-circuit the later
    // repairs.
    for (auto _ : state)
        fixed = Bootstrapper::RepairPermissions(trees.ours, -1, true) && fixed;
    state.counters["entries"] = trees.entries;
    if (!fixed)
        state.SkipWithError("the repair reported a failure");
}

void BM_ChmodRecursive(benchmark::State& state) {
    Trees& trees = GetTrees();
    const char* argv[] = {"chmod", "-R", "u+rwx", trees.peer.c_str(), nullptr};
    for (auto _ : state) {
        pid_t pid = 0;
        int status = 0;
        // The status may be read only once waitpid has returned this pid, so the order of the
        // tests matters. Starting the process is part of the measured time.
        if (posix_spawnp(&pid, "chmod", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0 ||
            waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("chmod failed");
            break;
        }
    }
    state.counters["entries"] = trees.entries;
}

BENCHMARK(BM_ForceRepair)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ChmodRecursive)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
