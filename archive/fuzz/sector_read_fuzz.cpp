// The sector reader over any stored bytes: a file's sector table, sectors
// and checksum table, its block flags and its sizes all come from the input.
// The bytes sit in a memory file that backs an archive record; the file is
// opened on the archive stack and read whole, in pieces and through span
// queries. Nothing may read or write outside the buffers, whatever the bytes.
//
// Input: one byte of flags (enciphered, position-adjusted key, implode instead
// of the dispatcher, single unit, no checksum flag), one byte of sector shift,
// the 32-bit file size and stored size (little-endian), then the stored bytes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "archive/Archive.h"
#include "archive/NameHash.h"
#include "archive/tests/support/BlockFiles.h"

namespace {

using namespace Corvanth::Dunvex;

constexpr std::uint32_t kMaxFileSize = 1 << 20;  // keeps the cached sector and the reads small
constexpr std::uint64_t kPosition = 32;

std::uint32_t Load32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 10)
        return 0;
    const std::uint8_t choice = data[0];
    zn::archive_test::MemoryArchive archive(512u << (data[1] & 3), "fuzz.dvx");
    if (!archive.ok())
        return 0;
    FileBlockEntry entry{};
    entry.position = kPosition;
    entry.fileSize = Load32(data + 2) % kMaxFileSize + 1;
    entry.storedSize = Load32(data + 6);
    entry.flags = kBlockExists | ((choice & 4) ? 0x100u : kBlockCompressed);
    if (choice & 1)
        entry.flags |= 0x00010000;
    if (choice & 2)
        entry.flags |= kBlockFlagKeyAdjusted;
    if (choice & 8)
        entry.flags |= kBlockSingleUnit;
    if (!(choice & 16))
        entry.flags |= kBlockSectorChecksums;
    archive.bytes().assign(kPosition, 0);
    archive.bytes().insert(archive.bytes().end(), data + 10, data + size);

    HSFILE file = archive.Open(entry, "fuzz\\sector.bin");
    if (file == nullptr)
        return 0;
    const auto fileSize = static_cast<std::uint32_t>(entry.fileSize);
    std::vector<std::uint8_t> whole(fileSize);
    zn::archive_test::ReadAt(file, whole.data(), 0, fileSize);
    std::uint32_t state = static_cast<std::uint32_t>(size) * 2654435761u;
    for (int i = 0; i < 8; ++i) {
        state = state * 1103515245u + 12345u;
        const std::uint32_t offset = (state >> 8) % fileSize;
        state = state * 1103515245u + 12345u;
        const std::uint32_t length = 1 + (state >> 8) % (fileSize - offset);
        std::vector<std::uint8_t> piece(length);
        zn::archive_test::ReadAt(file, piece.data(), offset, length);
        std::uint64_t spanOffset = offset;
        std::uint64_t spanLength = length;
        SFileGetPhysicalAddressSpan(file, &spanOffset, &spanLength, static_cast<std::uint8_t>(i & 1));
    }
    CloseHSFile(file);
    return 0;
}
