// LZMA blocks: byte 0 = 0, the coder's 5 property bytes, the expanded length
// (8 bytes, little-endian), then the stream without an end marker. The
// decoder stops at the room, so the stored length is not needed to decode.
#include <lzma/LzmaDec.h>
#include <lzma/LzmaEnc.h>

#include <algorithm>
#include <cstring>

#include "archive/CompressionArena.h"
#include "archive/internal/Codecs.h"

namespace System_SComp::internal {
namespace {

constexpr std::uint32_t kPropsOffset = 1;
constexpr std::uint32_t kLengthOffset = kPropsOffset + LZMA_PROPS_SIZE;
constexpr std::uint32_t kStreamOffset = kLengthOffset + 8;  // 14
constexpr std::uint32_t kMaxDictionary = 1u << 26;
constexpr int kAlgorithm = 2;  // anything but 0 is the SDK's normal (optimising) mode
constexpr int kFastBytes = 64;

// constinit makes the record ready before dynamic initialisers run, so a hook set by one of them
// is not wiped later.
constinit LzmaAllocHooks g_hooks;

// The hooks carry no context, so the arena is looked up on each call. A block must therefore be
// freed on the thread that allocated it.
void* ArenaHookAllocate(std::size_t size) {
    return ArenaAllocate(GetThreadArena(), 1, size);
}

void ArenaHookFree(void* block) {
    ArenaFree(GetThreadArena(), block);
}

void* ArenaHookMove(void* destination, const void* source, std::size_t size) {
    return std::memmove(destination, source, size);
}

// The SDK's allocator interface, served by the hook record.
void* HookAlloc(void*, size_t size) {
    // Loaded once into a local, so the null test and the call see the same function even if the
    // slot changes in between.
    auto allocate = g_hooks.allocate.load(std::memory_order_acquire);
    return allocate ? allocate(size) : nullptr;
}

void HookFree(void*, void* block) {
    if (auto free = g_hooks.free.load(std::memory_order_acquire))
        free(block);
}

ISzAlloc g_hookAlloc = {HookAlloc, HookFree};

// The decoder's probability table comes straight from the arena. The SDK
// passes the allocator record to its functions; the arena rides behind it.
struct ArenaAllocator {
    // Must stay the first member: the SDK hands back a pointer to it, which the callbacks cast to
    // the whole record. The two stream records below rely on the same layout.
    ISzAlloc vtable;
    CompressionArena* arena;
};

void* ArenaAlloc(void* p, size_t size) {
    return ArenaAllocate(static_cast<ArenaAllocator*>(p)->arena, 1, size);
}

void ArenaRelease(void* p, void* block) {
    ArenaFree(static_cast<ArenaAllocator*>(p)->arena, block);
}

struct InStream {
    ISeqInStream vtable;
    const std::uint8_t* data;
    std::size_t left;
};

// Hands out at most what is left. A returned size of 0 with SZ_OK is how the encoder learns that
// the input has ended.
SRes ReadInput(void* p, void* buffer, size_t* size) {
    auto* in = static_cast<InStream*>(p);
    const std::size_t n = std::min(*size, in->left);
    if (n)
        std::memcpy(buffer, in->data, n);
    in->data += n;
    in->left -= n;
    *size = n;
    return SZ_OK;
}

struct OutStream {
    ISeqOutStream vtable;
    std::uint8_t* data;
    std::size_t room;
    std::size_t pos;
    bool overflow;
};

// Takes a chunk whole or not at all. With room 100 and pos 90, a 16-byte chunk exceeds the 10
// left, so nothing is copied and the short count tells the encoder that writing failed. As pos
// never passes room, the subtraction cannot wrap.
size_t WriteOutput(void* p, const void* buffer, size_t size) {
    auto* out = static_cast<OutStream*>(p);
    if (size > out->room - out->pos) {
        out->overflow = true;
        return 0;
    }
    std::memcpy(out->data + out->pos, buffer, size);
    out->pos += size;
    return size;
}

template <typename T>
void InstallIfEmpty(std::atomic<T>& slot, T function) {
    T expected = nullptr;
    // Swaps only when the slot is still null, so a hook set earlier, or by a racing thread, wins.
    slot.compare_exchange_strong(expected, function, std::memory_order_acq_rel);
}

}  // namespace

LzmaAllocHooks& GetLzmaAllocHooks() {
    return g_hooks;
}

void InstallArenaLzmaHooks() {
    InstallIfEmpty(g_hooks.allocate, &ArenaHookAllocate);
    InstallIfEmpty(g_hooks.free, &ArenaHookFree);
    InstallIfEmpty(g_hooks.move, &ArenaHookMove);
}

// Length 4095 gives 4096, while 4096 gives 8192 because the test includes equality. The cap also
// ends the loop for huge lengths, where shifting on would reach 0 and never finish.
std::uint32_t LzmaDictionarySize(std::uint32_t length) {
    std::uint32_t size = 1;
    while (size <= length && size < kMaxDictionary)
        size <<= 1;
    return size;
}

bool LzmaCompress(std::uint8_t* destination, std::uint32_t* length, const std::uint8_t* source,
                  std::uint32_t sourceLength, std::int32_t*, std::uint8_t) {
    const std::uint32_t room = *length;
    *length = sourceLength;  // no gain, unless the encoding below succeeds
    // At least one stream byte must fit behind the 14-byte header; this also keeps the room
    // subtraction below from wrapping.
    if (room <= kStreamOffset)
        return false;
    InstallArenaLzmaHooks();
    // The reset comes before LzmaEnc_Create, since the default hooks take the encoder's memory
    // from this same arena.
    ArenaReset(GetThreadArena());

    CLzmaEncProps props;
    LzmaEncProps_Init(&props);
    props.dictSize = LzmaDictionarySize(sourceLength);
    props.algo = kAlgorithm;
    props.fb = kFastBytes;
    props.writeEndMark = 0;
    // One thread keeps the encoder's allocations on the caller's thread, whose arena the hooks
    // look up.
    props.numThreads = 1;

    CLzmaEncHandle encoder = LzmaEnc_Create(&g_hookAlloc);
    if (!encoder)
        return false;
    SizeT propsSize = LZMA_PROPS_SIZE;
    SRes result = LzmaEnc_SetProps(encoder, &props);
    // Each step runs only if the one before succeeded, but control still reaches LzmaEnc_Destroy,
    // so a created encoder is released on failure too.
    if (result == SZ_OK)
        result = LzmaEnc_WriteProperties(encoder, destination + kPropsOffset, &propsSize);
    InStream in = {{ReadInput}, source, sourceLength};
    OutStream out = {{WriteOutput}, destination + kStreamOffset, room - kStreamOffset, 0, false};
    if (result == SZ_OK)
        result = LzmaEnc_Encode(encoder, &out.vtable, &in.vtable, nullptr, &g_hookAlloc, &g_hookAlloc);
    LzmaEnc_Destroy(encoder, &g_hookAlloc, &g_hookAlloc);
    if (result != SZ_OK || out.overflow)
        return false;

    destination[0] = 0;
    const std::uint64_t expanded = sourceLength;
    // Lowest byte first: 70000 is 0x11170 and is stored as 70 11 01 followed by five zero bytes.
    for (int i = 0; i < 8; ++i)
        destination[kLengthOffset + i] = static_cast<std::uint8_t>(expanded >> (8 * i));
    *length = static_cast<std::uint32_t>(kStreamOffset + out.pos);
    return true;
}

bool LzmaDecompress(std::uint8_t* destination, std::uint32_t* length, const std::uint8_t* source,
                    std::uint32_t sourceLength) {
    // Needs the 14 header bytes and at least one stream byte, which also keeps streamLength from
    // wrapping.
    if (sourceLength < kStreamOffset + 1 || source[0] != 0)
        return false;
    CompressionArena* arena = GetThreadArena();
    ArenaReset(arena);
    // Goes to the arena directly, so replacing the global hooks does not affect decoding. The
    // record lives on the stack, which is enough because LzmaDecode frees its table before
    // returning.
    ArenaAllocator allocator = {{ArenaAlloc, ArenaRelease}, arena};
    SizeT produced = *length;
    SizeT streamLength = sourceLength - kStreamOffset;
    ELzmaStatus status;
    // LZMA_FINISH_ANY accepts output that stops at the room before the stream ends. A room larger
    // than the expanded data fails instead, because without an end marker the decoder asks for
    // more input.
    if (LzmaDecode(destination, &produced, source + kStreamOffset, &streamLength, source + kPropsOffset,
                   LZMA_PROPS_SIZE, LZMA_FINISH_ANY, &status, &allocator.vtable) != SZ_OK)
        return false;
    *length = static_cast<std::uint32_t>(produced);
    return true;
}

}  // namespace System_SComp::internal
