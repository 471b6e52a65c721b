/*
 * Implements a text value that either borrows a pointer or shares a counted heap block, with the
 * count in front of the characters. Copying and assigning add a reference and destruction drops
 * one, so the block is freed with its last holder. Values without a block skip all counting.
 */
#include "core/thread/CountedText.h"

#include <cstring>

#include "core/util/Memory.h"

namespace Corvanth::Memory {

namespace {

constexpr size_t kCountBytes = sizeof(int32_t);
// For a three-character text the block is 3 + 8 = 11 bytes: 4 for the count, 3 characters, the
// terminator and 3 spare.
constexpr size_t kSlack = 8;  // the count, the terminator and a little more

int32_t* Count(void* block) {
    return static_cast<int32_t*>(block);
}

char* CharactersOf(void* block) {
    return static_cast<char*>(block) + kCountBytes;
}

}  // namespace

CountedText::CountedText() : text_(""), block_(nullptr) {}

CountedText::CountedText(const char* text) : text_(text), block_(nullptr) {}

CountedText CountedText::WithBlockFor(const char* sizedFor) {
    size_t length = sizedFor ? std::strlen(sizedFor) : 0;
    void* block = Alloc(length + kSlack);
    if (block == nullptr) {
        return CountedText();
    }
    *Count(block) = 1;
    CharactersOf(block)[0] = '\0';
    return Adopt(block);
}

CountedText CountedText::Adopt(void* block) {
    CountedText value;
    if (block != nullptr) {
        value.block_ = block;
        value.text_ = CharactersOf(block);
    }
    return value;
}

CountedText::CountedText(const CountedText& other) : text_(other.text_), block_(other.block_) {
    AddRef();
}

CountedText& CountedText::operator=(const CountedText& other) {
    if (this != &other) {
        void* old = block_;
        text_ = other.text_;
        block_ = other.block_;
        // The new block gains its reference before the old one loses its own, so the count cannot
        // touch 0 when both are the same block.
        AddRef();
        if (old != nullptr && --*Count(old) == 0) {
            Free(old);
        }
    }
    return *this;
}

CountedText::~CountedText() {
    Release();
}

char* CountedText::Characters() const {
    return block_ ? CharactersOf(block_) : nullptr;
}

int CountedText::Length() const {
    return text_ ? static_cast<int>(std::strlen(text_)) : 0;
}

void CountedText::AddRef() {
    if (block_ != nullptr) {
        ++*Count(block_);
    }
}

void CountedText::Release() {
    if (block_ != nullptr) {
        if (--*Count(block_) == 0) {
            Free(block_);
        }
        // Forgetting the block makes a later Release, including the destructor's, do nothing.
        block_ = nullptr;
        text_ = "";
    }
}

}  // namespace Corvanth::Memory
