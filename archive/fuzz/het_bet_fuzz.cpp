// The extended-table loaders over any bytes: a HET and a BET are loaded from
// the input, and when both load every slot's name is looked up and every entry
// read, so the sanitizers see any read outside the tables. Checks: a found
// index is below the BET's entry count; a loaded table serialises back to a
// table that loads again.
//
// Input: one byte of open flags (bit i keeps column i of time, CRC32, MD5,
// signature mark, delta), the HET's length as 2 bytes little-endian, the HET
// bytes, then the BET bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "archive/HetBet.h"

namespace {

using namespace Corvanth::Dunvex;

constexpr size_t kHeader = 3;
constexpr uint32_t kColumnFlags[] = {kOpenKeepTime, kOpenKeepCrc, kOpenKeepMd5, kOpenKeepSignatureMark,
                                     kOpenKeepDelta};
constexpr uint32_t kMaxReads = 4096;
constexpr uint32_t kMaxFinds = 256;  // each may probe every slot

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kHeader)
        return 0;
    uint32_t flags = 0;
    for (int i = 0; i < 5; ++i) {
        if (data[0] & (1 << i))
            flags |= kColumnFlags[i];
    }
    const size_t hetLength = std::min<size_t>(data[1] | data[2] << 8, size - kHeader);
    // Each table in a heap block of exactly its length.
    const std::vector<uint8_t> hetBytes(data + kHeader, data + kHeader + hetLength);
    const std::vector<uint8_t> betBytes(data + kHeader + hetLength, data + size);
    const auto het = LoadHetTable(hetBytes.data(), hetBytes.size());
    const auto bet = LoadBetTable(betBytes.data(), betBytes.size(), flags);
    if (bet != nullptr) {
        FileBlockEntry entry;
        for (uint32_t i = 0; i < bet->entryCount && i < kMaxReads; ++i) {
            bet->GetEntry(i, &entry);
            bet->GetNameHash(i);
            bet->GetSignatureMark(i);
        }
        std::vector<uint8_t> again(bet->SerializedSize());
        if (!SaveBlockTableToBuffer(*bet, again.data(), again.size()) ||
            LoadBetTable(again.data(), again.size(), flags) == nullptr)
            std::abort();
    }
    if (het != nullptr) {
        std::vector<uint8_t> again(het->SerializedSize());
        if (!SaveHashEntryTableToBuffer(*het, again.data(), again.size()) ||
            LoadHetTable(again.data(), again.size()) == nullptr)
            std::abort();
    }
    if (het != nullptr && bet != nullptr) {
        // Hashes that land on every slot with every name-hash byte seen.
        for (uint32_t slot = 0; slot < het->slotCount && slot < kMaxFinds; ++slot) {
            const uint64_t hash = (uint64_t{het->nameHashes[slot]} << (het->nameHashBits - 8)) + slot;
            const int64_t found = het->Find(hash, bet.get());
            if (found >= static_cast<int64_t>(bet->entryCount))
                std::abort();
        }
        const int64_t named = het->FindName("(listfile)", bet.get());
        if (named >= static_cast<int64_t>(bet->entryCount))
            std::abort();
    }
    return 0;
}
