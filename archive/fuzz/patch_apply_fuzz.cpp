// ApplyPatch over any patch bytes, against a fixed source and a fixed output
// room, each exactly its own size on the heap (as is the patch), so the
// sanitizer sees any read or write outside them. Check: the same patch
// applied twice gives the same answer and the same bytes.
//
// Input: the patch. Run-length payloads that ask for more than 16 MiB are
// skipped: their allocation would trip the fuzzer's memory limit, not a fault.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "archive/BinaryPatch.h"

namespace {

constexpr uint32_t kSourceLength = 64;
constexpr uint32_t kRoom = 80;
constexpr uint32_t kMaxUnpacked = 16u << 20;

std::vector<uint8_t> Source() {
    std::vector<uint8_t> s(kSourceLength);
    for (uint32_t i = 0; i < kSourceLength; ++i)
        s[i] = static_cast<uint8_t>(i * 7 + 3);
    return s;
}

bool Oversized(const std::vector<uint8_t>& patch) {
    std::string error;
    Corvanth::Patch::Patch* parsed = Corvanth::Patch::Parse(
        new Corvanth::Patch::PatchBuffer(patch.data(), static_cast<uint32_t>(patch.size())), &error);
    if (parsed == nullptr)
        return false;
    bool big = false;
    if (parsed->GetTransformType() == Corvanth::Patch::Tag("BSD0")) {
        uint32_t length = 0;
        const uint8_t* payload = parsed->GetPayload(&length);
        uint32_t word = 0;
        if (payload != nullptr && length >= 4)
            std::memcpy(&word, payload, 4);
        big = word > kMaxUnpacked;
    }
    delete parsed;
    return big;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0xFFFFFFFFu)
        return 0;
    const std::vector<uint8_t> patch(data, data + size);
    if (Oversized(patch))
        return 0;
    const std::vector<uint8_t> source = Source();
    std::vector<uint8_t> first(kRoom, 0);
    std::vector<uint8_t> second(kRoom, 0);
    const auto length = static_cast<uint32_t>(patch.size());
    const bool a = Corvanth::Patch::ApplyPatch(patch.data(), length, first.data(), kRoom, source.data(),
                                               kSourceLength, nullptr);
    const bool b = Corvanth::Patch::ApplyPatch(patch.data(), length, second.data(), kRoom, source.data(),
                                               kSourceLength, nullptr);
    if (a != b || (a && first != second))
        __builtin_trap();
    return 0;
}
