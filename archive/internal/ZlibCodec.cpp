#include <zlib.h>

#include "archive/Compression.h"
#include "archive/CompressionArena.h"
#include "archive/internal/Codecs.h"

namespace System_SComp::internal {
namespace {

constexpr int kMemoryLevel = 8;

voidpf ArenaZalloc(voidpf arena, uInt items, uInt size) {
    return ArenaAllocate(static_cast<CompressionArena*>(arena), items, size);
}

void ArenaZfree(voidpf arena, voidpf block) {
    ArenaFree(static_cast<CompressionArena*>(arena), block);
}

void UseArena(z_stream& stream) {
    CompressionArena* arena = GetThreadArena();
    ArenaReset(arena);
    stream.zalloc = ArenaZalloc;
    stream.zfree = ArenaZfree;
    stream.opaque = arena;
}

int LevelFor(std::uint8_t level) {
    if (level == kZlibLevelBest)
        return 9;
    if (level == kZlibLevelFast)
        return 1;
    return Z_DEFAULT_COMPRESSION;
}

}  // namespace

// Small blocks get small windows, and so little memory. (zlib turns 8 into 9
// when compressing; decoding always uses 15, so that is harmless.)
int ZlibWindowBits(std::uint32_t length) {
    int bits = 8;
    while (bits < 15 && length > (1u << bits))
        ++bits;
    return bits;
}

bool ZlibCompress(std::uint8_t* destination, std::uint32_t* length, const std::uint8_t* source,
                  std::uint32_t sourceLength, std::int32_t*, std::uint8_t level) {
    const std::uint32_t room = *length;
    z_stream stream{};
    UseArena(stream);
    if (deflateInit2(&stream, LevelFor(level), Z_DEFLATED, ZlibWindowBits(sourceLength), kMemoryLevel,
                     Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    stream.next_in = const_cast<Bytef*>(source);
    stream.avail_in = sourceLength;
    stream.next_out = destination;
    stream.avail_out = room;
    const int result = deflate(&stream, Z_FINISH);
    const uLong produced = stream.total_out;
    if (deflateEnd(&stream) != Z_OK || result != Z_STREAM_END)
        return false;
    *length = static_cast<std::uint32_t>(produced);
    return true;
}

bool ZlibDecompress(std::uint8_t* destination, std::uint32_t* length, const std::uint8_t* source,
                    std::uint32_t sourceLength) {
    z_stream stream{};
    UseArena(stream);
    stream.next_in = const_cast<Bytef*>(source);
    stream.avail_in = sourceLength;
    if (inflateInit(&stream) != Z_OK)
        return false;
    stream.next_out = destination;
    stream.avail_out = *length;
    const int result = inflate(&stream, Z_FINISH);
    const uLong produced = stream.total_out;
    if (inflateEnd(&stream) != Z_OK || result != Z_STREAM_END)
        return false;
    *length = static_cast<std::uint32_t>(produced);
    return true;
}

}  // namespace System_SComp::internal
