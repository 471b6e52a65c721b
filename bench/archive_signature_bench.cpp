// The archive signature check, timed for bench/archive_signature.sh: one check
// of each signed archive it is given, opened once (a SHA-1 pass over the signed
// range through 64 KiB reads of the archive's IO stack, then one public-key
// operation), and one 2048-bit modular power with the key's 4-byte exponent on
// the base modulus / 3.
//
// Set by the script: ZN_SIGNATURE_BENCH_MODULUS and ZN_SIGNATURE_BENCH_EXPONENT
// (hex, least significant byte first) and ZN_SIGNATURE_BENCH_ARCHIVES, a list
// of "label:path:start:size" joined by ",".
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "archive/ArchiveGlobals.h"
#include "archive/ArchiveOpen.h"
#include "archive/ArchiveSignature.h"
#include "archive/BigNumber.h"

namespace {

namespace bn = Corvanth::Dunvex::BigNum;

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

// Opens the file as an archive and checks it through its handle, as a caller
// would; the open must find the archive where the tool says it lies.
void CheckArchive(benchmark::State& state, std::string path, std::uint64_t start, std::uint64_t size) {
    namespace dvx = Corvanth::Dunvex;
    dvx::ArchiveHandle handle = 0;
    if (!dvx::SFileOpenArchive(path.c_str(), 0, 0, &handle)) {
        state.SkipWithError("the archive does not open");
        return;
    }
    const dvx::DvxArchive* archive = dvx::GetArchivePtr(handle, false);
    if (archive->archiveOffset != start || archive->archiveEnd - archive->archiveOffset != size) {
        state.SkipWithError("the archive opened at another place");
        dvx::SFileCloseArchive(handle);
        return;
    }
    for (auto _ : state) {
        std::uint32_t result = 0;
        bool ok = dvx::SFileAuthenticateArchiveEx(
            handle, &result, Modulus().data(), static_cast<std::uint32_t>(Modulus().size()),
            Exponent().data(), static_cast<std::uint32_t>(Exponent().size()), "");
        if (!ok) {
            state.SkipWithError("the archive does not authenticate");
            break;
        }
    }
    dvx::SFileCloseArchive(handle);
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
