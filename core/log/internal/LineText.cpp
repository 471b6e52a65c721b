#include "core/log/internal/LineText.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/log/Log.h"

namespace zntv::log::internal {

namespace {

// The parts of a record's text form that are not copied from the record.
struct TextFormParts {
    explicit TextFormParts(const Entry& entry) {
        static constexpr char kLetters[] = "NDIWEF";
        // A level outside the table has no letter; '?' keeps the line readable
        // instead of reading past the table.
        letter = entry.level >= 0 && entry.level <= kLevelFatal ? kLetters[entry.level] : '?';
        if (!entry.file.empty())
            lineLength = static_cast<size_t>(
                std::to_chars(lineDigits, lineDigits + sizeof lineDigits, entry.line).ptr - lineDigits);
        size = 2 + entry.time.size() + 2 + entry.source.size() + 3 + entry.thread.size() + 2 +
               entry.message.size() + (entry.file.empty() ? 0 : 2 + entry.file.size() + 1 + lineLength + 1);
    }

    char letter;
    char lineDigits[16];
    size_t lineLength = 0;
    size_t size;  // of the whole text form
};

// Writes the text form (`parts.size` characters) at `at`.
void PutTextForm(char* at, const Entry& entry, const TextFormParts& parts) {
    auto put = [&at](const char* text, size_t length) {
        std::memcpy(at, text, length);
        at += length;
    };
    *at++ = parts.letter;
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
        put(parts.lineDigits, parts.lineLength);
        *at++ = ')';
    }
}

}  // namespace

void AppendTextForm(std::string& out, const Entry& entry) {
    const TextFormParts parts(entry);
    const size_t start = out.size();
    out.resize(start + parts.size);
    PutTextForm(out.data() + start, entry, parts);
}

std::string_view PutLine(std::string& storage, const Entry& entry) {
    const TextFormParts parts(entry);
    const size_t size = parts.size + 1;
    // Only ever grown, so the characters a longer line needs are filled once
    // and not for every line.
    if (storage.size() < size)
        storage.resize(std::max(size, storage.capacity()));
    PutTextForm(storage.data(), entry, parts);
    storage[parts.size] = '\n';
    return {storage.data(), size};
}

}  // namespace zntv::log::internal
