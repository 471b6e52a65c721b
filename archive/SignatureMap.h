// SignatureMap: file name -> 16-byte signature, kept in each archive record.
//
// An open-addressing table keyed by a 64-bit hash of the lower-cased name (at
// most 247 characters count); a key is never 0, so a zero key marks an empty
// slot. The capacity is 0 or a power of two of at least 8: it doubles when the
// map is three quarters full and halves when it falls below three eighths.
// The owner serialises access (the archive mutex); the map allocates with
// malloc and frees everything in Clear and its destructor.
#pragma once

#include <cstdint>

namespace Corvanth::Dunvex {

class SignatureMap {
  public:
    struct Entry {
        std::uint64_t key;  // 0 = empty
        std::uint8_t value[16];
    };

    SignatureMap() = default;
    ~SignatureMap() { Clear(); }
    SignatureMap(const SignatureMap&) = delete;
    SignatureMap& operator=(const SignatureMap&) = delete;

    static std::uint64_t KeyOf(const char* name);

    // Stores the value, overwriting that of a name already there. False only
    // when the slots cannot be allocated.
    bool Insert(const char* name, const std::uint8_t value[16]);
    bool Find(const char* name, std::uint8_t value[16]) const;
    bool Remove(const char* name);
    void Clear();

    std::uint32_t count() const { return count_; }
    std::uint32_t capacity() const { return capacity_; }
    // Slot i's key (0 when empty), for checking placement.
    std::uint64_t KeyAt(std::uint32_t i) const { return slots_[i].key; }

  private:
    // The slot holding `key`, or the empty slot where it would go; -1 with no slots.
    std::int64_t Probe(std::uint64_t key) const;
    bool Rehash(std::uint32_t capacity);

    Entry* slots_ = nullptr;
    std::uint32_t count_ = 0;
    std::uint32_t capacity_ = 0;
};

}  // namespace Corvanth::Dunvex
