// MD5 block validation of files stored in archives that keep a table of one
// MD5 digest per block of stored data right behind each file's data. A second
// record, the MD5 record, sits between a file's IO handler and the archive's
// backing record: every raw read of the file passes its layer, which reads the
// whole blocks the request touches, checks each against the table and asks
// the MD5 record's error handler to repair a block that does not match. Writes
// keep the table up to date, and Close writes it behind the data.
//
// Ownership: the file's IO handler holds the only reference on the MD5 record;
// its last release closes it, which frees the state, the MD5 record's own IO
// handler and its error handler. One state per MD5 record, without a lock: a
// file read from several threads needs the mutex layer on its main record.
#pragma once

#include <cstdint>
#include <vector>

#include "archive/IOStack.h"

namespace Corvanth::Dunvex {

// The state of the MD5-block layer, in the MD5 record.
struct Md5BlockState {
    std::vector<std::uint8_t> table;  // 16 bytes a block; empty = not loaded
    std::vector<std::uint8_t> scratch;
    std::uint32_t blockSize = 0;
    std::uint64_t dataSize = 0;
    std::uint32_t blockCount = 0;
    std::uint64_t base = 0;  // the file's data position in the archive
    bool headPartial = false;
    bool tailPartial = false;
    bool lastBlock = false;
    ArchiveFileRecord* served = nullptr;
    bool writable = false;
    std::uint64_t writtenEnd = 0;
};

// Files of this layer stay below 2 GiB: the block arithmetic is signed 32-bit.
inline constexpr std::uint64_t kMd5BlockDataLimit = 0x80000000ull;

const System_Dunvex::IOLayer* Md5BlockLayerTemplate();

// Makes an MD5 record (one reference, for the caller) for the file whose
// block entry `file` holds, reading its raw bytes from `underlying` at `base`,
// with a repair-on-demand error handler when `repair` is set. Null when the
// layer refuses the open (no block size, data of 2 GiB or more).
ArchiveFileRecord* CreateMD5Record(const ArchiveFileRecord* file, ArchiveFileRecord* underlying,
                                   std::uint64_t base, std::uint32_t blockSize, std::uint32_t openFlags,
                                   bool repair);

// Puts an MD5 record between the file's IO handler and the archive's backing
// record. When the file had no IO handler, a plain one is made and, with
// `createdFor` given, the file is reported there (the caller then deletes that
// handler if a later step of its own fails).
bool AttachMD5Record(ArchiveFileRecord* file, std::uint32_t blockSize, std::uint32_t openFlags,
                     ArchiveFileRecord** createdFor);

// Checks one block (its first `length` bytes) against its table entry,
// asking the error handler up to three times; `repaired` tells whether a
// repair made it match.
bool ValidateBlock(Md5BlockState* state, std::uint8_t* bytes, std::uint32_t index, std::uint32_t length,
                   bool* repaired);

// Small operations on a state.
bool SetMd5DataSize(Md5BlockState* state, std::uint64_t size);
bool SetMd5BlockSize(Md5BlockState* state, std::uint32_t size);
bool ValidateLastBlock(Md5BlockState* state, std::uint8_t* bytes);
void HashBuffer(const void* bytes, std::uint32_t length, std::uint8_t digest[16]);
std::uint64_t AlignDownToBlock(const Md5BlockState* state, std::uint64_t offset);

// The state of an MD5 record, or null.
Md5BlockState* Md5StateOf(const ArchiveFileRecord* md5Record);

}  // namespace Corvanth::Dunvex
