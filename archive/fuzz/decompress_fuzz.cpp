// Decompress over any block: the expanded length e and the stored block come
// from the input, the destination is exactly e bytes on the heap and the block
// exactly its own length, so the sanitizer sees any read or write outside
// them. Every type byte is reachable, the two-step and implode forms included.
// Checks: a success never reports more than e bytes; the same block expanded
// in place (one buffer holding the block and receiving the data) gives the
// same answer and the same bytes.
//
// Input: e as 3 bytes little-endian (below 128 KiB, more than any sector or
// table the tests make), then the block.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "archive/Compression.h"

namespace {

constexpr size_t kHeader = 3;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kHeader)
        return 0;
    const uint32_t expanded = (data[0] | data[1] << 8 | data[2] << 16) & 0x1FFFF;
    const std::vector<uint8_t> block(data + kHeader, data + size);
    const auto stored = static_cast<uint32_t>(block.size());

    // A failed check traps: the fuzzer reports it as a crash and saves the input.
    std::vector<uint8_t> source(block);
    // Left uninitialised: zeroing up to 128 KiB per input would cost more than the decoding.
    std::unique_ptr<uint8_t[]> destination(new uint8_t[expanded]);
    uint32_t length = expanded;
    const bool ok = System_SComp::Decompress(destination.get(), &length, source.data(), stored);
    if (ok && length > expanded)
        __builtin_trap();
    if (source != block)
        __builtin_trap();  // the source is only read

    if (stored <= expanded) {
        std::unique_ptr<uint8_t[]> shared(new uint8_t[expanded]);
        if (stored > 0)
            std::memcpy(shared.get(), block.data(), stored);
        uint32_t sharedLength = expanded;
        const bool sharedOk = System_SComp::Decompress(shared.get(), &sharedLength, shared.get(), stored);
        if (sharedOk != ok)
            __builtin_trap();
        if (ok && (sharedLength != length || std::memcmp(shared.get(), destination.get(), length) != 0))
            __builtin_trap();
    }
    return 0;
}
