/*
 * Maps names to bit-packed file records through two tables that depend on each other. A name's
 * hash is cut to a chosen width and split: the HET stores its top byte beside a file index, and
 * the BET stores the remaining bits under that index, along with the record. A lookup filters
 * slots by the byte and confirms with the BET. Building goes BET first (measure, lay out, fill),
 * then HET, since an insertion writes to both. The classic tables are the source, so each is
 * dropped only after its replacement is built.
 */
#include "archive/HetBet.h"

#include <algorithm>
#include <cstring>

#include "archive/FileLookup.h"
#include "archive/HashTable.h"
#include "archive/ListfileNames.h"
#include "core/util/Hash.h"

namespace Corvanth::Dunvex {
namespace {

constexpr std::size_t kHetHeadBytes = 32;
constexpr std::size_t kBetHeadBytes = 76;
// Characters past this length do not enter the hash, so names that share their first 259
// characters hash alike.
constexpr std::size_t kMaxHetNameChars = 259;

// Assembles the value by shifts, so the stored form is little-endian whatever the host's byte
// order or alignment rules.
std::uint32_t Word(const std::uint8_t* at) {
    return std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 | std::uint32_t{at[2]} << 16 |
           std::uint32_t{at[3]} << 24;
}

void PutWord(std::uint8_t* at, std::uint32_t v) {
    at[0] = static_cast<std::uint8_t>(v);
    at[1] = static_cast<std::uint8_t>(v >> 8);
    at[2] = static_cast<std::uint8_t>(v >> 16);
    at[3] = static_cast<std::uint8_t>(v >> 24);
}

// memcpy and memset with a length of 0 may be handed the null data of an empty vector.
void CopyBytes(void* to, const void* from, std::uint64_t n) {
    if (n != 0)
        std::memcpy(to, from, n);
}

void FillBytes(void* to, int value, std::uint64_t n) {
    if (n != 0)
        std::memset(to, value, n);
}

// A 64-bit shift by 64 is undefined in C++, hence the separate case. LowBits(3) is 7.
std::uint64_t LowBits(std::uint32_t count) {
    return count >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
}

struct HashSplit {
    std::uint64_t startSlot;
    std::uint8_t byte;
    std::uint64_t remainder;
};

// The or-mask sets the top bit of the cut hash, so the byte is never 0 and 0 can mark a free slot.
// With width 16 and 5 slots, hash 0x1234 becomes 0x9234: start slot 37428 % 5 = 3, byte 0x92,
// remainder 0x34. Callers must first check that slotCount is not 0 and that the width is 8 to 64.
HashSplit Split(const HetTable& table, std::uint64_t hash) {
    const std::uint64_t h = (hash & table.andMask) | table.orMask;
    return {h % table.slotCount, static_cast<std::uint8_t>(h >> (table.nameHashBits - 8)),
            h & (table.andMask >> 8)};
}

}  // namespace

// The number of bits needed to store v: 0 gives 0, 5 gives 3.
std::uint32_t BitLength(std::uint64_t v) {
    std::uint32_t n = 0;
    for (; v != 0; v >>= 1)
        ++n;
    return n;
}

void BitArray::Init(std::uint64_t bits, std::uint8_t fill) {
    bitCount = bits;
    bytes.assign((bits + 7) / 8, fill);
}

// Copies the run out in groups of eight bits. For 12 bits, the second output byte holds the last 4
// in its low half and zeros above.
bool BitArray::GetBits(std::uint64_t position, std::uint32_t count, void* out) const {
    // The second test catches a sum that wrapped past 64 bits.
    if (position + count > bitCount || position + count < position)
        return false;
    auto* o = static_cast<std::uint8_t*>(out);
    for (std::uint32_t k = 0; k * 8 < count; ++k) {
        const std::uint32_t n = std::min<std::uint32_t>(8, count - k * 8);
        o[k] = static_cast<std::uint8_t>(GetValue(position + 8 * k, n));
    }
    return true;
}

bool BitArray::SetBits(std::uint64_t position, std::uint32_t count, const void* in) {
    if (position + count > bitCount || position + count < position)
        return false;
    const auto* p = static_cast<const std::uint8_t*>(in);
    for (std::uint32_t k = 0; k * 8 < count; ++k) {
        const std::uint32_t n = std::min<std::uint32_t>(8, count - k * 8);
        SetValue(position + 8 * k, n, p[k]);
    }
    return true;
}

// Bits are numbered from the low end of each byte. Position 6 with count 4 reads bytes 0 and 1,
// shifts them down by 6 and keeps 4 bits. A zero count or a run beyond bitCount yields 0, which
// callers cannot tell from a stored 0.
std::uint64_t BitArray::GetValue(std::uint64_t position, std::uint32_t count) const {
    if (count == 0 || count > 64 || position + count > bitCount)
        return 0;
    const std::uint64_t first = position / 8;
    const std::uint32_t shift = position % 8;
    const std::uint64_t last = (position + count - 1) / 8;
    // A 64-bit value that starts inside a byte touches nine bytes, more than 64 bits can hold. The
    // loop runs from the last byte down, so the first byte ends up lowest.
    unsigned __int128 v = 0;
    for (std::uint64_t i = last + 1; i-- > first;)
        v = v << 8 | bytes[i];
    return static_cast<std::uint64_t>(v >> shift) & LowBits(count);
}

// Rewrites the touched bytes while preserving the neighbouring bits; value bits above count are
// dropped without an error. A zero count succeeds, so that record fields of width 0 can be
// written.
bool BitArray::SetValue(std::uint64_t position, std::uint32_t count, std::uint64_t value) {
    if (count == 0)
        return position <= bitCount;
    if (count > 64 || position + count > bitCount)
        return false;
    const std::uint64_t first = position / 8;
    const std::uint32_t shift = position % 8;
    const std::uint64_t last = (position + count - 1) / 8;
    unsigned __int128 v = 0;
    for (std::uint64_t i = last + 1; i-- > first;)
        v = v << 8 | bytes[i];
    const unsigned __int128 mask = static_cast<unsigned __int128>(LowBits(count)) << shift;
    v = (v & ~mask) | ((static_cast<unsigned __int128>(value & LowBits(count)) << shift) & mask);
    for (std::uint64_t i = first; i <= last; ++i) {
        bytes[i] = static_cast<std::uint8_t>(v);
        v >>= 8;
    }
    return true;
}

// Slashes become backslashes and ASCII capitals lower case, so such spellings hash alike; a null
// name hashes as an empty one. The two words are both seeds and results, and stored tables match
// only while seeds and folding stay the same.
std::uint64_t HetHashName(const char* name) {
    char folded[kMaxHetNameChars];
    std::size_t n = 0;
    for (; name != nullptr && name[n] != '\0' && n < kMaxHetNameChars; ++n) {
        char c = name[n];
        if (c == '/')
            c = '\\';
        else if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        folded[n] = c;
    }
    std::uint32_t primary = 2;
    std::uint32_t secondary = 1;
    Util::HashLittle2(folded, n, &primary, &secondary);
    return std::uint64_t{secondary} << 32 | primary;
}

// There are a third more slots than entries, rounded down: 4 entries get 5 slots, 75 get 100.
// LoadHetTable recomputes this and rejects other counts, so the two must agree. The index width
// fits the entry count itself, 3 bits for 4 entries.
HetTable::HetTable(std::uint32_t entries, std::uint32_t width) {
    indexSizeTotal = indexSize = BitLength(entries);
    entryCount = entries;
    slotCount = static_cast<std::uint32_t>(std::uint64_t{entries} * 100 / 75);
    nameHashes.assign(slotCount, 0);
    SetNameHashBits(width);
}

// Sets the masks Split uses: width 16 gives andMask 0xFFFF and orMask 0x8000. Bytes and remainders
// stored under another width no longer match, so the caller has to discard them.
void HetTable::SetNameHashBits(std::uint32_t width) {
    nameHashBits = width;
    andMask = width >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << width) - 1;
    orMask = width >= 1 && width <= 64 ? std::uint64_t{1} << (width - 1) : 0;
}

// Returns the file index or -1. The search ends at a free slot or after a full circle. Different
// hashes can share the byte, so a hit counts only if the BET remainder stored for that file agrees
// as well.
std::int64_t HetTable::Find(std::uint64_t hash, const BetTable* bet) const {
    if (slotCount == 0 || bet == nullptr || nameHashBits < 8 || nameHashBits > 64)
        return -1;
    const HashSplit s = Split(*this, hash);
    std::uint64_t slot = s.startSlot;
    while (nameHashes[slot] != 0) {
        if (nameHashes[slot] == s.byte) {
            const std::uint64_t index = fileIndexes.GetValue(slot * indexSizeTotal, indexSize);
            if (index < bet->entryCount && bet->GetNameHash(static_cast<std::uint32_t>(index)) == s.remainder)
                return static_cast<std::int64_t>(index);
        }
        slot = slot + 1 == slotCount ? 0 : slot + 1;
        if (slot == s.startSlot)
            break;
    }
    return -1;
}

// Besides unusable tables, this fails on a full table, an index outside the BET, or a name whose
// byte and remainder are already present, because Find could not tell the two apart.
// FillHetFromNames answers a failure by trying a wider hash.
bool HetTable::Insert(const char* name, std::uint32_t fileIndex, BetTable* bet) {
    if (slotCount == 0 || bet == nullptr || nameHashBits < 8 || nameHashBits > 64)
        return false;
    if (!fileIndexesMade) {
        // All-ones indexes read as out of range: for 4 entries, 3 set bits give 7, which the
        // comparison with entryCount rejects.
        fileIndexes.Init(std::uint64_t{slotCount} * indexSizeTotal, 0xFF);
        fileIndexesMade = true;
    }
    const HashSplit s = Split(*this, HetHashName(name));
    std::uint64_t slot = s.startSlot;
    while (nameHashes[slot] != 0) {
        if (nameHashes[slot] == s.byte) {
            const std::uint64_t index = fileIndexes.GetValue(slot * indexSizeTotal, indexSize);
            if (index < bet->entryCount && bet->GetNameHash(static_cast<std::uint32_t>(index)) == s.remainder)
                return false;
        }
        slot = slot + 1 == slotCount ? 0 : slot + 1;
        if (slot == s.startSlot)
            return false;
    }
    if (fileIndex >= bet->entryCount)
        return false;
    if (!fileIndexes.SetValue(slot * indexSizeTotal, indexSizeTotal, fileIndex))
        return false;
    // The byte is written after the index, so a failed SetValue leaves the slot free.
    nameHashes[slot] = s.byte;
    return bet->SetNameHash(fileIndex, s.remainder);
}

// Columns are allocated only for the flags given; the others stay empty, and the accessors in
// HashTable.cpp test both flag and size before touching one.
BetTable::BetTable(std::uint32_t entries, std::uint32_t flags) : entryCount(entries), openFlags(flags) {
    if (flags & kOpenKeepTime)
        times.assign(entries, 0);
    if (flags & kOpenKeepCrc)
        crcs.assign(entries, 0);
    if (flags & kOpenKeepMd5)
        md5s.assign(entries, {});
    if (flags & kOpenKeepDelta)
        deltaBits.assign((std::uint64_t{entries} + 7) / 8, 0);
}

// Values kept outside the packed record, such as times and CRCs, stay 0. False can come after some
// fields are already filled, so the caller must not use the output then.
bool BetTable::GetEntry(std::uint32_t i, FileBlockEntry* out) const {
    std::memset(out, 0, sizeof *out);
    if (!entriesMade || i >= entryCount)
        return false;
    const std::uint64_t base = std::uint64_t{i} * entryBitSize;
    out->position = entries.GetValue(base + positions[kBetPosition], counts[kBetPosition]);
    out->fileSize = entries.GetValue(base + positions[kBetFileSize], counts[kBetFileSize]);
    out->storedSize = entries.GetValue(base + positions[kBetStoredSize], counts[kBetStoredSize]);
    if (flagValues.empty())
        return false;
    if (flagValues.size() == 1) {
        out->flags = flagValues[0];
    } else {
        const std::uint64_t index = entries.GetValue(base + positions[kBetFlagIndex], counts[kBetFlagIndex]);
        if (index >= flagValues.size())
            return false;
        out->flags = flagValues[index];
    }
    if (signatureMarks != nullptr)
        out->signatureMark = static_cast<std::uint8_t>(signatureMarks->GetValue(i, 1));
    return true;
}

// ComputeLayout has to run first, as it supplies the entry size, offsets and widths used here.
// Values wider than their field are cut, which cannot occur for the list the layout was measured
// from. A flag value missing from a list of several fails after the other fields have been
// written.
bool BetTable::SetEntry(std::uint32_t i, const FileBlockEntry& entry) {
    if (!entriesMade) {
        entries.Init(std::uint64_t{entryCount} * entryBitSize, 0);
        entriesMade = true;
    }
    if (i >= entryCount)
        return false;
    const std::uint64_t base = std::uint64_t{i} * entryBitSize;
    const FileBlockEntry e = entry;
    if (!entries.SetValue(base + positions[kBetPosition], counts[kBetPosition], e.position) ||
        !entries.SetValue(base + positions[kBetFileSize], counts[kBetFileSize], e.fileSize) ||
        !entries.SetValue(base + positions[kBetStoredSize], counts[kBetStoredSize], e.storedSize))
        return false;
    if (flagValues.size() <= 1)
        return true;
    const auto found = std::find(flagValues.begin(), flagValues.end(), e.flags);
    if (found == flagValues.end())
        return false;
    return entries.SetValue(base + positions[kBetFlagIndex], counts[kBetFlagIndex],
                            static_cast<std::uint64_t>(found - flagValues.begin()));
}

bool BetTable::SetSignatureMark(std::uint32_t i, bool mark) {
    return signatureMarks != nullptr && signatureMarks->SetValue(i, 1, mark ? 1 : 0);
}

bool BetTable::GetSignatureMark(std::uint32_t i) const {
    return signatureMarks != nullptr && signatureMarks->GetValue(i, 1) != 0;
}

bool BetTable::SetNameHash(std::uint32_t i, std::uint64_t value) {
    return nameHashes.SetValue(std::uint64_t{i} * nameHashSizeTotal, nameHashSize, value);
}

std::uint64_t BetTable::GetNameHash(std::uint32_t i) const {
    return nameHashes.GetValue(std::uint64_t{i} * nameHashSizeTotal, nameHashSize);
}

// Besides finding the maxima for ComputeLayout, this appends unseen flag values to flagValues in
// order of first appearance; that order defines the stored flag indexes.
BetMaxima BetTable::MeasureEntries(const std::vector<FileBlockEntry>& list) {
    BetMaxima m;
    for (const FileBlockEntry& e : list) {
        const FileBlockEntry c = e;
        m.position = std::max(m.position, c.position);
        m.storedSize = std::max(m.storedSize, c.storedSize);
        m.fileSize = std::max(m.fileSize, c.fileSize);
        if (std::find(flagValues.begin(), flagValues.end(), c.flags) == flagValues.end())
            flagValues.push_back(c.flags);
    }
    return m;
}

// Packs the fields end to end. Maxima of 1000, 255 and 100 for position, file size and stored
// size, with 3 flag values, give widths 10, 8, 7 and 2, positions 0, 10, 18 and 25, and 27 bits
// per entry.
void BetTable::ComputeLayout(const BetMaxima& maxima) {
    counts[kBetPosition] = BitLength(maxima.position);
    counts[kBetFileSize] = BitLength(maxima.fileSize);
    counts[kBetStoredSize] = BitLength(maxima.storedSize);
    // The width holds the flag count itself, not only the largest index.
    counts[kBetFlagIndex] = flagValues.size() < 2 ? 0 : BitLength(flagValues.size());
    counts[kBetReserved] = 0;
    std::uint32_t at = 0;
    for (int f = 0; f < kBetFieldCount; ++f) {
        positions[f] = at;
        at += counts[f];
    }
    entryBitSize = at;
    if (openFlags & kOpenKeepSignatureMark) {
        signatureBits = 1;
        signaturePosition = 0;
        signatureCount = 1;
        signatureMarks = std::make_unique<BitArray>();
        signatureMarks->Init(entryCount, 0);
    }
}

// The HET keeps 8 bits of the hash, so width 64 leaves 56 here. A changed size reinitialises the
// array and loses the stored remainders; an unchanged one keeps them, and a width of 8 or less is
// ignored.
void BetTable::SetNameHashBits(std::uint32_t width) {
    if (width > 8 && width - 8 != nameHashSize) {
        nameHashSizeTotal = nameHashSize = width - 8;
        nameHashSizeExtra = 0;
        nameHashes.Init(std::uint64_t{nameHashSizeTotal} * entryCount, 0);
    }
}

// The buffer must hold SerializedSize bytes. The word order here and the offsets in LoadHetTable
// have to change together.
bool SaveHashEntryTableToBuffer(const HetTable& table, void* buffer, std::size_t size) {
    if (buffer == nullptr || size < table.SerializedSize())
        return false;
    auto* out = static_cast<std::uint8_t*>(buffer);
    const std::uint64_t indexBytes = table.IndexTableBytes();
    const std::uint32_t words[8] = {static_cast<std::uint32_t>(table.SerializedSize()),
                                    table.entryCount,
                                    table.slotCount,
                                    table.nameHashBits,
                                    table.indexSizeTotal,
                                    table.indexSizeExtra,
                                    table.indexSize,
                                    static_cast<std::uint32_t>(indexBytes)};
    for (int i = 0; i < 8; ++i)
        PutWord(out + 4 * i, words[i]);
    if (table.slotCount != 0)
        CopyBytes(out + kHetHeadBytes, table.nameHashes.data(), table.slotCount);
    std::uint8_t* index = out + kHetHeadBytes + table.slotCount;
    // A table nothing was inserted into has all index bits set.
    if (table.fileIndexesMade)
        CopyBytes(index, table.fileIndexes.bytes.data(), indexBytes);
    else
        FillBytes(index, 0xFF, indexBytes);
    return true;
}

// After the head come the flag values, the packed records and the name hashes, in that order. The
// side columns and signature marks are not written.
bool SaveBlockTableToBuffer(const BetTable& table, void* buffer, std::size_t size) {
    if (buffer == nullptr || size < table.SerializedSize())
        return false;
    auto* out = static_cast<std::uint8_t*>(buffer);
    PutWord(out + 0, static_cast<std::uint32_t>(table.SerializedSize()));
    PutWord(out + 4, table.entryCount);
    PutWord(out + 8, table.openFlags);
    PutWord(out + 12, table.entryBitSize);
    for (int f = 0; f < kBetFieldCount; ++f) {
        PutWord(out + 16 + 4 * f, table.positions[f]);
        PutWord(out + 36 + 4 * f, table.counts[f]);
    }
    PutWord(out + 56, table.nameHashSizeTotal);
    PutWord(out + 60, table.nameHashSizeExtra);
    PutWord(out + 64, table.nameHashSize);
    PutWord(out + 68, static_cast<std::uint32_t>(table.NameHashBytes()));
    PutWord(out + 72, static_cast<std::uint32_t>(table.flagValues.size()));
    std::uint8_t* at = out + kBetHeadBytes;
    for (std::uint32_t v : table.flagValues) {
        PutWord(at, v);
        at += 4;
    }
    const std::uint64_t entryBytes = table.EntryBytes();
    if (table.entriesMade)
        CopyBytes(at, table.entries.bytes.data(), entryBytes);
    else
        FillBytes(at, 0, entryBytes);
    at += entryBytes;
    const std::uint64_t hashBytes = table.NameHashBytes();
    if (table.nameHashes.bytes.size() >= hashBytes)
        CopyBytes(at, table.nameHashes.bytes.data(), hashBytes);
    else
        FillBytes(at, 0, hashBytes);
    return true;
}

std::unique_ptr<HetTable> LoadHetTable(const void* data, std::size_t length) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (bytes == nullptr || length < kHetHeadBytes || length < Word(bytes))
        return nullptr;
    const std::uint32_t entries = Word(bytes + 4);
    const std::uint32_t storedSlots = Word(bytes + 8);
    const std::uint32_t width = Word(bytes + 12);
    const std::uint32_t indexTotal = Word(bytes + 16);
    const std::uint32_t indexExtra = Word(bytes + 20);
    const std::uint32_t indexSize = Word(bytes + 24);
    const std::uint32_t indexBytes = Word(bytes + 28);
    // Everything below is sized from these words: check them before trusting any.
    if (width < 8 || width > 64)
        return nullptr;
    // The constructor sizes nameHashes by this same formula, so requiring a match keeps the copy
    // below within it.
    const std::uint64_t slots = std::uint64_t{entries} * 100 / 75;
    if (slots != storedSlots)
        return nullptr;
    if (indexSize > 32 || indexSize > indexTotal)
        return nullptr;
    // Bounds the index bits by the bytes present before they are multiplied out.
    if (slots != 0 && indexTotal > std::uint64_t{length} * 8 / slots)
        return nullptr;
    // Surplus index bytes in the input are accepted but not copied, as the array is sized to this
    // derived count.
    const std::uint64_t derivedIndexBytes = (slots * indexTotal + 7) / 8;
    if (indexBytes < derivedIndexBytes || kHetHeadBytes + slots + indexBytes > length)
        return nullptr;
    auto table = std::make_unique<HetTable>(entries, width);
    table->indexSizeTotal = indexTotal;
    table->indexSizeExtra = indexExtra;
    table->indexSize = indexSize;
    if (slots != 0)
        CopyBytes(table->nameHashes.data(), bytes + kHetHeadBytes, slots);
    table->fileIndexes.Init(slots * indexTotal, 0xFF);
    table->fileIndexesMade = true;
    CopyBytes(table->fileIndexes.bytes.data(), bytes + kHetHeadBytes + slots, derivedIndexBytes);
    return table;
}

std::unique_ptr<BetTable> LoadBetTable(const void* data, std::size_t length, std::uint32_t openFlags) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (bytes == nullptr || length <= 75 || length < Word(bytes))
        return nullptr;
    const std::uint32_t entries = Word(bytes + 4);
    const std::uint32_t entryBits = Word(bytes + 12);
    std::uint32_t positions[kBetFieldCount];
    std::uint32_t counts[kBetFieldCount];
    for (int f = 0; f < kBetFieldCount; ++f) {
        positions[f] = Word(bytes + 16 + 4 * f);
        counts[f] = Word(bytes + 36 + 4 * f);
        // The sum is taken in 64 bits so that a large position cannot wrap past the test; GetValue
        // handles at most 64 bits per field.
        if (counts[f] > 64 || std::uint64_t{positions[f]} + counts[f] > entryBits)
            return nullptr;
    }
    const std::uint32_t hashTotal = Word(bytes + 56);
    const std::uint32_t hashExtra = Word(bytes + 60);
    const std::uint32_t hashSize = Word(bytes + 64);
    const std::uint32_t hashBytes = Word(bytes + 68);
    const std::uint32_t flagCount = Word(bytes + 72);
    if (hashSize > 64 || hashSize > hashTotal)
        return nullptr;
    // Entries of no bits at all would let any count pass the byte checks below,
    // and the kept columns are sized by the count.
    if (entries != 0 && std::uint64_t{entryBits} + hashTotal == 0)
        return nullptr;
    // The product of two 32-bit words fits in 64 bits, even with 7 added. These sizes are checked
    // against length before the table is allocated from them.
    const std::uint64_t entryBytes = (std::uint64_t{entries} * entryBits + 7) / 8;
    const std::uint64_t derivedHashBytes = (std::uint64_t{entries} * hashTotal + 7) / 8;
    const std::uint64_t flagBytes = std::uint64_t{flagCount} * 4;
    if (hashBytes < derivedHashBytes || kBetHeadBytes + flagBytes + entryBytes + hashBytes > length)
        return nullptr;
    auto table = std::make_unique<BetTable>(entries, openFlags);
    table->entryBitSize = entryBits;
    std::copy(positions, positions + kBetFieldCount, table->positions);
    std::copy(counts, counts + kBetFieldCount, table->counts);
    const std::uint8_t* at = bytes + kBetHeadBytes;
    table->flagValues.resize(flagCount);
    for (std::uint32_t i = 0; i < flagCount; ++i, at += 4)
        table->flagValues[i] = Word(at);
    table->entries.Init(std::uint64_t{entries} * entryBits, 0);
    table->entriesMade = true;
    CopyBytes(table->entries.bytes.data(), at, entryBytes);
    at += entryBytes;
    // Set directly and not through SetNameHashBits, which would make the total equal to the size.
    table->nameHashSizeTotal = hashTotal;
    table->nameHashSizeExtra = hashExtra;
    table->nameHashSize = hashSize;
    table->nameHashes.Init(std::uint64_t{hashTotal} * entries, 0);
    CopyBytes(table->nameHashes.bytes.data(), at, derivedHashBytes);
    // Signature marks are not part of the stored bytes, so they start cleared.
    if (openFlags & kOpenKeepSignatureMark) {
        table->signatureBits = 1;
        table->signaturePosition = 0;
        table->signatureCount = 1;
        table->signatureMarks = std::make_unique<BitArray>();
        table->signatureMarks->Init(entries, 0);
    }
    return table;
}

// The new table is assigned to the archive before the fill because FillBetTable reads it there,
// and the classic entries are cleared last because they are the source.
void BuildBetTable(DvxArchive* archive, bool dropClassic) {
    auto bet =
        std::make_unique<BetTable>(static_cast<std::uint32_t>(archive->blocks.size()), archive->openFlags);
    bet->ComputeLayout(bet->MeasureEntries(archive->blocks));
    archive->bet = std::move(bet);
    FillBetTable(archive);
    if (dropClassic)
        ClearBlockEntries(archive);
}

// Entry i stays entry i, so blockIndex values in the hash table mean the same file in the BET. The
// first failed entry stops the loop.
bool FillBetTable(DvxArchive* archive) {
    BetTable* bet = archive->bet.get();
    bool ok = bet != nullptr;
    for (std::uint32_t i = 0; ok && i < archive->blocks.size(); ++i)
        ok = bet->SetEntry(i, archive->blocks[i]);
    return ok;
}

namespace {

// Whether the archive's own tables hold a file (not a delete marker) of that name.
bool HoldsFile(DvxArchive* archive, const char* name) {
    if (archive->handle != 0) {
        const int kind = GetFileBlockEntry(archive->handle, name, nullptr, kLookupIgnoreCounts, nullptr,
                                           nullptr, nullptr, nullptr, -1);
        return kind != kLookupNotFound && kind != kLookupDeleted;
    }
    // A record outside the handle table (being built) is asked directly.
    const std::int64_t slot = FindHashIndex(archive, name, true);
    if (slot < 0)
        return false;
    const std::uint32_t block = archive->hashes[static_cast<std::size_t>(slot)].blockIndex;
    if (block >= BlockEntryCount(archive))
        return false;
    const std::uint32_t flags = GetBlockEntry(archive, block).flags;
    return (flags & kBlockExists) && !(flags & kBlockDeleteMarker);
}

}  // namespace

// Needs a BET first. At width 64 the BET keeps 56-bit remainders and GrowHetNameHash cannot widen
// further, so one failed insertion fails the build and drops the HET. The hash entries are cleared
// last, because the fill looks names up in them.
bool BuildHetTable(DvxArchive* archive, const char* names, std::uint32_t length, bool dropClassic) {
    if (archive->bet == nullptr)
        return false;
    archive->bet->SetNameHashBits(64);
    archive->het = std::make_unique<HetTable>(archive->bet->entryCount, 64);
    if (!FillHetFromNames(archive, 64, names, length)) {
        archive->het.reset();
        return false;
    }
    if (dropClassic)
        ClearHashEntries(archive);
    return true;
}

// The width passed in must equal the one the HET already has, as it is not applied here. Null
// names means the archive's own listfile is loaded. Success means that every walked name was
// either inserted or was a special name without a hash slot.
bool FillHetFromNames(DvxArchive* archive, std::uint32_t width, const char* names, std::uint32_t length) {
    HetTable* het = archive->het.get();
    BetTable* bet = archive->bet.get();
    if (het == nullptr || bet == nullptr)
        return false;
    if (names != nullptr) {
        SetListfileNames(archive, names, length);
    } else if (!LoadListfileNames(archive)) {
        // Without a listfile there is nothing to name; only a listfile that
        // exists but cannot be read fails the build.
        if (HoldsFile(archive, kListfileName))
            return false;
    }
    // Each pass starts a new walker, because widening empties the tables. The restarts are
    // bounded: the width grows by 1 each time and stops at 64.
    for (;;) {
        FileListWalker walker(archive, true);
        const char* name = nullptr;
        bool special = false;
        bool restart = false;
        while (!walker.Next(&name, &special)) {
            const std::int64_t slot = FindHashIndex(archive, name, true);
            if (slot < 0) {
                // The walker offers special names whether or not the archive has them, so their
                // absence is normal; another name without a slot is an error.
                if (special)
                    continue;
                return false;
            }
            if (!het->Insert(name, archive->hashes[slot].blockIndex, bet)) {
                if (!GrowHetNameHash(archive, &width))
                    return false;
                restart = true;
                break;
            }
        }
        if (!restart)
            return true;
    }
}

// The stored bytes and remainders depend on the width, so widening empties the HET and, through
// SetNameHashBits, the BET's hashes. The next Insert makes the index array again.
bool GrowHetNameHash(DvxArchive* archive, std::uint32_t* width) {
    HetTable* het = archive->het.get();
    if (het == nullptr || *width >= 64)
        return false;
    het->fileIndexes = BitArray{};
    het->fileIndexesMade = false;
    std::fill(het->nameHashes.begin(), het->nameHashes.end(), 0);
    *width += 1;
    het->SetNameHashBits(*width);
    if (archive->bet != nullptr)
        archive->bet->SetNameHashBits(*width);
    return true;
}

void FreeHetBet(DvxArchive* archive) {
    archive->het.reset();
    archive->bet.reset();
}

// The count also selects the name list in Next: 4 goes with kClassicSpecialNames, 3 with
// kExtendedSpecialNames.
FileListWalker::FileListWalker(const DvxArchive* archive, bool allSpecials)
    : archive_(archive), specialCount_(allSpecials ? 4 : 3) {}

// Returns true at the end, not when a name was produced. Listed names come first, then the
// specials that were not among them; handing one out again would make Insert report a collision.
bool FileListWalker::Next(const char** name, bool* special) {
    const char* const* specials = specialCount_ == 4 ? kClassicSpecialNames : kExtendedSpecialNames;
    const std::size_t listed = archive_->names != nullptr ? archive_->names->names.size() : 0;
    if (next_ < listed) {
        const char* n = archive_->names->names[next_++];
        *name = n;
        *special = false;
        for (std::size_t s = 0; s < specialCount_; ++s) {
            if (std::strcmp(n, specials[s]) == 0) {
                *special = true;
                seen_ |= 1u << s;
            }
        }
        return false;
    }
    while (nextSpecial_ < specialCount_) {
        const std::size_t s = nextSpecial_++;
        if (seen_ & (1u << s))
            continue;
        *name = specials[s];
        *special = true;
        return false;
    }
    return true;
}

}  // namespace Corvanth::Dunvex
