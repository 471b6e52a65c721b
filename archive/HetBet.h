// The extended tables: HET (one name-hash byte per slot with bit-packed file
// indexes) and BET (bit-packed block entries whose fields are as wide as their
// largest value, plus the rest of each file's name hash), their byte-exact
// serialised forms, lookup and insertion, and building both from an archive's
// classic tables.
//
// The loaders take untrusted bytes: every count and width is checked against
// the bytes present before anything is sized from it, and a table that fails a
// check is not loaded (null). Tables belong to their archive record and are
// used under its mutex; the pure table functions touch only the table given.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "archive/Archive.h"

namespace Corvanth::Dunvex {

// The archive's bit array: bit i is bit (i mod 8) of byte i / 8.
struct BitArray {
    std::vector<std::uint8_t> bytes;
    std::uint64_t bitCount = 0;

    // (bits + 7) / 8 bytes of `fill`.
    void Init(std::uint64_t bits, std::uint8_t fill);
    // Out byte k gets bits position + 8k .. + 8k + 7; a last partial byte holds
    // the rest in its low bits. False when the bits pass the end.
    bool GetBits(std::uint64_t position, std::uint32_t count, void* out) const;
    // Writes `count` bits taken the same way; other bits stay. False when they
    // would pass the end.
    bool SetBits(std::uint64_t position, std::uint32_t count, const void* in);
    // The same for fields of at most 64 bits as numbers (0 when out of range).
    std::uint64_t GetValue(std::uint64_t position, std::uint32_t count) const;
    bool SetValue(std::uint64_t position, std::uint32_t count, std::uint64_t value);
};

// The bit length of v (0 for 0).
std::uint32_t BitLength(std::uint64_t v);

// The HET name hash: lower-cased, "/" as "\", at most 259 characters.
std::uint64_t HetHashName(const char* name);

struct BetTable;

struct HetTable {
    HetTable(std::uint32_t entryCount, std::uint32_t nameHashBits);

    void SetNameHashBits(std::uint32_t width);
    // The file index stored for the hash, or -1.
    std::int64_t Find(std::uint64_t hash, const BetTable* bet) const;
    std::int64_t FindName(const char* name, const BetTable* bet) const {
        return Find(HetHashName(name), bet);
    }
    // False on a name already there, a full table or a failed bit write.
    bool Insert(const char* name, std::uint32_t fileIndex, BetTable* bet);

    std::uint64_t IndexTableBytes() const { return (std::uint64_t{slotCount} * indexSizeTotal + 7) / 8; }
    std::uint64_t SerializedSize() const { return 32 + std::uint64_t{slotCount} + IndexTableBytes(); }

    std::uint32_t indexSizeTotal = 0;
    std::uint32_t indexSizeExtra = 0;
    std::uint32_t indexSize = 0;
    std::vector<std::uint8_t> nameHashes;  // one per slot, 0 = empty
    BitArray fileIndexes;                  // made on the first insert or when loaded
    bool fileIndexesMade = false;
    std::uint32_t entryCount = 0;
    std::uint32_t slotCount = 0;
    std::uint32_t nameHashBits = 0;
    std::uint64_t andMask = 0;
    std::uint64_t orMask = 0;
};

// Bit-field order of a BET entry.
enum BetField { kBetPosition = 0, kBetFileSize, kBetStoredSize, kBetFlagIndex, kBetReserved, kBetFieldCount };

struct BetMaxima {
    std::uint64_t position = 0;
    std::uint64_t storedSize = 0;
    std::uint64_t fileSize = 0;
};

struct BetTable {
    BetTable(std::uint32_t entryCount, std::uint32_t openFlags);

    bool GetEntry(std::uint32_t i, FileBlockEntry* out) const;
    bool SetEntry(std::uint32_t i, const FileBlockEntry& entry);
    bool SetSignatureMark(std::uint32_t i, bool mark);
    bool GetSignatureMark(std::uint32_t i) const;
    bool SetNameHash(std::uint32_t i, std::uint64_t value);
    std::uint64_t GetNameHash(std::uint32_t i) const;

    BetMaxima MeasureEntries(const std::vector<FileBlockEntry>& entries);
    void ComputeLayout(const BetMaxima& maxima);
    void SetNameHashBits(std::uint32_t hetWidth);

    std::uint64_t EntryBytes() const { return (std::uint64_t{entryCount} * entryBitSize + 7) / 8; }
    std::uint64_t NameHashBytes() const { return (std::uint64_t{entryCount} * nameHashSizeTotal + 7) / 8; }
    std::uint64_t SerializedSize() const {
        return 76 + 4 * flagValues.size() + EntryBytes() + NameHashBytes();
    }

    std::vector<std::uint32_t> flagValues;  // first seen first
    std::uint32_t entryBitSize = 0;
    std::uint32_t positions[kBetFieldCount] = {};
    std::uint32_t counts[kBetFieldCount] = {};
    std::uint32_t nameHashSizeTotal = 0;
    std::uint32_t nameHashSizeExtra = 0;
    std::uint32_t nameHashSize = 0;
    std::uint32_t signatureBits = 0;
    std::uint32_t signaturePosition = 0;
    std::uint32_t signatureCount = 0;
    std::unique_ptr<BitArray> signatureMarks;
    BitArray nameHashes;
    BitArray entries;
    bool entriesMade = false;
    std::uint32_t entryCount = 0;
    std::vector<std::uint64_t> times;                // kOpenKeepTime
    std::vector<std::uint32_t> crcs;                 // kOpenKeepCrc
    std::vector<std::array<std::uint8_t, 16>> md5s;  // kOpenKeepMd5
    std::vector<std::uint8_t> deltaBits;             // kOpenKeepDelta, most significant bit first
    std::uint32_t openFlags = 0;
};

// Serialised forms (without the 12-byte head of an archive). The savers fail
// for a null or too small buffer.
bool SaveHashEntryTableToBuffer(const HetTable& table, void* buffer, std::size_t size);
bool SaveBlockTableToBuffer(const BetTable& table, void* buffer, std::size_t size);
std::unique_ptr<HetTable> LoadHetTable(const void* bytes, std::size_t length);
std::unique_ptr<BetTable> LoadBetTable(const void* bytes, std::size_t length, std::uint32_t openFlags);

// Building the extended tables of an archive from its classic ones.
void BuildBetTable(DvxArchive* archive, bool dropClassic);
bool FillBetTable(DvxArchive* archive);
// Names come from `names` (listfile text of `length` bytes).
bool BuildHetTable(DvxArchive* archive, const char* names, std::uint32_t length, bool dropClassic);
bool FillHetFromNames(DvxArchive* archive, std::uint32_t width, const char* names, std::uint32_t length);
bool GrowHetNameHash(DvxArchive* archive, std::uint32_t* width);
void FreeHetBet(DvxArchive* archive);

// Walks an archive's listfile names, then the special names the list did not
// hold. With `allSpecials` (the classic-table build) the walk includes
// "(patch_metadata)" as a fourth special name.
class FileListWalker {
  public:
    FileListWalker(const DvxArchive* archive, bool allSpecials);
    // True when done; else `name` and `special` describe the next name.
    bool Next(const char** name, bool* special);

  private:
    const DvxArchive* archive_;
    std::size_t specialCount_;
    std::size_t next_ = 0;
    std::size_t nextSpecial_ = 0;
    std::uint32_t seen_ = 0;  // bit per special name met in the list
};

}  // namespace Corvanth::Dunvex
