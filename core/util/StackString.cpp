#include "core/util/StackString.h"

#include <cstring>

#include "core/util/Memory.h"
#include "core/util/StringUtil.h"
#include "core/util/Utf.h"

namespace Corvanth::Util {

StackString::~StackString() {
    if (text != inline_)
        Memory::Free(text);
}

void StackString::Assign(const char* source) {
    const int needed = StrLen(source) + 1;
    // The old block goes only after the copy: `source` may point into it.
    char* old = text != inline_ ? text : nullptr;
    char* target = inline_;
    if (needed > kInlineBytes)
        target = static_cast<char*>(Memory::Alloc(static_cast<size_t>(needed)));
    if (target == nullptr) {
        inline_[0] = '\0';
        text = inline_;
        size = 1;
    } else {
        if (needed > 1)
            std::memmove(target, source, static_cast<size_t>(needed));
        else
            target[0] = '\0';
        text = target;
        size = needed;
    }
    Memory::Free(old);
}

WideStackString::~WideStackString() {
    if (text != inline_)
        Memory::Free(text);
}

void WideStackString::Assign(const char* utf8) {
    // A UTF-16 form has at most as many units as the UTF-8 form has bytes, so
    // length + 1 units always hold it. The inline storage counts in bytes.
    const int length = StrLen(utf8);
    const int capacityUnits = length + 1;
    if (text != inline_)
        Memory::Free(text);
    text = inline_;
    if (capacityUnits * 2 > kInlineBytes) {
        auto* block = static_cast<uint16_t*>(Memory::Alloc(static_cast<size_t>(length) * 2 + 2));
        if (block == nullptr) {
            size = 1;
            inline_[0] = 0;
            return;
        }
        text = block;
    }
    int written = 0;
    int result = Utf8ToUtf16(text, capacityUnits, utf8 ? utf8 : "", -1, &written, nullptr);
    if (result != 0) {
        // A cut sequence: keep what was converted, terminated.
        text[written] = 0;
        ++written;
    }
    size = written;
}

}  // namespace Corvanth::Util
