/*
 * Resolves names to slots of the open-addressed classic hash table and reads or updates the
 * per-file records behind them. A slot's blockIndex links the two halves: it indexes the classic
 * block vector or, once archive->bet is set, the BET and its side columns. Name lookups load the
 * tables first. Rehashing also needs the file list, because a stored entry does not reveal its
 * home slot.
 */
#include "archive/HashTable.h"

#include <algorithm>
#include <cstring>
#include <tuple>
#include <vector>

#include "archive/ArchiveGlobals.h"
#include "archive/HetBet.h"
#include "archive/ListfileNames.h"
#include "archive/NameHash.h"

namespace Corvanth::Dunvex {
namespace {

bool BetKeeps(const DvxArchive* archive, std::uint32_t flag) {
    return (archive->openFlags & flag) != 0;
}

}  // namespace

// Probes linearly from the name's home slot. An exact locale and platform match returns at once;
// with allowFallback, a slot whose locale and platform each match or are 0 is remembered, a later
// one replacing an earlier one. The slot count must be a power of two for the mask to work: with 8
// slots, probing goes from 7 to 0.
std::int64_t FindHashIndex(DvxArchive* archive, const char* name, bool allowFallback) {
    InitializeTables(archive);
    const std::vector<DvxHashEntry>& table = archive->hashes;
    const std::uint32_t n = static_cast<std::uint32_t>(table.size());
    if (n == 0)
        return -1;
    const std::uint32_t mask = n - 1;
    const std::uint32_t start = HashString(name, HashType::kTableIndex) & mask;
    if (table[start].blockIndex == kHashSlotEmpty)
        return -1;
    const std::uint32_t a = HashString(name, HashType::kNameA);
    const std::uint32_t b = HashString(name, HashType::kNameB);
    const std::uint16_t locale = archive->locale;
    const std::uint8_t platform = archive->platform;
    std::int64_t candidate = -1;
    std::uint32_t i = start;
    do {
        const DvxHashEntry& e = table[i];
        // An empty slot ends the chain, but a deleted one does not: names pushed past it would
        // otherwise become unreachable.
        if (e.blockIndex == kHashSlotEmpty)
            break;
        if (e.nameA == a && e.nameB == b && e.blockIndex != kHashSlotDeleted) {
            if (e.locale == locale && e.platform == platform)
                return i;
            if (allowFallback && (e.locale == locale || e.locale == 0) &&
                (e.platform == platform || e.platform == 0))
                candidate = i;
        }
        i = (i + 1) & mask;
    } while (i != start);
    return candidate;
}

bool FindHashEntry(DvxArchive* archive, const char* name, std::int64_t* index) {
    *index = FindHashIndex(archive, name, true);
    return *index >= 0;
}

// With a BET, the packed record is read first and the kept columns are laid over it. A failed
// GetEntry may have filled some fields, so a fresh zeroed entry is returned instead.
FileBlockEntry GetBlockEntry(const DvxArchive* archive, std::uint32_t index) {
    const BetTable* bet = archive->bet.get();
    if (bet == nullptr)
        return archive->blocks[index];
    FileBlockEntry entry{};
    if (!bet->GetEntry(index, &entry))
        return FileBlockEntry{};
    if (BetKeeps(archive, kOpenKeepCrc) && index < bet->crcs.size())
        entry.crc32 = bet->crcs[index];
    if (BetKeeps(archive, kOpenKeepMd5) && index < bet->md5s.size())
        std::memcpy(entry.md5, bet->md5s[index].data(), 16);
    if (BetKeeps(archive, kOpenKeepTime) && index < bet->times.size()) {
        entry.timeLow = static_cast<std::uint32_t>(bet->times[index]);
        entry.timeHigh = static_cast<std::uint32_t>(bet->times[index] >> 32);
    }
    // Delta bits run from the high bit down: index 10 is byte 1, mask 0x80 >> 2 = 0x20.
    // SetDeltaFlag uses the same order.
    if (BetKeeps(archive, kOpenKeepDelta) && index / 8 < bet->deltaBits.size())
        entry.deltaFlag = (bet->deltaBits[index / 8] & (0x80 >> (index % 8))) != 0;
    return entry;
}

void SetBlockEntry(DvxArchive* archive, std::uint32_t index, const FileBlockEntry& entry) {
    archive->blocks[index] = entry;
}

void SetFileTime(DvxArchive* archive, std::uint32_t index, std::uint32_t low, std::uint32_t high) {
    BetTable* bet = archive->bet.get();
    if (bet == nullptr) {
        archive->blocks[index].timeLow = low;
        archive->blocks[index].timeHigh = high;
    } else if (BetKeeps(archive, kOpenKeepTime) && index < bet->times.size()) {
        // Widening high before the shift keeps its bits; high 1 and low 2 give 0x100000002.
        bet->times[index] = std::uint64_t{high} << 32 | low;
    }
}

void SetFileMd5(DvxArchive* archive, std::uint32_t index, const std::uint8_t md5[16]) {
    BetTable* bet = archive->bet.get();
    if (bet == nullptr)
        std::memcpy(archive->blocks[index].md5, md5, 16);
    else if (BetKeeps(archive, kOpenKeepMd5) && index < bet->md5s.size())
        std::memcpy(bet->md5s[index].data(), md5, 16);
}

void SetFileCrc(DvxArchive* archive, std::uint32_t index, std::uint32_t crc) {
    BetTable* bet = archive->bet.get();
    if (bet == nullptr)
        archive->blocks[index].crc32 = crc;
    else if (BetKeeps(archive, kOpenKeepCrc) && index < bet->crcs.size())
        bet->crcs[index] = crc;
}

// The BET keeps one bit per file, so a nonzero mark becomes 1 there, while the classic entry
// stores the byte as given.
void SetSignatureMark(DvxArchive* archive, std::uint32_t index, std::uint8_t mark) {
    BetTable* bet = archive->bet.get();
    if (bet == nullptr)
        archive->blocks[index].signatureMark = mark;
    else if (BetKeeps(archive, kOpenKeepSignatureMark))
        bet->SetSignatureMark(index, mark != 0);
}

bool GetSignatureMark(const DvxArchive* archive, std::uint32_t index) {
    const BetTable* bet = archive->bet.get();
    if (bet == nullptr)
        return archive->blocks[index].signatureMark != 0;
    return bet->GetSignatureMark(index);
}

void SetDeltaFlag(DvxArchive* archive, std::uint32_t index, std::uint8_t flag) {
    BetTable* bet = archive->bet.get();
    if (bet == nullptr) {
        archive->blocks[index].deltaFlag = flag;
    } else if (BetKeeps(archive, kOpenKeepDelta) && flag != 0 && index / 8 < bet->deltaBits.size()) {
        // The column only ever gains bits: it is filled once, from the attributes.
        bet->deltaBits[index / 8] |= static_cast<std::uint8_t>(0x80 >> (index % 8));
    }
}

std::uint32_t BlockEntryCount(const DvxArchive* archive) {
    if (archive->bet != nullptr)
        return archive->bet->entryCount;
    return static_cast<std::uint32_t>(archive->blocks.size());
}

std::uint64_t GetFilePositionByName(DvxArchive* archive, const char* name) {
    std::int64_t block = -1;
    // Must come before the emptiness test below, which chooses between the classic table and the
    // HET.
    InitializeTables(archive);
    if (!archive->hashes.empty()) {
        const std::int64_t slot = FindHashIndex(archive, name, true);
        if (slot >= 0)
            block = archive->hashes[slot].blockIndex;
    } else if (archive->het != nullptr) {
        block = archive->het->FindName(name, archive->bet.get());
    }
    if (block < 0 || block >= BlockEntryCount(archive))
        return kPositionNotFound;
    return GetBlockEntry(archive, static_cast<std::uint32_t>(block)).position;
}

// Moves the live entries into a new table and swaps it in on success. Entries hold nameA and nameB
// but not the table-index hash, so the pair is looked up in the file list to recover the name and
// its new home slot. One unlisted entry fails the whole rehash.
bool RehashHashTable(DvxArchive* archive, std::uint32_t count) {
    if (count == 0 || (count & (count - 1)) != 0)
        return false;
    const bool complete = AcquireFileList(archive);
    struct Keyed {
        std::uint32_t a;
        std::uint32_t b;
        const char* name;
    };
    bool ok = complete;
    std::vector<DvxHashEntry> fresh;
    if (ok) {
        std::vector<Keyed> keyed;
        keyed.reserve(archive->fileList.size());
        for (const FileListEntry& e : archive->fileList) {
            keyed.push_back(
                {HashString(e.name, HashType::kNameA), HashString(e.name, HashType::kNameB), e.name});
        }
        const auto before = [](const Keyed& x, const Keyed& y) {
            return std::tie(x.b, x.a) < std::tie(y.b, y.a);
        };
        std::sort(keyed.begin(), keyed.end(), before);
        DvxHashEntry empty;
        // All-ones bytes put blockIndex at the top of its range, and the probe below treats values
        // from kHashSlotDeleted up as free.
        std::memset(&empty, 0xFF, sizeof empty);
        fresh.assign(count, empty);
        const std::uint32_t mask = count - 1;
        for (const DvxHashEntry& old : archive->hashes) {
            if (old.blockIndex >= kHashSlotDeleted)
                continue;
            const Keyed probe{old.nameA, old.nameB, nullptr};
            auto it = std::lower_bound(keyed.begin(), keyed.end(), probe, before);
            if (it == keyed.end() || it->a != old.nameA || it->b != old.nameB) {
                ok = false;
                break;
            }
            const std::uint32_t start = HashString(it->name, HashType::kTableIndex) & mask;
            std::uint32_t i = start;
            while (fresh[i].blockIndex < kHashSlotDeleted) {
                i = (i + 1) & mask;
                // Back at the start means no slot is free; the check after the loop turns that
                // into a failure.
                if (i == start)
                    break;
            }
            if (fresh[i].blockIndex < kHashSlotDeleted) {
                ok = false;
                break;
            }
            // The whole entry is copied, so same-name entries for other locales or platforms keep
            // slots of their own.
            fresh[i] = old;
        }
    }
    if (ok) {
        archive->hashes.swap(fresh);
        archive->header.hashEntryCount = count;
    }
    // Runs on failure too, pairing with AcquireFileList. It has to follow the loop above, which
    // still uses name pointers taken from the file list.
    ReleaseFileList(archive);
    return ok;
}

void ClearBlockEntries(DvxArchive* archive) {
    // Swapping with a temporary gives the memory back; clear() would keep the capacity.
    std::vector<FileBlockEntry>().swap(archive->blocks);
}

void ClearHashEntries(DvxArchive* archive) {
    std::vector<DvxHashEntry>().swap(archive->hashes);
}

}  // namespace Corvanth::Dunvex
