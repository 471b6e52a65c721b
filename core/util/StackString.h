// StackString and WideStackString: small text holders that keep short texts
// in 300 bytes of inline storage and longer ones in a heap block of exactly
// the size they need. WideStackString holds the UTF-16 form of a UTF-8 text.
//
// A holder owns its heap block and frees it; `text` points either into the
// holder itself or into that block, so holders are neither copied nor moved.
// Readers use `size` and `text` directly. One thread at a time per holder.
#pragma once

#include <cstdint>

namespace Corvanth::Util {

class StackString {
  public:
    static constexpr int kInlineBytes = 300;

    StackString() = default;
    ~StackString();
    StackString(const StackString&) = delete;
    StackString& operator=(const StackString&) = delete;

    // Stores a copy of `text` (null stores ""); `size` becomes its length + 1.
    void Assign(const char* text);

    int size = 1;  // bytes, terminator included
    char* text = inline_;

  private:
    char inline_[kInlineBytes] = {};
};

class WideStackString {
  public:
    static constexpr int kInlineBytes = 300;

    WideStackString() = default;
    ~WideStackString();
    WideStackString(const WideStackString&) = delete;
    WideStackString& operator=(const WideStackString&) = delete;

    // Stores the UTF-16 form of the UTF-8 `utf8` (null stores the empty
    // text); `size` becomes the number of units written, terminator included.
    // A sequence cut by the text's end ends the conversion there.
    void Assign(const char* utf8);

    int size = 1;  // 16-bit units, terminator included
    uint16_t* text = inline_;

  private:
    uint16_t inline_[kInlineBytes / 2] = {};
};

}  // namespace Corvanth::Util
