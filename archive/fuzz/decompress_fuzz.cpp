// Decompress over any block: the expanded length e and the stored block come
// from the input, the destination is exactly e bytes on the heap and the block
// exactly its own length, so the sanitizer sees any read or write outside
// them. Every type byte is reachable, the two-step and implode forms included.
// Checks: a success never reports more than e bytes; the same block expanded
// in place (one buffer holding the block and receiving the data) gives the
// same answer and the same bytes.
//
// Input: e as 3 bytes little-endian (below 1 MiB), then the block.
#include <cstdint>
#include <cstring>
#include <vector>

#include "archive/Compression.h"

namespace {

constexpr size_t kHeader = 3;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kHeader)
        return 0;
    const uint32_t expanded = (data[0] | data[1] << 8 | data[2] << 16) & 0xFFFFF;
    const std::vector<uint8_t> block(data + kHeader, data + size);
    const auto stored = static_cast<uint32_t>(block.size());

    // A failed check traps: the fuzzer reports it as a crash and saves the input.
    std::vector<uint8_t> source(block);
    std::vector<uint8_t> destination(expanded);
    uint32_t length = expanded;
    const bool ok = System_SComp::Decompress(destination.data(), &length, source.data(), stored);
    if (ok && length > expanded)
        __builtin_trap();
    if (source != block)
        __builtin_trap();  // the source is only read

    if (stored <= expanded) {
        std::vector<uint8_t> shared(expanded);
        if (stored > 0)
            std::memcpy(shared.data(), block.data(), stored);
        uint32_t sharedLength = expanded;
        const bool sharedOk = System_SComp::Decompress(shared.data(), &sharedLength, shared.data(), stored);
        if (sharedOk != ok)
            __builtin_trap();
        if (ok && (sharedLength != length || std::memcmp(shared.data(), destination.data(), length) != 0))
            __builtin_trap();
    }
    return 0;
}
