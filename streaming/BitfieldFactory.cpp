#include "streaming/BitfieldFactory.h"

#include <new>

#include "core/util/Memory.h"

namespace {

void ReleaseBits(void* owner) {
    Corvanth::Memory::Free(owner);
}

}  // namespace

Corvanth::Storage::ChunkBitfield* LocalBitfieldFactory::Share(const char*, uint64_t,
                                                              Corvanth::Storage::ChunkBitfield* local) {
    return local;
}

Corvanth::Storage::ChunkBitfield* LocalBitfieldFactory::Create(uint64_t bitCount) {
    uint32_t bits = static_cast<uint32_t>(bitCount);
    uint32_t bytes = static_cast<uint32_t>((static_cast<uint64_t>(bits) + 7) / 8);
    auto* record = new Corvanth::Storage::ChunkBitfield{};
    record->bits =
        static_cast<uint8_t*>(Corvanth::Memory::Alloc(bytes ? bytes : 1, Corvanth::Memory::kAllocZeroFill));
    record->bitCount = bits;
    record->byteCount = bytes;
    record->owner = record->bits;
    record->release = ReleaseBits;
    return record;
}

void LocalBitfieldFactory::Free(Corvanth::Storage::ChunkBitfield* bitfield) {
    if (!bitfield)
        return;
    if (bitfield->release)
        bitfield->release(bitfield->owner);
    delete bitfield;
}

namespace Corvanth::Storage {
namespace {

// Raw storage: the static factory outlives every static destructor.
alignas(
    LocalBitfieldFactory) constinit unsigned char g_localFactoryStorage[sizeof(LocalBitfieldFactory)] = {};
constinit IBitfieldFactory* g_factory = nullptr;
constinit LocalBitfieldFactory* g_localFactory = nullptr;

}  // namespace

void InitLocalBitfieldFactory() {
    if (!g_localFactory)
        g_localFactory = new (g_localFactoryStorage) LocalBitfieldFactory();
    if (!g_factory)
        g_factory = g_localFactory;
}

IBitfieldFactory* GetBitfieldFactory() {
    return g_factory;
}

}  // namespace Corvanth::Storage
