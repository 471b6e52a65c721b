// Records the module shutdowns of a real process exit, one name per line on
// standard output, as they run. With "--log DIR" it first writes a core log line
// under DIR, so that the core log's flush thread is running at exit, and says so
// ("flush thread running") when the line brought a running thread into the list.
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include "core/base/ModuleRegistry.h"
#include "core/log/CoreLog.h"
#include "core/thread/Thread.h"

namespace {

using Corvanth::Using::ModuleRegistry;
using Corvanth::Using::ShutdownFunction;

constinit ShutdownFunction g_original[ModuleRegistry::kMaxModules] = {};
constinit const char* g_names[ModuleRegistry::kMaxModules] = {};

int RunningThreads() {
    int count = 0;
    Corvanth::Thread::ForEachThread(
        [](Corvanth::Thread::ThreadRecord* record, void* count) {
            if (Corvanth::Thread::IsRunning(record))
                ++*static_cast<int*>(count);
        },
        &count);
    return count;
}

void Say(const char* line) {
    (void)!write(STDOUT_FILENO, line, std::strlen(line));
}

template <int N>
void Recording() {
    const char* name = g_names[N];
    Say(name);
    Say("\n");
    g_original[N]();
}

template <int... N>
constexpr auto MakeTrampolines(std::integer_sequence<int, N...>) {
    return std::array<ShutdownFunction, sizeof...(N)>{&Recording<N>...};
}

}  // namespace

int main(int argc, char** argv) {
    static constexpr auto kTrampolines =
        MakeTrampolines(std::make_integer_sequence<int, ModuleRegistry::kMaxModules>{});
    ModuleRegistry& registry = Corvanth::Using::GlobalRegistry();
    for (uint16_t n = 0; n < registry.ModuleCount(); ++n) {
        auto* record = const_cast<Corvanth::Using::ModuleRecord*>(registry.Record(n));
        if (!record->shutdown)
            continue;
        g_original[n] = record->shutdown;
        g_names[n] = record->name;
        record->shutdown = kTrampolines[n];
    }
    if (argc == 3 && std::strcmp(argv[1], "--log") == 0) {
        // Only the main thread runs before the log starts.
        const int before = RunningThreads();
        Corvanth::Log::SetOption(0, Corvanth::Log::kBaseFolder, reinterpret_cast<uintptr_t>(argv[2]));
        Corvanth::Log::Printf(0, "Logs/exit-order.log", "line before exit %d\n", 1);
        if (RunningThreads() == before + 1)
            Say("flush thread running\n");
    }
    return 0;
}
