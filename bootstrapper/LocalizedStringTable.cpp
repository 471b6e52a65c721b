/*
 * Turns a message id into text in two hops: a map built by Init gives the id's position, and that
 * position picks an offset inside a locale's block, which is found by scanning the directory. Init
 * comes first, since the lookups use the map and pointers it fills. SetLocale only moves the
 * current-block pointer, so texts handed out earlier stay valid.
 */
#include "bootstrapper/LocalizedStringTable.h"

namespace {

constexpr uint32_t kLocaleCountAt = 4;
constexpr uint32_t kIdCountAt = 8;
constexpr uint32_t kIdsAt = 12;
constexpr uint32_t kTagBytes = 4;
constexpr uint32_t kDirectoryEntryBytes = 8;

// The tables' words are little-endian whatever the host, and need not be aligned.
uint32_t Word(const unsigned char* at) {
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
           static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

}  // namespace

void LocalizedStringTable::Init(const unsigned char* blob) {
    blob_ = blob;
    const uint32_t ids = Word(blob + kIdCountAt);
    idIndex_.clear();
    for (uint32_t i = 0; i < ids; ++i)
        idIndex_[Word(blob + kIdsAt + 4 * i)] = static_cast<int>(i);
    // The directory begins right after the ids: with 3 of them, at byte 12 + 4 * 3 = 24.
    directory_ = blob + kIdsAt + 4 * ids;
    current_.store(FindLocale("enUS"));
}

const unsigned char* LocalizedStringTable::FindLocale(const char* tag) const {
    if (tag == nullptr || blob_ == nullptr)
        return nullptr;
    const uint32_t locales = Word(blob_ + kLocaleCountAt);
    for (uint32_t i = 0; i < locales; ++i) {
        const unsigned char* entry = directory_ + kDirectoryEntryBytes * i;
        uint32_t same = 0;
        // Stops at the first difference, so a shorter tag is never read past its NUL.
        while (same < kTagBytes && static_cast<unsigned char>(tag[same]) == entry[same])
            ++same;
        // This offset counts from the table's start, while the text offsets count from the block.
        if (same == kTagBytes)
            return blob_ + Word(entry + kTagBytes);
    }
    return nullptr;
}

bool LocalizedStringTable::SetLocale(const char* tag) {
    const unsigned char* block = FindLocale(tag);
    if (block == nullptr)
        return false;
    current_.store(block);
    return true;
}

const char* LocalizedStringTable::GetString(uint32_t id, const char* tag) const {
    const unsigned char* block = tag != nullptr ? FindLocale(tag) : current_.load();
    if (block == nullptr)
        return nullptr;
    auto found = idIndex_.find(id);
    if (found == idIndex_.end())
        return nullptr;
    // For position 2 the word at block + 8 is the text's offset.
    return reinterpret_cast<const char*>(block + Word(block + 4 * static_cast<uint32_t>(found->second)));
}
