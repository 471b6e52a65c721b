// The reader of one compiled-in error-message table: a fixed set of message
// ids with one block of UTF-8 texts per locale, found through a directory of
// 4-byte locale tags. The table's bytes (little-endian 32-bit words):
//
//   0        the component name, three letters and a NUL ("BTS")
//   4        L, the number of locales
//   8        N, the number of message ids
//   12       the N ids, ascending
//   12+4N    L directory entries: 4 tag bytes, then the offset of the
//            locale's block from the table's start (two tags may share one)
//   12+4N+8L the blocks: N offsets from the block's own start, one per id in
//            the order of the id list, followed by NUL-terminated texts
//
// The table does not own the bytes, which are the program's own data and
// outlive it. Init and destruction happen while no other thread uses the
// table; afterwards any thread may read, and SetLocale may run beside the
// readers: it swaps the one current-block pointer atomically.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>

class LocalizedStringTable {
  public:
    // Reads the id list and the directory of `blob`; the current block is the
    // "enUS" one, or none when the table lacks it.
    void Init(const unsigned char* blob);

    // The block of the first directory entry whose 4 tag bytes equal the
    // first 4 bytes of `tag` (so "enUSx" finds "enUS"); null when none does
    // or `tag` is null.
    const unsigned char* FindLocale(const char* tag) const;
    // Switches to the tag's block; false, keeping the current one, when the
    // table has no such locale.
    bool SetLocale(const char* tag);
    // The text of `id` in the tag's block, or in the current one when `tag` is
    // null; null when there is no such block or the table has no such id.
    const char* GetString(uint32_t id, const char* tag) const;
    const unsigned char* GetData() const { return blob_; }

  private:
    std::map<uint32_t, int> idIndex_;  // id -> position in the id list
    const unsigned char* blob_ = nullptr;
    std::atomic<const unsigned char*> current_{nullptr};
    const unsigned char* directory_ = nullptr;
};
