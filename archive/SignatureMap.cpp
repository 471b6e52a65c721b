/*
 * Keeps 16-byte values in a linear-probing table under a hash of the name; the name itself is not
 * stored, so names with equal keys share one value. Insert, Find and Remove turn the name into a
 * key with KeyOf, let Probe choose the slot, and compare that slot's key to tell a hit from a free
 * slot. Rehash moves the entries when the load crosses a bound, so a slot number must not be kept
 * across an Insert or Remove.
 */
#include "archive/SignatureMap.h"

#include <cstdlib>
#include <cstring>

#include "core/util/Hash.h"

namespace Corvanth::Dunvex {
namespace {

constexpr std::size_t kMaxKeyChars = 247;

}  // namespace

std::uint64_t SignatureMap::KeyOf(const char* name) {
    char lower[kMaxKeyChars];
    std::size_t n = 0;
    for (; name != nullptr && name[n] != '\0' && n < kMaxKeyChars; ++n) {
        const char c = name[n];
        lower[n] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    std::uint32_t primary = 2;
    std::uint32_t secondary = 1;
    Util::HashLittle2(lower, n, &primary, &secondary);
    // Setting low bits keeps the key nonzero, since 0 marks an empty slot. With capacity 8 the
    // mask takes bits 111, so a probe begins at slot 7 and wraps to 0.
    return std::uint64_t{secondary} << 32 | (primary | 0x3F);
}

std::int64_t SignatureMap::Probe(std::uint64_t key) const {
    if (capacity_ == 0)
        return -1;
    const std::uint32_t mask = capacity_ - 1;
    std::uint32_t i = static_cast<std::uint32_t>(key) & mask;
    // The map is never full (it grows at three quarters), so an empty slot ends every probe.
    while (slots_[i].key != key && slots_[i].key != 0)
        i = (i + 1) & mask;
    return i;
}

bool SignatureMap::Rehash(std::uint32_t capacity) {
    auto* fresh = static_cast<Entry*>(std::calloc(capacity, sizeof(Entry)));
    if (fresh == nullptr)
        return false;
    Entry* old = slots_;
    const std::uint32_t oldCapacity = capacity_;
    // Probe reads slots_ and capacity_, so both must describe the new block before an old entry is
    // placed.
    slots_ = fresh;
    capacity_ = capacity;
    for (std::uint32_t i = 0; i < oldCapacity; ++i) {
        if (old[i].key != 0)
            slots_[Probe(old[i].key)] = old[i];
    }
    std::free(old);
    return true;
}

bool SignatureMap::Insert(const char* name, const std::uint8_t value[16]) {
    // Capacity 0 gives 0 >= 0, so the first insert allocates 8 slots. With 8 slots the map grows
    // at 6 entries, even when the name is already stored.
    if (count_ >= capacity_ * 3 / 4) {
        const std::uint32_t grown = 2 * capacity_ < 7 ? 8 : 2 * capacity_;
        if (!Rehash(grown))
            return false;
    }
    const std::uint64_t key = KeyOf(name);
    Entry& slot = slots_[Probe(key)];
    if (slot.key == 0) {
        slot.key = key;
        ++count_;
    }
    std::memcpy(slot.value, value, 16);
    return true;
}

bool SignatureMap::Find(const char* name, std::uint8_t value[16]) const {
    const std::uint64_t key = KeyOf(name);
    const std::int64_t at = Probe(key);
    if (at < 0 || slots_[at].key != key)
        return false;
    std::memcpy(value, slots_[at].value, 16);
    return true;
}

bool SignatureMap::Remove(const char* name) {
    const std::uint64_t key = KeyOf(name);
    const std::int64_t found = Probe(key);
    if (found < 0 || slots_[found].key != key)
        return false;
    std::uint32_t hole = static_cast<std::uint32_t>(found);
    slots_[hole].key = 0;
    --count_;
    // With 16 slots the bound is 6: at 5 entries the map drops to 8 slots, where one more insert
    // still fits without growing.
    if (capacity_ >= 9 && count_ < capacity_ * 3 / 8) {
        const std::uint32_t shrunk = capacity_ / 2 < 8 ? 8 : capacity_ / 2;
        // A failed shrink keeps the larger block, which still needs its cluster re-placed.
        if (Rehash(shrunk))
            return true;
    }
    // Re-place the rest of the cluster, so no probe stops early at the new hole.
    const std::uint32_t mask = capacity_ - 1;
    for (std::uint32_t i = (hole + 1) & mask; slots_[i].key != 0; i = (i + 1) & mask) {
        const Entry moving = slots_[i];
        // Cleared before probing, so the entry can move to an earlier hole or return to this slot.
        slots_[i].key = 0;
        slots_[Probe(moving.key)] = moving;
    }
    return true;
}

void SignatureMap::Clear() {
    std::free(slots_);
    slots_ = nullptr;
    count_ = 0;
    capacity_ = 0;
}

}  // namespace Corvanth::Dunvex
