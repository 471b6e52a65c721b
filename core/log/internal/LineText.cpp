#include "core/log/internal/LineText.h"

#include <charconv>
#include <cstring>

#include "core/log/Log.h"

namespace zntv::log::internal {

void AppendTextForm(std::string& out, const Entry& entry) {
    static constexpr char kLetters[] = "NDIWEF";
    // A level outside the table has no letter; '?' keeps the line readable
    // instead of reading past the table.
    const char letter = entry.level >= 0 && entry.level <= kLevelFatal ? kLetters[entry.level] : '?';
    char lineDigits[16];
    size_t lineLength = 0;
    if (!entry.file.empty())
        lineLength = static_cast<size_t>(
            std::to_chars(lineDigits, lineDigits + sizeof lineDigits, entry.line).ptr - lineDigits);
    // Sized once and filled in place: this runs for every statement.
    const size_t size = 2 + entry.time.size() + 2 + entry.source.size() + 3 + entry.thread.size() + 2 +
                        entry.message.size() +
                        (entry.file.empty() ? 0 : 2 + entry.file.size() + 1 + lineLength + 1);
    const size_t start = out.size();
    out.resize(start + size);
    char* at = out.data() + start;
    auto put = [&at](const char* text, size_t length) {
        std::memcpy(at, text, length);
        at += length;
    };
    *at++ = letter;
    *at++ = ' ';
    put(entry.time.data(), entry.time.size());
    put(" [", 2);
    put(entry.source.data(), entry.source.size());
    put("] {", 3);
    put(entry.thread.data(), entry.thread.size());
    put("} ", 2);
    put(entry.message.data(), entry.message.size());
    if (!entry.file.empty()) {
        put(" (", 2);
        put(entry.file.data(), entry.file.size());
        *at++ = ':';
        put(lineDigits, lineLength);
        *at++ = ')';
    }
}

}  // namespace zntv::log::internal
