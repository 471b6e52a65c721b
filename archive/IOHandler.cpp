/*
 * Serves reads and writes of a file record from the backing record that holds its bytes, either as
 * they lie there or decoded sector by sector. The constructors put plain functions into the
 * record's rawRead and rawWrite, which cast their handler argument back and call its methods. A
 * sectored file starts with a rawRead that first loads the sector and checksum tables, then
 * switches the pointer to the direct path; that pointer doubles as the "tables loaded" flag. From
 * there a read runs through ReadData, ReadSectors and ReadAndDecompressData to a per-sector
 * transform that deciphers, checks and decodes as the file needs.
 */
#include "archive/IOHandler.h"

#include <cstdlib>
#include <cstring>

#include "archive/Compression.h"
#include "archive/ErrorHandler.h"
#include "archive/Implode.h"
#include "archive/LastError.h"
#include "archive/NameHash.h"
#include "archive/Repair.h"
#include "archive/StreamingSeam.h"
#include "core/debug/ThreadErrorState.h"
#include "core/thread/Lock.h"
#include "core/util/Hash.h"
#include "core/util/StringUtil.h"

namespace System_Dunvex {
namespace {

using Corvanth::Dunvex::ArchiveFileRecord;
using Corvanth::Dunvex::DvxArchive;
using Corvanth::Dunvex::FileBlockEntry;
using Corvanth::Dunvex::kPostSeverity;

constexpr std::int32_t kErrorRange = 87;
constexpr std::int32_t kErrorRead = 104;
constexpr std::int32_t kErrorTransform = 1006;
// Replaces a computed sum of 0, because a 0 in the checksum table means that the sector has no
// checksum.
constexpr std::uint32_t kZeroChecksum = 0xFFFFFFFF;
constexpr std::uint64_t k32 = 0xFFFFFFFFull;

// The void pointer must have been made from an IOHandler*, not from a pointer to some other type,
// since the cast back does no adjustment or check.
bool RawReadData(void* handler, void* buffer, std::uint64_t offset, std::uint32_t* count) {
    return static_cast<IOHandler*>(handler)->ReadData(buffer, offset, count);
}

bool RawInitializeAndRead(void* handler, void* buffer, std::uint64_t offset, std::uint32_t* count) {
    return static_cast<IOHandler*>(handler)->InitializeAndRead(buffer, offset, count);
}

bool RawWriteData(void* handler, const void* buffer, std::uint64_t offset, std::uint32_t count) {
    return static_cast<IOHandler*>(handler)->WriteData(buffer, offset, count);
}

// The attribute lets the compiler check the arguments against the format. It sits on a separate
// declaration because GCC does not accept it on a function definition.
void Post(std::int32_t code, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Post(std::int32_t code, const char* format, ...) {
    char message[1024];
    va_list args;
    va_start(args, format);
    Corvanth::Util::StrVPrintf(message, sizeof message, format, args);
    va_end(args);
    Corvanth::Debug::PostError(code, message, kPostSeverity);
}

// Whether [a, a + la) and [b, b + lb) share a byte.
bool Overlaps(const std::uint8_t* a, std::uint32_t la, const std::uint8_t* b, std::uint32_t lb) {
    return a < b + lb && b < a + la;
}

// min(count, limit - position), 0 past the limit.
std::uint32_t ClampTo(std::uint32_t count, std::uint64_t limit, std::uint64_t position) {
    if (position >= limit)
        return 0;
    // The difference is compared in 64 bits and narrowed only when it is below count, so the cast
    // loses nothing. With limit 1000, position 950 and count 100 the result is 50.
    return limit - position < count ? static_cast<std::uint32_t>(limit - position) : count;
}

// Implode sectors, and sectors stored as they are.
bool ImplodeOrCopy(void* destination, std::uint32_t* length, const void* source, std::uint32_t sourceLength) {
    // Equal lengths mark a sector that was stored without compression. The copy must be memmove,
    // because ReadAndDecompressData places stored bytes inside the same buffer that receives the
    // output.
    if (sourceLength == *length) {
        std::memmove(destination, source, sourceLength);
        return true;
    }
    std::uint32_t produced = 0;
    const bool ok = System_SComp::Explode(destination, *length, &produced, source, sourceLength) ==
                    System_SComp::kImplodeOk;
    *length = produced;
    return ok;
}

}  // namespace

// --- IOHandler ----------------------------------------------------------------------

IOHandler::IOHandler(ArchiveFileRecord* record) : record_(record), base_(record->entry.position) {
    // An archive without a file record of its own leaves backing_ unset, which the destructor and
    // the locality checks allow for. A record put here is held until the destructor releases it.
    if (ArchiveFileRecord* backing = Corvanth::Dunvex::GetArchiveFileRecord(record->archive))
        Corvanth::Dunvex::CopyArchiveFileRecord(&backing_, backing);
    // The base constructor runs first, so a derived constructor can still replace these pointers,
    // as SectorReadHandler does for files whose tables must be loaded.
    record->rawRead = RawReadData;
    record->rawWrite = RawWriteData;
}

// Here the caller chooses the backing record and the base, instead of taking them from the
// record's archive and entry.
IOHandler::IOHandler(ArchiveFileRecord* record, ArchiveFileRecord* underlying, std::uint64_t base)
    : record_(record), base_(base) {
    Corvanth::Dunvex::CopyArchiveFileRecord(&backing_, underlying);
    record->rawRead = RawReadData;
    record->rawWrite = RawWriteData;
}

void IOHandler::SetBackingRecord(ArchiveFileRecord* underlying) {
    Corvanth::Dunvex::AssignArchiveFileRecord(&backing_, &underlying);
}

IOHandler::~IOHandler() {
    if (backing_ != nullptr)
        Corvanth::Dunvex::ReleaseAndClearArchiveFileRecord(&backing_);
}

// On entry count is the number of bytes wanted, on success the number actually read, which may be
// smaller. A failed request leaves count as it was.
bool IOHandler::ReadData(void* buffer, std::uint64_t offset, std::uint32_t* count) {
    IOParams read = Corvanth::Dunvex::MakeIORequest(IOOp::kRead, backing_);
    read.buffer = buffer;
    read.offset = static_cast<std::int64_t>(base_ + offset);
    read.count = *count;
    if (!Corvanth::Dunvex::RunIO(backing_, &read))
        return false;
    *count = read.count;
    return true;
}

bool IOHandler::InitializeAndRead(void* buffer, std::uint64_t offset, std::uint32_t* count) {
    record_->rawRead = RawReadData;
    return ReadData(buffer, offset, count);
}

// Only cuts the range to the file size, as nothing is decoded here. For a file of 1000 bytes,
// offset 900 with count 200 becomes count 100, and offset 1200 becomes offset 1000 with count 0.
bool IOHandler::GetPhysicalAddressSpan(std::uint64_t* offset, std::uint32_t* count, std::uint8_t) {
    const std::uint64_t size = record_->entry.fileSize;
    if (*offset < size) {
        if (*count > size - *offset)
            *count = static_cast<std::uint32_t>(size - *offset);
    } else {
        *offset = size;
        *count = 0;
    }
    return true;
}

bool IOHandler::WriteData(const void* buffer, std::uint64_t offset, std::uint32_t count) {
    IOParams write = Corvanth::Dunvex::MakeIORequest(IOOp::kWrite, backing_);
    // The request has one buffer field for both directions, so it is not const; the cast is needed
    // to pass a write source through it.
    write.buffer = const_cast<void*>(buffer);
    write.offset = static_cast<std::int64_t>(base_ + offset);
    write.count = count;
    return Corvanth::Dunvex::RunIO(backing_, &write);
}

bool IOHandler::Finish() {
    return true;
}

std::uint32_t IOHandler::ClampReadCount(std::uint32_t count, const ArchiveFileRecord* record,
                                        std::uint64_t position) {
    return ClampTo(count, record->entry.fileSize, position);
}

// base_ is a copy taken at construction, so a later change of entry.position has no effect on
// reads and writes until this is called. It also replaces a base that was passed to the
// constructor.
void IOHandler::ReloadBasePosition() {
    base_ = record_->entry.position;
}

bool IOHandler::Grow() {
    return true;
}

void IOHandler::SetExpectedSize(std::uint64_t) {}

// A backing counts as streamed when its file handle yields a non-empty storage file. The read
// paths use the answer to decide whether a failed read may go to the error handler.
bool IOHandler::BackingIsStreamed() const {
    return !Corvanth::Dunvex::AcquireStorageFile(backing_ != nullptr ? backing_->fileHandle : nullptr)
                .empty();
}

void IOHandler::LogName(char* buffer, int size) const {
    Corvanth::Dunvex::FileLogName(record_, buffer, size);
}

// --- DunvexReadHandler ------------------------------------------------------------------

bool DunvexReadHandler::PerformRead(void* buffer, std::uint64_t offset, std::uint32_t count) {
    IOParams read = Corvanth::Dunvex::MakeIORequest(IOOp::kRead, backing_);
    read.buffer = buffer;
    read.offset = static_cast<std::int64_t>(base_ + offset);
    read.count = count;
    // A short read would hand out bytes nobody wrote.
    return Corvanth::Dunvex::RunIO(backing_, &read) && read.count == count;
}

// PerformRead is all or nothing, so count never changes here. After a failure only a file of a
// non-streamed archive gets a second chance: the error handler receives the same buffer and range,
// and its answer is the final result.
bool DunvexReadHandler::ReadData(void* buffer, std::uint64_t offset, std::uint32_t* count) {
    if (PerformRead(buffer, offset, *count))
        return true;
    Post(kErrorRead, "%s - PerformRead error %lld %d", "ReadData", static_cast<long long>(offset),
         static_cast<int>(*count));
    if (record_->archive == nullptr || BackingIsStreamed())
        return false;
    return record_->errorHandler->HandleNonStreamableFileError(record_, buffer, offset, *count);
}

bool DunvexReadHandler::WriteData(const void*, std::uint64_t, std::uint32_t) {
    return false;
}

// The limit is the stored size because this handler hands out stored bytes undecoded.
// SectorReadHandler returns decoded bytes and so goes back to the file size.
std::uint32_t DunvexReadHandler::ClampReadCount(std::uint32_t count, const ArchiveFileRecord* record,
                                                std::uint64_t position) {
    return ClampTo(count, record->entry.storedSize, position);
}

// --- SectorReadHandler -------------------------------------------------------------------

bool SectorReadHandler::SizesFit(const FileBlockEntry& entry) {
    // Table entries and the offsets used while decoding are 32 bits wide, so both sizes must stay
    // within 0xFFFFFFFF.
    return entry.fileSize <= k32 && entry.storedSize <= k32;
}

// tableStorage_ tells who owns table_: 1 means it is still to be allocated, 0 that this handler
// allocated it and must free it, 2 that it is the caller's area or the built-in single-unit table
// and must not be freed. A passed area is used only when areaEmpty is false, and it has to outlive
// the handler.
SectorReadHandler::SectorReadHandler(ArchiveFileRecord* record, std::uint32_t* area, bool areaEmpty)
    : DunvexReadHandler(record),
      sectorSize_(record->archive != nullptr ? record->archive->sectorSize : 0),
      transform_(DecodeOnly),
      decoder_((record->entry.flags & Corvanth::Dunvex::kBlockCompressionMask) ==
                       Corvanth::Dunvex::kBlockCompressed
                   ? System_SComp::Decompress
                   : ImplodeOrCopy),
      tableStorage_(areaEmpty || area == nullptr ? 1 : 2) {
    Corvanth::Lock::InitMutex(&tableMutex_);
    if (tableStorage_ == 2)
        table_ = area;
    const FileBlockEntry& e = record->entry;
    // A single unit is treated as one sector as large as the file, with a table made up on the
    // spot: 700 stored bytes for a 2000-byte file give {0, 700} and a sector size of 2000. rawRead
    // keeps the direct function from the base constructor, so TablesLoaded is true at once and no
    // table is read. An empty file leaves sectorSize_ at 0; the range checks in ReadData and
    // GetPhysicalAddressSpan return before anything divides by it.
    if (e.flags & Corvanth::Dunvex::kBlockSingleUnit) {
        if (table_ == nullptr)
            table_ = singleUnitTable_;
        tableStorage_ = 2;
        sectorCount_ = 1;
        table_[0] = 0;
        table_[1] = static_cast<std::uint32_t>(e.storedSize);
        sectorSize_ = static_cast<std::uint32_t>(e.fileSize);
    } else {
        record->rawRead = RawInitializeAndRead;
    }
    // Sector i is deciphered with key_ + i and the sector table with key_ - 1. The key depends on
    // the name, flags, position and size in the entry, so these must be final before the handler
    // is made.
    if (e.flags & Corvanth::Dunvex::kBlockEncipheredMask) {
        transform_ = DecryptThenDecode;
        const std::uint64_t archiveOffset = record->archive != nullptr ? record->archive->archiveOffset : 0;
        key_ = Corvanth::Dunvex::FileKey(record->name, e.flags, static_cast<std::uint32_t>(e.position),
                                         static_cast<std::uint32_t>(archiveOffset),
                                         static_cast<std::uint32_t>(e.fileSize));
    }
}

SectorReadHandler::~SectorReadHandler() {
    std::free(checksums_);
    if (cache_ != nullptr) {
        std::free(cache_->buffer);
        delete cache_;
    }
    // Other storage kinds belong to the caller or to the handler object itself.
    if (tableStorage_ == 0)
        std::free(table_);
    Corvanth::Lock::DestroyMutex(&tableMutex_);
}

bool SectorReadHandler::WriteData(const void*, std::uint64_t, std::uint32_t) {
    return false;
}

std::uint32_t SectorReadHandler::ClampReadCount(std::uint32_t count, const ArchiveFileRecord* record,
                                                std::uint64_t position) {
    return IOHandler::ClampReadCount(count, record, position);
}

// InitializeTables sets this pointer as its last step, so true means that the sector table and,
// where there is one, the checksum table are ready to use.
bool SectorReadHandler::TablesLoaded() const {
    return record_->rawRead == RawReadData;
}

// Every sector but the last decodes to the full sector size. A 10000-byte file with 4096-byte
// sectors ends in one of 10000 % 4096 = 1808 bytes; a file of 8192 bytes leaves no remainder, so
// its last sector is full.
std::uint32_t SectorReadHandler::SectorLength(std::uint32_t index) const {
    if (index + 1 < sectorCount_)
        return sectorSize_;
    const std::uint32_t rest = static_cast<std::uint32_t>(record_->entry.fileSize % sectorSize_);
    return rest != 0 ? rest : sectorSize_;
}

bool SectorReadHandler::EndsOnBoundary(std::uint32_t offset, std::uint32_t count) const {
    // The sum is made in 64 bits so that a range near the 32-bit limit does not wrap.
    const std::uint64_t end = std::uint64_t{offset} + count;
    return end == record_->entry.fileSize || end % sectorSize_ == 0;
}

bool SectorReadHandler::IsAligned(std::uint32_t offset, std::uint32_t count) const {
    return offset % sectorSize_ == 0 && EndsOnBoundary(offset, count);
}

// The first entry is where sector 0 begins, which reveals the length of the table before it. With
// 3 sectors, n + 1 entries take 16 bytes, so a first entry of 16 to 19 means there is no extra
// entry for a checksum table, while 20 means there is. A smaller value wraps to a huge number and
// does not count as legacy. The sector table must already be loaded.
bool SectorReadHandler::HasLegacyTable() const {
    return table_[0] - 4 * sectorCount_ - 4 <= 3;
}

// The end of the last sector is also the start of the checksum table, and entry n + 1 is its end.
// This and the two length methods below give 0 until checksums have been loaded.
std::uint32_t SectorReadHandler::ChecksumTablePosition() const {
    return checksums_ != nullptr ? table_[sectorCount_] : 0;
}

std::uint32_t SectorReadHandler::ChecksumTableStoredLength() const {
    return checksums_ != nullptr ? table_[sectorCount_ + 1] - table_[sectorCount_] : 0;
}

std::uint32_t SectorReadHandler::ChecksumTableExpectedLength() const {
    return checksums_ != nullptr ? 4 * sectorCount_ : 0;
}

void SectorReadHandler::PostEntryError(std::uint32_t code, const char* head) const {
    const FileBlockEntry& e = record_->entry;
    Post(static_cast<std::int32_t>(code), "%s entry: %lld %llu %llu %u %d", head,
         static_cast<long long>(e.position), static_cast<unsigned long long>(e.storedSize),
         static_cast<unsigned long long>(e.fileSize), e.flags, static_cast<int>(e.deltaFlag));
}

std::uint32_t SectorReadHandler::SectorsOf() const {
    const std::uint64_t size = record_->entry.fileSize;
    // Subtracting 1 first rounds up: 10000 bytes in 4096-byte sectors give 9999 / 4096 + 1 = 3,
    // and 8192 bytes give 2. A handler without an archive has sector size 0 unless the file is a
    // single unit, and the 0 returned then makes InitializeSectorTable fail.
    return size == 0 || sectorSize_ == 0 ? 0 : static_cast<std::uint32_t>((size - 1) / sectorSize_ + 1);
}

// --- tables -----------------------------------------------------------------------------

bool SectorReadHandler::InitializeTables(bool prefetch) {
    // With prefetch the tables are loaded only if their bytes are already local; otherwise the
    // call fails before reading them.
    if (prefetch && !TablesAreLocal())
        return false;
    if (!InitializeSectorTable())
        return false;
    // This test cannot be made earlier, because the place and length of the checksum table come
    // from the sector table just read.
    if (prefetch && !ChecksumTableIsLocal())
        return false;
    if (!InitializeChecksumTable())
        return false;
    // Switching the pointer comes last, so a failure in any step above leaves the loading path in
    // place and the next read tries again.
    record_->rawRead = RawReadData;
    return true;
}

namespace {

// The MD5 entries behind a file's stored data that cover `length` stored bytes
// at `at`, in positions relative to the archive; empty without MD5 blocks.
struct Md5Range {
    std::uint64_t position;
    std::uint64_t length;
};
Md5Range Md5EntriesOf(const DvxArchive* archive, std::uint64_t base, std::uint64_t storedSize,
                      std::uint64_t at, std::uint64_t length) {
    const std::uint32_t block = archive != nullptr ? archive->header.md5ChunkSize : 0;
    if (block == 0 || length == 0)
        return {0, 0};
    return {base + storedSize + at / block * 16, ((length - 1) / block + 1) * 16};
}

}  // namespace

bool SectorReadHandler::TablesAreLocal() {
    if (backing_ == nullptr)
        return false;
    // The table is taken as n + 2 entries: n + 1 sector bounds and the end of the checksum table.
    const std::uint64_t n = SectorsOf();
    const std::uint64_t start = backing_->startOffset + base_;
    if (!Corvanth::Dunvex::IsRangeLocal(backing_->fileHandle, start, (n + 2) * 4))
        return false;
    const Md5Range md5 = Md5EntriesOf(record_->archive, base_, record_->entry.storedSize, 0, (n + 2) * 4);
    return md5.length == 0 || Corvanth::Dunvex::IsRangeLocal(
                                  backing_->fileHandle, backing_->startOffset + md5.position, md5.length);
}

bool SectorReadHandler::ChecksumTableIsLocal() {
    if (HasLegacyTable())
        return true;
    const std::uint32_t at = table_[sectorCount_];
    const std::uint32_t length = table_[sectorCount_ + 1] - at;
    if (length == 0)
        return true;
    Corvanth::Dunvex::HSFILERecord holder{backing_};
    if (!Corvanth::Dunvex::IsLogicalLocalHelper(&holder, base_ + at, length))
        return false;
    const Md5Range md5 = Md5EntriesOf(record_->archive, base_, record_->entry.storedSize, at, length);
    return md5.length == 0 || Corvanth::Dunvex::IsRangeLocal(
                                  backing_->fileHandle, backing_->startOffset + md5.position, md5.length);
}

// Reads, deciphers and validates the sector table, in that order, since enciphered entries mean
// nothing to the validation. It does not mark the tables as loaded; InitializeTables does that
// once the checksums are in as well.
bool SectorReadHandler::InitializeSectorTable() {
    Corvanth::Lock::ScopedLock lock(&tableMutex_);
    if (TablesLoaded())
        return true;
    const std::uint64_t n = SectorsOf();
    if (n == 0)
        return false;
    sectorCount_ = static_cast<std::uint32_t>(n);
    // For 3 sectors this is 20 bytes. A legacy table has only 16, so its last word is read from
    // the sector data that follows; HasLegacyTable keeps that word from being used.
    const std::uint32_t bytes = static_cast<std::uint32_t>((n + 2) * 4);
    if (tableStorage_ == 1) {
        table_ = static_cast<std::uint32_t*>(std::calloc(n + 2, sizeof(std::uint32_t)));
        if (table_ == nullptr)
            return false;
        // Marks the buffer as owned before the read can fail, so a later attempt reuses it and the
        // destructor frees it.
        tableStorage_ = 0;
    }
    if (!PerformRead(table_, 0, bytes)) {
        const bool streamed = BackingIsStreamed();
        Post(kErrorRead, "%s - fail to read sector table of size:%u, streaming:%d", "InitializeSectorTable",
             bytes, streamed ? 1 : 0);
        // Here it is the streamed case that goes to the error handler. Whatever it leaves in
        // table_ is deciphered and validated below just like bytes that were read.
        if (!streamed || !record_->errorHandler->HandleInitSectorTableError(record_, table_, 0, bytes))
            return false;
    }
    if (record_->entry.flags & Corvanth::Dunvex::kBlockEncipheredMask)
        Corvanth::Dunvex::DecryptBlock(table_, bytes, key_ - 1);
    return ValidateSectorTable();
}

// Requires strictly rising entries, so the differences taken between sector bounds later are above
// 0 and do not wrap. Entry n + 1 is not covered, as a legacy table does not have it;
// InitializeChecksumTable tests it through the length it yields.
bool SectorReadHandler::ValidateSectorTable() {
    const std::uint64_t stored = record_->entry.storedSize;
    for (std::uint32_t i = 1; i <= sectorCount_; ++i) {
        if (table_[i] > table_[i - 1] && (stored > k32 || table_[i] <= stored))
            continue;
        char head[128];
        Corvanth::Util::StrPrintf(head, sizeof head, "%s - fail to validate %u %u %u", "ValidateSectorTable",
                                  i, table_[i], table_[i - 1]);
        PostEntryError(kErrorRead, head);
        return false;
    }
    return true;
}

// Loads one 32-bit checksum per sector. A legacy table or an empty checksum range counts as
// success: checksums_ stays null and the transform chosen in the constructor stays in use.
bool SectorReadHandler::InitializeChecksumTable() {
    if (HasLegacyTable())
        return true;
    const std::uint32_t n = sectorCount_;
    const std::uint32_t at = table_[n];
    const std::uint32_t length = table_[n + 1] - at;
    if (length == 0)
        return true;
    // The buffer holds 4 * n bytes, so a longer stored form would not fit. An end that lies before
    // the start also fails here, because the unsigned difference wraps to a large number.
    if (length > 4 * n) {
        Post(kErrorRead, "%s - fail to validate checksum %u %u", "InitializeChecksumTable", length, 4 * n);
        record_->errorHandler->HandleReadChecksumError(record_);
        return false;  // no handler here rebuilds a checksum table
    }
    auto* sums = static_cast<std::uint32_t*>(std::calloc(n, sizeof(std::uint32_t)));
    if (sums == nullptr)
        return false;
    if (!PerformRead(sums, at, length)) {
        std::free(sums);
        Post(kErrorRead, "%s - fail to read checksum %u %u", "InitializeChecksumTable", at, length);
        record_->errorHandler->HandleReadChecksumError(record_);
        return false;  // no handler here rebuilds a checksum table
    }
    // The stored bytes are decompressed within the buffer they were read into, and the result must
    // fill it exactly, or some sectors would be without an entry.
    std::uint32_t produced = 4 * n;
    if (!System_SComp::Decompress(sums, &produced, sums, length) || produced != 4 * n) {
        std::free(sums);
        Post(kErrorTransform, "%s - fail to decompress checksum %u", "InitializeChecksumTable", length);
        record_->errorHandler->HandleReadChecksumError(record_);
        return false;  // no handler here rebuilds a checksum table
    }
    // CheckThenDecode indexes checksums_, so the table is set before the transform is switched. It
    // replaces either earlier transform and therefore handles enciphered sectors itself.
    checksums_ = sums;
    transform_ = CheckThenDecode;
    return true;
}

// --- sector transforms ---------------------------------------------------------------------

bool SectorReadHandler::Decode(std::uint8_t* stored, std::uint8_t* destination, std::uint32_t storedLength,
                               std::uint32_t expectedLength) {
    // The decoders take the room in produced and leave the length they made there. A shorter
    // result is a failure too, because each sector has a fixed place in the output.
    std::uint32_t produced = expectedLength;
    // The dispatcher copes with overlapping ranges itself; the implode decoder
    // reads its matches from the output, so it gets its input from scratch.
    if (decoder_ == ImplodeOrCopy && storedLength != expectedLength &&
        Overlaps(stored, storedLength, destination, expectedLength)) {
        // Equal lengths do not need this copy, since ImplodeOrCopy then moves the bytes with
        // memmove.
        std::vector<std::uint8_t> scratch(stored, stored + storedLength);
        return decoder_(destination, &produced, scratch.data(), storedLength) && produced == expectedLength;
    }
    return decoder_(destination, &produced, stored, storedLength) && produced == expectedLength;
}

bool SectorReadHandler::DecodeOnly(SectorReadHandler* self, std::uint8_t* stored, std::uint8_t* destination,
                                   std::uint32_t storedLength, std::uint32_t expectedLength, std::uint32_t) {
    return self->Decode(stored, destination, storedLength, expectedLength);
}

bool SectorReadHandler::DecryptThenDecode(SectorReadHandler* self, std::uint8_t* stored,
                                          std::uint8_t* destination, std::uint32_t storedLength,
                                          std::uint32_t expectedLength, std::uint32_t index) {
    // Only whole 32-bit words are enciphered: of 10 stored bytes the first 8 are deciphered and
    // the last 2 are taken as they are. The work is done in place, so a stored sector must pass
    // through here only once per read.
    Corvanth::Dunvex::DecryptBlock(stored, storedLength & ~3u, self->key_ + index);
    return self->Decode(stored, destination, storedLength, expectedLength);
}

bool SectorReadHandler::CheckThenDecode(SectorReadHandler* self, std::uint8_t* stored,
                                        std::uint8_t* destination, std::uint32_t storedLength,
                                        std::uint32_t expectedLength, std::uint32_t index) {
    if (self->record_->entry.flags & Corvanth::Dunvex::kBlockEncipheredMask)
        Corvanth::Dunvex::DecryptBlock(stored, storedLength & ~3u, self->key_ + index);
    // The sum covers the deciphered but still compressed bytes, so it has to be taken between
    // deciphering and decoding. On a mismatch nothing is decoded into the destination.
    if (const std::uint32_t expected = self->checksums_[index]; expected != 0) {
        std::uint32_t sum = Corvanth::Util::Adler32(stored, storedLength, 0);
        if (sum == 0)
            sum = kZeroChecksum;
        if (sum != expected)
            return false;
    }
    return self->Decode(stored, destination, storedLength, expectedLength);
}

// --- reading --------------------------------------------------------------------------------

bool SectorReadHandler::ReadAndDecompressData(std::uint8_t* destination, std::uint32_t offset,
                                              std::uint32_t length) {
    // The offset must lie on a sector boundary, the range must end on one or at the end of the
    // file, and length must not be 0, or the subtraction below would wrap. Offset 4096 with length
    // 5904 in a 10000-byte file gives sectors 1 to 2.
    const std::uint32_t first = offset / sectorSize_;
    const std::uint32_t last = (offset + length - 1) / sectorSize_;
    // ProcessSectors takes its range from these two members, so reads on one handler must not
    // overlap in time.
    firstSector_ = first;
    lastSector_ = last;
    const std::uint32_t expected = (last - first) * sectorSize_ + SectorLength(last);
    const std::uint32_t stored = table_[last + 1] - table_[first];
    // Stored bytes go to the tail of the destination; more of them than the
    // room the sectors decode into is a crafted table, never a writer's.
    if (stored > expected) {
        char head[160];
        Corvanth::Util::StrPrintf(head, sizeof head, "%s - stored bytes exceed their room %u %u %u %u",
                                  "ReadAndDecompressData", offset, table_[first], stored, expected);
        PostEntryError(kErrorRead, head);
        return false;
    }
    // Reading to the tail lets the sectors decode forward within one buffer. With 5904 bytes of
    // room and 3000 stored, the stored bytes start at 2904. While no sector is stored longer than
    // it decodes, the output does not reach the stored bytes of later sectors.
    std::uint8_t* tail = destination + (expected - stored);
    if (!PerformRead(tail, table_[first], stored)) {
        char head[160];
        Corvanth::Util::StrPrintf(head, sizeof head, "%s - PerformRead error %u %u %u %u",
                                  "ReadAndDecompressData", offset, table_[first], stored, expected);
        PostEntryError(kErrorRead, head);
        return false;
    }
    return ProcessSectors(tail, destination);
}

bool SectorReadHandler::ProcessSectors(std::uint8_t* stored, std::uint8_t* destination) {
    for (std::uint32_t i = firstSector_; i <= lastSector_; ++i) {
        const std::uint32_t storedLength = table_[i + 1] - table_[i];
        const std::uint32_t expectedLength = SectorLength(i);
        if (!transform_(this, stored, destination, storedLength, expectedLength, i)) {
            char head[128];
            Corvanth::Util::StrPrintf(head, sizeof head, "%s - transform error %u, %u %u", "ProcessSectors",
                                      i, storedLength, expectedLength);
            PostEntryError(kErrorTransform, head);
            // If the handler accepts the error the loop goes on, and both pointers still advance
            // by the table's lengths, so the later sectors keep their places.
            if (!record_->errorHandler->HandleSectorError(i))
                return false;
        }
        stored += storedLength;
        destination += expectedLength;
    }
    return true;
}

// Keeps one decoded sector for reads that touch only part of it, so small consecutive reads do not
// decode the same sector again. The buffer is allocated on first use and has room for a full
// sector.
bool SectorReadHandler::LoadCachedSector(std::uint32_t index) {
    if (cache_ == nullptr) {
        auto* buffer = static_cast<std::uint8_t*>(std::calloc(sectorSize_, 1));
        if (buffer == nullptr)
            return false;
        cache_ = new CachedSector{-1, buffer};
    }
    if (cache_->index == static_cast<std::int32_t>(index))
        return true;
    // The old contents are about to be overwritten, so the index is cleared first; after a failed
    // read no later call can take the buffer for a valid sector.
    cache_->index = -1;
    if (!ReadAndDecompressData(cache_->buffer, index * sectorSize_, SectorLength(index)))
        return false;
    cache_->index = static_cast<std::int32_t>(index);
    return true;
}

// Splits an unaligned range into a partial head, whole sectors and a partial tail. With 4096-byte
// sectors and a 10000-byte file, offset 1000 and count 8000 give 3096 bytes from cached sector 0,
// 4096 decoded straight into the destination, and 808 from cached sector 2.
bool SectorReadHandler::ReadSectors(std::uint8_t* destination, std::uint32_t offset, std::uint32_t count) {
    if (IsAligned(offset, count))
        return ReadAndDecompressData(destination, offset, count);
    std::uint32_t left = count;
    if (const std::uint32_t within = offset % sectorSize_; within != 0) {
        const std::uint32_t sector = offset / sectorSize_;
        if (!LoadCachedSector(sector))
            return false;
        const std::uint32_t take = std::min(left, SectorLength(sector) - within);
        std::memcpy(destination, cache_->buffer + within, take);
        destination += take;
        offset += take;
        left -= take;
    }
    if (left >= sectorSize_) {
        // A range that runs to the end of the file includes the short last sector in the direct
        // read; otherwise it is rounded down to full sectors, since decoding writes whole sectors
        // into the destination.
        const std::uint32_t whole =
            offset + left == record_->entry.fileSize ? left : left / sectorSize_ * sectorSize_;
        if (!ReadAndDecompressData(destination, offset, whole))
            return false;
        destination += whole;
        offset += whole;
        left -= whole;
    }
    if (left > 0) {
        if (!LoadCachedSector(offset / sectorSize_))
            return false;
        // The head step has moved offset to a sector boundary by now, so the copy starts at the
        // beginning of the cached sector.
        std::memcpy(destination, cache_->buffer, left);
    }
    return true;
}

bool SectorReadHandler::ReadData(void* buffer, std::uint64_t offset, std::uint32_t* count) {
    const std::uint32_t o = static_cast<std::uint32_t>(offset);
    const std::uint32_t k = *count;
    // Zero bytes must be answered here, because the last-sector calculation subtracts 1 from the
    // end of the range.
    if (k == 0)
        return true;
    // Callers below the archive layer do not clamp; a range past the end has no sectors.
    const bool inside = offset < record_->entry.fileSize && k <= record_->entry.fileSize - offset;
    if (inside && ReadSectors(static_cast<std::uint8_t*>(buffer), o, k))
        return true;
    // Repair is tried only for files of an archive whose backing is not streamed. On success the
    // handler's result stands as the data of this read.
    if (record_->archive == nullptr || BackingIsStreamed())
        return false;
    if (record_->errorHandler->HandleNonStreamableFileError(record_, buffer, offset, k))
        return true;
    Post(kErrorRange, "%s - fail to repair non-streamed file offset %lld amount %d", "ReadData",
         static_cast<long long>(offset), static_cast<int>(k));
    return false;
}

// This is the first read of a sectored file. Once the tables are in, rawRead points at ReadData
// and later reads skip this step; if loading fails, the next read starts it over.
bool SectorReadHandler::InitializeAndRead(void* buffer, std::uint64_t offset, std::uint32_t* count) {
    if (InitializeTables(false) && ReadData(buffer, offset, count))
        return true;
    Post(kErrorRange, "%s - fail to repair offset %lld amount %d", "InitializeAndRead",
         static_cast<long long>(offset), static_cast<int>(*count));
    return false;
}

// Translates a range of the decoded file into the range of stored bytes behind it. A range past
// the end and one that covers the whole file are answered from the entry alone, so they need no
// tables.
bool SectorReadHandler::GetPhysicalAddressSpan(std::uint64_t* offset, std::uint32_t* count,
                                               std::uint8_t flag) {
    const FileBlockEntry& e = record_->entry;
    if (*offset >= e.fileSize) {
        *offset = e.storedSize;
        *count = 0;
        return true;
    }
    if (*offset == 0 && *count >= e.fileSize) {
        *count = static_cast<std::uint32_t>(e.storedSize);
        return true;
    }
    // A nonzero flag asks for the prefetch form, which fails instead of reading tables that are
    // not local.
    if (!TablesLoaded() && !InitializeTables(flag != 0)) {
        Post(kErrorRange, "%s - fail to initialize sector table for read offset %lld amount %d",
             "GetPhysicalAddressSpan", static_cast<long long>(*offset), static_cast<int>(*count));
        return false;
    }
    // One unit can only be decoded as a whole, so any part of it needs all of its stored bytes.
    if (e.flags & Corvanth::Dunvex::kBlockSingleUnit) {
        *offset = 0;
        *count = table_[1];
        return true;
    }
    const std::uint32_t first = static_cast<std::uint32_t>(*offset / sectorSize_);
    std::uint64_t last = (*offset + *count) / sectorSize_;
    // A range that ends with the file can give an index one too high: 12288 / 4096 is 3 in a file
    // with sectors 0 to 2.
    if (last >= sectorCount_)
        last = sectorCount_ - 1;
    // Local copies keep the caller's offset and count unchanged if the lookup in the backing
    // record fails.
    std::uint64_t spanOffset = table_[first];
    std::uint64_t spanLength = table_[last + 1] - table_[first];
    Corvanth::Dunvex::HSFILERecord holder{backing_};
    if (!Corvanth::Dunvex::SFileGetPhysicalAddressSpan(&holder, &spanOffset, &spanLength, flag))
        return false;
    *offset = spanOffset;
    *count = static_cast<std::uint32_t>(spanLength);
    return true;
}

}  // namespace System_Dunvex
