// CountedText: a text that either points at characters it does not own (a
// literal or the caller's text) or shares a counted block with other values.
//
// A block holds a signed 32-bit count followed by the characters and is freed
// when its last value lets go. The count is changed without atomics: a counted
// text and every copy of it belong to one thread.
#pragma once

#include <cstdint>

namespace Corvanth::Memory {

class CountedText {
  public:
    // The empty text, no block.
    CountedText();
    // Points at `text` without owning it; the caller keeps it alive.
    explicit CountedText(const char* text);
    // A new block with room for a text as long as `sizedFor` (count 1). Its
    // characters start as the empty text: `sizedFor` is not copied, the caller
    // fills `Characters()`. On allocation failure the value is the empty text.
    static CountedText WithBlockFor(const char* sizedFor);
    // Takes over a block made by another counted text (see `Block`), leaving
    // its count as it is.
    static CountedText Adopt(void* block);

    CountedText(const CountedText& other);
    CountedText& operator=(const CountedText& other);
    ~CountedText();

    const char* Text() const { return text_; }
    // The writable characters of the block; null without a block.
    char* Characters() const;
    // 0 for a null text.
    int Length() const;
    // The block, or null.
    void* Block() const { return block_; }

    // Adds a reference to the block, if any: the one a value that will
    // `Adopt` the block takes over.
    void AddRef();
    // Drops a reference; the block is freed when the count drops from 1, and
    // the value then becomes the empty text.
    void Release();

  private:
    const char* text_;
    void* block_;
};

}  // namespace Corvanth::Memory
