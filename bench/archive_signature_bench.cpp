// The archive signature check, timed for bench/archive_signature.sh: one check
// of each signed archive it is given (a SHA-1 pass over the file's signed
// range through 64 KiB reads, then one public-key operation), and one 2048-bit
// modular power with the key's 4-byte exponent on the base modulus / 3.
//
// Set by the script: ZN_SIGNATURE_BENCH_MODULUS and ZN_SIGNATURE_BENCH_EXPONENT
// (hex, least significant byte first) and ZN_SIGNATURE_BENCH_ARCHIVES, a list
// of "label:path:start:size" joined by ",".
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "archive/ArchiveSignature.h"
#include "archive/BigNumber.h"

namespace {

namespace bn = Corvanth::Dunvex::BigNum;
using Corvanth::Dunvex::ArchiveRangeReader;

std::vector<std::uint8_t> FromHex(const char* hex) {
    std::vector<std::uint8_t> out;
    for (std::string s = hex ? hex : ""; out.size() * 2 + 1 < s.size();)
        out.push_back(static_cast<std::uint8_t>(std::stoul(s.substr(out.size() * 2, 2), nullptr, 16)));
    return out;
}

const std::vector<std::uint8_t>& Modulus() {
    static const std::vector<std::uint8_t> m = FromHex(std::getenv("ZN_SIGNATURE_BENCH_MODULUS"));
    return m;
}
const std::vector<std::uint8_t>& Exponent() {
    static const std::vector<std::uint8_t> e = FromHex(std::getenv("ZN_SIGNATURE_BENCH_EXPONENT"));
    return e;
}

void CheckArchive(benchmark::State& state, std::string path, std::uint64_t start, std::uint64_t size) {
    std::ifstream file(path, std::ios::binary);
    ArchiveRangeReader read = [&](std::uint64_t position, void* buffer, std::uint32_t length) {
        file.clear();
        file.seekg(static_cast<std::streamoff>(start + position));
        file.read(static_cast<char*>(buffer), length);
        return static_cast<std::uint32_t>(file.gcount()) == length;
    };
    for (auto _ : state) {
        std::uint32_t result = 0;
        bool ok = Corvanth::Dunvex::AuthenticateArchiveRangeEx(
            read, size, &result, Modulus().data(), static_cast<std::uint32_t>(Modulus().size()),
            Exponent().data(), static_cast<std::uint32_t>(Exponent().size()), "");
        if (!ok) {
            state.SkipWithError("the archive does not authenticate");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_ModPow2048(benchmark::State& state) {
    bn::BigNumber* n = bn::New();
    bn::BigNumber* e = bn::New();
    bn::BigNumber* base = bn::New();
    bn::BigNumber* r = bn::New();
    bn::FromBytes(n, Modulus().data(), Modulus().size());
    bn::FromBytes(e, Exponent().data(), Exponent().size());
    std::uint32_t rem = 0;
    bn::DivideBySmall(base, n, 3, &rem);
    for (auto _ : state) {
        bn::ModPow(r, base, e, n);
        benchmark::DoNotOptimize(r->value.digits.data());
    }
    bn::Free(n);
    bn::Free(e);
    bn::Free(base);
    bn::Free(r);
}

}  // namespace

int main(int argc, char** argv) {
    if (Modulus().size() != 256 || Exponent().empty()) {
        std::fprintf(stderr,
                     "archive_signature_bench: set ZN_SIGNATURE_BENCH_MODULUS (256 bytes) and _EXPONENT\n");
        return 2;
    }
    benchmark::RegisterBenchmark("BM_ModPow2048", BM_ModPow2048)->Unit(benchmark::kMicrosecond);
    std::stringstream list(
        std::getenv("ZN_SIGNATURE_BENCH_ARCHIVES") ? std::getenv("ZN_SIGNATURE_BENCH_ARCHIVES") : "");
    for (std::string item; std::getline(list, item, ',');) {
        std::stringstream fields(item);
        std::string label, path, start, size;
        std::getline(fields, label, ':');
        std::getline(fields, path, ':');
        std::getline(fields, start, ':');
        std::getline(fields, size, ':');
        benchmark::RegisterBenchmark(("BM_Authenticate/" + label).c_str(), CheckArchive, path,
                                     std::stoull(start), std::stoull(size))
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
