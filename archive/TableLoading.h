// Reading an archive's tables once its header was accepted: the classic hash,
// block and hi-block tables or the extended HET and BET tables, each read
// through the archive file's IO stack, checked against the header's MD5 when
// the header asks for that, repaired from streamed storage when damaged,
// deciphered, decompressed and checked. A table that cannot be loaded leaves
// the archive with empty, loaded tables so that later calls find nothing.
// Also the archive check SFileVerifyArchive.
//
// Everything runs under the archive's mutex: InitializeTables (HashTable.h)
// takes it for its whole run, so concurrent first lookups load once. Sizes
// and positions come from untrusted bytes and are checked before anything is
// sized from them.
#pragma once

#include <cstdint>

#include "archive/Archive.h"
#include "archive/IOStack.h"
#include "core/util/InlineArray.h"

namespace Corvanth::Dunvex {

using TableScratch = Util::InlineArray<4096>;

// The largest unpacked table this library loads (64 MiB, four million
// entries): the counts that size it come from the file.
inline constexpr std::uint32_t kMaxTableBytes = 0x4000000;

// One Read through the file's stack; *bytesRead = the bytes read on success.
bool ReadArchiveFileAt(HSFILE file, void* buffer, std::uint64_t position, std::uint32_t count,
                       std::uint32_t* bytesRead);
// Reads exactly `count` stored bytes at a header-relative position and checks
// their MD5 when the header has MD5 chunks, repairing a mismatch when it can.
bool ReadTableBytes(DvxArchive* archive, void* buffer, std::uint64_t position, std::uint32_t count,
                    const std::uint8_t expectedMd5[16]);
// Marks damaged table bytes remote and reads them again, up to three times.
bool HandleLoadAndVerify(HSFILE file, void* buffer, std::uint64_t position, std::uint32_t count,
                         const std::uint8_t expectedMd5[16]);

bool ReadClassicTable(DvxArchive* archive, void* destination, TableScratch* scratch,
                      std::uint32_t storedLength, std::uint32_t unpackedLength, std::uint32_t positionLow,
                      std::uint32_t positionHigh, std::uint32_t key, const std::uint8_t md5[16]);
bool ReadExtendedTable(DvxArchive* archive, TableScratch* scratch, TableScratch* second,
                       std::uint64_t position, std::uint32_t storedLength, const std::uint8_t** data,
                       std::uint32_t* length, std::uint32_t key, std::uint32_t signature,
                       const std::uint8_t md5[16]);
bool ReadBetTableRaw(DvxArchive* archive, TableScratch* scratch, TableScratch* second,
                     const std::uint8_t** data, std::uint32_t* length);
bool ReadHetTableRaw(DvxArchive* archive, TableScratch* scratch, TableScratch* second,
                     const std::uint8_t** data, std::uint32_t* length);
bool LoadHashTable(DvxArchive* archive, TableScratch* scratch);
bool LoadBlockTable(DvxArchive* archive, TableScratch* scratch);

// The loading steps that open files inside the archive, set by the file
// opening code; each is skipped while null.
struct TableLoadHooks {
    // Reads "(attributes)" into the per-file columns; `checkLocality` for
    // streamed archives.
    bool (*loadAttributes)(DvxArchive* archive, bool checkLocality);
    // Builds HET and BET in memory from the classic tables and "(listfile)".
    void (*buildExtendedTables)(DvxArchive* archive);
};
// Starts as {LoadAttributes, BuildExtendedTablesFromListfile}.
TableLoadHooks& GetTableLoadHooks();

// Reads "(attributes)" into the CRC, time, MD5 and delta columns, then clears
// every signature mark. True also when the archive has no such file.
bool LoadAttributes(DvxArchive* archive, bool checkLocality);
// BET from the classic block table and HET from the names of "(listfile)",
// each dropping the classic table it replaces.
void BuildExtendedTablesFromListfile(DvxArchive* archive);
// 1 when the file's stored bytes are on this machine (always for a null
// handle or an archive without streamed storage), else 0.
int IsFileDataLocal(HSFILE file, bool wholeFile);

// True for an archive whose tables load, whose hash entries point at blocks,
// whose files do not overlap and stay inside the archive, and whose file list
// is complete.
bool SFileVerifyArchive(ArchiveHandle handle);

}  // namespace Corvanth::Dunvex
