// The wildcard match against the recursive matcher it replaced, on the pattern
// "*a" eight times then "*b" (no match) against texts of 'a' only: the case in
// which the recursive matcher tries every way of placing the '*'s. The
// recursive matcher runs only on short texts (it needs seconds at 40
// characters); ours also on 10 000.
#include <benchmark/benchmark.h>

#include <string>

#include "core/file/Paths.h"
#include "core/file/tests/RecursiveWildcardMatch.h"

namespace {

const char kPattern[] = "*a*a*a*a*a*a*a*a*b";

void BM_WildcardMatch(benchmark::State& state) {
    const std::string text(static_cast<size_t>(state.range(0)), 'a');
    for (auto _ : state) {
        benchmark::DoNotOptimize(Corvanth::Util::WildcardMatch(text.c_str(), kPattern));
    }
}
BENCHMARK(BM_WildcardMatch)->Arg(20)->Arg(30)->Arg(40)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_WildcardRecursive(benchmark::State& state) {
    const std::string text(static_cast<size_t>(state.range(0)), 'a');
    for (auto _ : state) {
        benchmark::DoNotOptimize(zn::test::RecursiveWildcardMatch(text.c_str(), kPattern));
    }
}
BENCHMARK(BM_WildcardRecursive)->Arg(20)->Arg(30)->Arg(40)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
