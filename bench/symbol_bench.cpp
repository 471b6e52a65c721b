// 1000 symbol lookups of code addresses in this program (as the archive log
// asks: name only, a 24576-byte buffer) against, in the same run, addr2line -f
// -C over the same 1000 addresses (one run of it) and the C++ runtime's
// in-process demangler over the same 1000 mangled names. The lookups demangle
// through the long-lived c++filt child, or in process when run as root.
#include <benchmark/benchmark.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "crash/coredebug/SymbolLookup.h"
#include "platform/LoadedImages.h"

namespace zn_bench_probe {
template <int N>
__attribute__((noinline)) int Probe(int value) {
    asm volatile("" ::: "memory");
    return value * (N + 3) + N;
}
}  // namespace zn_bench_probe

namespace {

constexpr int kLookups = 1000;

template <int... N>
std::vector<uint64_t> Starts(std::integer_sequence<int, N...>) {
    return {reinterpret_cast<uint64_t>(&zn_bench_probe::Probe<N>)...};
}

// 1000 addresses: 50 functions, 20 times over, at their starts and up to 3
// bytes in.
const std::vector<uint64_t>& Addresses() {
    static const std::vector<uint64_t> addresses = [] {
        std::vector<uint64_t> out;
        for (int offset = 0; offset < kLookups / 50; ++offset)
            for (uint64_t start : Starts(std::make_integer_sequence<int, 50>()))
                out.push_back(start + static_cast<uint64_t>(offset % 4));
        return out;
    }();
    return addresses;
}

void BM_LookupSymbol(benchmark::State& state) {
    std::vector<char> name(24576);
    for (auto _ : state) {
        for (uint64_t address : Addresses()) {
            System_StackCrawl::LookupSymbol(address, name.data(), name.size(), nullptr, nullptr, 0, nullptr);
            benchmark::DoNotOptimize(name.data());
        }
    }
    state.counters["root"] = getuid() == 0 ? 1 : 0;
}

void BM_PeerAddr2line(benchmark::State& state) {
    char exe[4096];
    ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
    exe[length > 0 ? length : 0] = '\0';
    zn::platform::LoadedImage image{};
    zn::platform::GetLoadedImage(0, &image);
    std::string command = std::string("addr2line -f -C -e '") + exe + "'";
    for (uint64_t address : Addresses()) {
        char hex[24];
        std::snprintf(hex, sizeof hex, " 0x%llx", static_cast<unsigned long long>(address - image.loadBias));
        command += hex;
    }
    for (auto _ : state) {
        std::FILE* pipe = popen(command.c_str(), "r");
        char line[4096];
        size_t lines = 0;
        while (pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr)
            ++lines;
        if (pipe != nullptr)
            pclose(pipe);
        if (lines != 2 * Addresses().size())
            state.SkipWithError("addr2line did not answer every address");
    }
}

void BM_PeerCxaDemangle(benchmark::State& state) {
    std::vector<std::string> mangled;
    for (uint64_t address : Addresses()) {
        Dl_info info{};
        if (dladdr(reinterpret_cast<void*>(address), &info) == 0 || info.dli_sname == nullptr) {
            state.SkipWithError("no exported name");
            return;
        }
        mangled.push_back(info.dli_sname);
    }
    for (auto _ : state) {
        for (const std::string& name : mangled) {
            int status = 0;
            char* readable = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
            benchmark::DoNotOptimize(readable);
            std::free(readable);
        }
    }
}

}  // namespace

BENCHMARK(BM_LookupSymbol)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PeerAddr2line)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PeerCxaDemangle)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
