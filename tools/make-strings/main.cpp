// make-strings: compiles the committed source of the interface's string table
// (resources/Strings.json) into the table the program reads, "Strings.bin".
//
//   make-strings <output.bin> <source.json>
//
// The source is one JSON object:
//   "locales"  the records, in order: {"code": four ASCII letters, "region": two,
//              "name": the name the language is offered under, "decimal_comma":
//              bool (optional), "tags": the language tags matched against the
//              user's preferred languages}
//   "aliases"  [from, to] pairs: a code without a record of its own, and the
//              code of a record
//   "fonts"    list name (a locale code) -> font families in order of preference
//   "texts"    locale code -> {key -> UTF-8 text}; "enUS" names every key, in
//              the order of the table's keys, and a locale without a text for a
//              key repeats the enUS one
//   "note"     free text, ignored
// The reader trusts the table, so the compiler checks what it relies on: an
// "enUS" record, alias targets that are records, offsets and counts that fit
// their fields, and in each unit key ("Bytes" … "Terabytes") exactly one "%s"
// and no other conversion. A source that breaks a rule is refused with a
// message on standard error and exit status 1; nothing is written then.
//
// The table (little-endian): 8 bytes "ZNSTRS01"; the offsets of the tag list,
// the display-name list and the named-list block; the key count K (32 bits),
// the record count N and the alias count A (16 bits each); N records of 16
// bytes (table offset, code and NUL, region and NUL, decimal-comma flag, first
// tag, tag count, a zero); A alias pairs of 4 + 4 bytes; K 16-bit offsets of the
// key names; the key names; the tag list; the display names; the named lists;
// then one table per record: K 16-bit offsets from the table's own start,
// followed by its texts.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "json/Elements.h"
#include "json/Exception.h"
#include "json/Reader.h"
#include "tools/compiler-input/CompilerInput.h"

namespace {

constexpr char kFallbackLocale[] = "enUS";
constexpr char kMagic[] = "ZNSTRS01";
constexpr size_t kHeaderSize = 28;
constexpr size_t kRecordSize = 16;
constexpr size_t kAliasSize = 8;
constexpr const char* kUnitKeys[] = {"Bytes", "Kilobytes", "Megabytes", "Gigabytes", "Terabytes"};

using zn::tools::Failure;
using zn::tools::ReadWhole;
using zn::tools::RequireUniqueNames;

void RequireOnly(const json::Object& object, const std::set<std::string>& allowed, const std::string& where) {
    for (const json::Object::Member& member : object) {
        if (allowed.count(member.name) == 0)
            throw Failure(where + ": unknown member \"" + member.name + "\"");
    }
}

template <class T>
const T& As(const json::UnknownElement& element, const std::string& where, const char* kind) {
    const T* value = element.As<T>();
    if (value == nullptr)
        throw Failure(where + " must be " + kind);
    return *value;
}

const json::UnknownElement& Member(const json::Object& object, const char* name, const std::string& where) {
    const json::UnknownElement* element = object.Find(name);
    if (element == nullptr)
        throw Failure(where + ": missing \"" + name + "\"");
    return *element;
}

// A text the table stores NUL-terminated: it may hold no NUL itself.
const std::string& Text(const json::UnknownElement& element, const std::string& where) {
    const std::string& text = As<json::String>(element, where, "a string").Value();
    if (text.find('\0') != std::string::npos)
        throw Failure(where + " holds a NUL byte");
    return text;
}

bool IsAsciiLetters(const std::string& text, size_t length) {
    if (text.size() != length)
        return false;
    for (char c : text) {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
            return false;
    }
    return true;
}

// A unit key's text is the format of a single "%s": any other conversion
// would read an argument that is not there.
void RequireOneStringConversion(const std::string& text, const std::string& where) {
    int strings = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%')
            continue;
        if (i + 1 < text.size() && text[i + 1] == '%') {
            ++i;
        } else if (i + 1 < text.size() && text[i + 1] == 's') {
            ++strings;
            ++i;
        } else {
            throw Failure(where + ": a unit text takes \"%s\" only");
        }
    }
    if (strings != 1)
        throw Failure(where + ": a unit text holds exactly one \"%s\"");
}

struct Record {
    std::string code;
    std::string region;
    std::string name;
    bool decimalComma = false;
    std::vector<std::string> tags;
};

struct Source {
    std::vector<Record> records;
    std::vector<std::pair<std::string, std::string>> aliases;
    std::vector<std::pair<std::string, std::vector<std::string>>> fonts;
    std::vector<std::string> keys;                                    // enUS order
    std::map<std::string, std::map<std::string, std::string>> texts;  // code -> key -> text
};

Source ReadSource(const std::string& path) {
    json::Object root;
    try {
        json::Reader::Read(root, ReadWhole(path));
    } catch (const json::Exception& e) {
        throw Failure(path + ": " + e.what());
    }
    RequireUniqueNames(root, "the source");
    RequireOnly(root, {"locales", "aliases", "fonts", "texts", "note"}, "the source");
    Source source;

    std::set<std::string> codes;
    for (const json::UnknownElement& element :
         As<json::Array>(Member(root, "locales", "the source"), "\"locales\"", "an array")) {
        const json::Object& object = As<json::Object>(element, "a locale", "an object");
        RequireUniqueNames(object, "a locale");
        RequireOnly(object, {"code", "region", "name", "decimal_comma", "tags"}, "a locale");
        Record record;
        record.code = Text(Member(object, "code", "a locale"), "a locale code");
        const std::string where = "locale " + record.code;
        if (!IsAsciiLetters(record.code, 4))
            throw Failure(where + ": a code is four ASCII letters");
        if (!codes.insert(record.code).second)
            throw Failure(where + " appears twice");
        record.region = Text(Member(object, "region", where), where + " region");
        if (!IsAsciiLetters(record.region, 2))
            throw Failure(where + ": a region is two ASCII letters");
        record.name = Text(Member(object, "name", where), where + " name");
        if (const json::UnknownElement* flag = object.Find("decimal_comma"))
            record.decimalComma = As<json::Boolean>(*flag, where + " decimal_comma", "a boolean").Value();
        for (const json::UnknownElement& tag :
             As<json::Array>(Member(object, "tags", where), where + " tags", "an array"))
            record.tags.push_back(Text(tag, where + " tag"));
        source.records.push_back(std::move(record));
    }
    if (codes.count(kFallbackLocale) == 0)
        throw Failure(std::string("no \"") + kFallbackLocale + "\" record: every lookup falls back to it");

    if (const json::UnknownElement* aliases = root.Find("aliases")) {
        std::set<std::string> froms;
        for (const json::UnknownElement& element : As<json::Array>(*aliases, "\"aliases\"", "an array")) {
            const json::Array& pair = As<json::Array>(element, "an alias", "a [from, to] pair");
            if (pair.size() != 2)
                throw Failure("an alias is a [from, to] pair");
            const std::string from = Text(*pair.begin(), "an alias");
            const std::string to = Text(*(pair.begin() + 1), "an alias");
            const std::string where = "alias " + from + " -> " + to;
            if (!IsAsciiLetters(from, 4) || !IsAsciiLetters(to, 4))
                throw Failure(where + ": codes are four ASCII letters");
            if (codes.count(from) != 0)
                throw Failure(where + ": " + from + " has a record of its own");
            if (codes.count(to) == 0)
                throw Failure(where + ": " + to + " is no record");
            if (!froms.insert(from).second)
                throw Failure(where + ": " + from + " appears twice");
            source.aliases.emplace_back(from, to);
        }
    }

    if (const json::UnknownElement* fonts = root.Find("fonts")) {
        const json::Object& object = As<json::Object>(*fonts, "\"fonts\"", "an object");
        RequireUniqueNames(object, "\"fonts\"");
        for (const json::Object::Member& member : object) {
            const std::string where = "font list " + member.name;
            if (member.name.empty() || member.name.find('\0') != std::string::npos)
                throw Failure("a font list needs a name without NUL bytes");
            std::vector<std::string> families;
            for (const json::UnknownElement& family : As<json::Array>(member.element, where, "an array")) {
                families.push_back(Text(family, where));
                if (families.back().empty())
                    throw Failure(where + ": an empty family would end the list");
            }
            source.fonts.emplace_back(member.name, std::move(families));
        }
    }

    const json::Object& texts =
        As<json::Object>(Member(root, "texts", "the source"), "\"texts\"", "an object");
    RequireUniqueNames(texts, "\"texts\"");
    const json::UnknownElement* fallback = texts.Find(kFallbackLocale);
    if (fallback == nullptr)
        throw Failure("\"texts\" has no \"enUS\" block");
    const json::Object& fallbackTexts = As<json::Object>(*fallback, "texts of enUS", "an object");
    RequireUniqueNames(fallbackTexts, "texts of enUS");
    for (const json::Object::Member& member : fallbackTexts) {
        if (member.name.empty() || member.name.find('\0') != std::string::npos)
            throw Failure("a key needs a name without NUL bytes");
        source.keys.push_back(member.name);
    }
    const std::set<std::string> keySet(source.keys.begin(), source.keys.end());
    for (const json::Object::Member& block : texts) {
        const std::string where = "texts of " + block.name;
        if (codes.count(block.name) == 0)
            throw Failure(where + ": no such locale");
        const json::Object& object = As<json::Object>(block.element, where, "an object");
        RequireUniqueNames(object, where);
        for (const json::Object::Member& member : object) {
            if (keySet.count(member.name) == 0)
                throw Failure(where + ": key \"" + member.name + "\" is not in enUS");
            source.texts[block.name][member.name] = Text(member.element, where + " " + member.name);
        }
    }
    for (const Record& record : source.records) {
        for (const char* unit : kUnitKeys) {
            if (keySet.count(unit) == 0)
                continue;
            auto own = source.texts[record.code].find(unit);
            const std::string& text =
                own != source.texts[record.code].end() ? own->second : source.texts[kFallbackLocale][unit];
            RequireOneStringConversion(text, record.code + " " + unit);
        }
    }
    return source;
}

void Put16(std::string& out, size_t at, size_t value) {
    out[at] = static_cast<char>(value & 0xFF);
    out[at + 1] = static_cast<char>((value >> 8) & 0xFF);
}

void Put32(std::string& out, size_t at, size_t value) {
    for (int i = 0; i < 4; ++i)
        out[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

void AppendString(std::string& out, const std::string& text) {
    out += text;
    out += '\0';
}

std::string Compile(const Source& source) {
    const size_t n = source.records.size();
    const size_t a = source.aliases.size();
    const size_t k = source.keys.size();
    if (n > 0xFFFF || a > 0xFFFF)
        throw Failure("more records or aliases than 65535");

    std::string out(kHeaderSize + n * kRecordSize + a * kAliasSize + k * 2, '\0');
    std::memcpy(out.data(), kMagic, 8);
    Put32(out, 20, k);
    Put16(out, 24, n);
    Put16(out, 26, a);

    const size_t aliasesAt = kHeaderSize + n * kRecordSize;
    for (size_t i = 0; i < a; ++i) {
        std::memcpy(out.data() + aliasesAt + i * kAliasSize, source.aliases[i].first.data(), 4);
        std::memcpy(out.data() + aliasesAt + i * kAliasSize + 4, source.aliases[i].second.data(), 4);
    }

    // Key names come first: their offsets are 16 bits from the table's start.
    const size_t keysAt = aliasesAt + a * kAliasSize;
    for (size_t i = 0; i < k; ++i) {
        if (out.size() > 0xFFFF)
            throw Failure("key \"" + source.keys[i] + "\" would lie beyond the first 64 KiB");
        Put16(out, keysAt + i * 2, out.size());
        AppendString(out, source.keys[i]);
    }

    Put32(out, 8, out.size());
    size_t tag = 0;
    for (size_t r = 0; r < n; ++r) {
        const Record& record = source.records[r];
        if (tag > 0xFF || record.tags.size() > 0xFF)
            throw Failure("locale " + record.code + ": its tags do not fit the 8-bit index and count");
        const size_t at = kHeaderSize + r * kRecordSize;
        std::memcpy(out.data() + at + 4, record.code.data(), 4);
        std::memcpy(out.data() + at + 9, record.region.data(), 2);
        out[at + 12] = record.decimalComma ? 1 : 0;
        out[at + 13] = static_cast<char>(tag);
        out[at + 14] = static_cast<char>(record.tags.size());
        for (const std::string& t : record.tags)
            AppendString(out, t);
        tag += record.tags.size();
    }

    Put32(out, 12, out.size());
    for (const Record& record : source.records)
        AppendString(out, record.name);

    Put32(out, 16, out.size());
    for (const auto& [name, families] : source.fonts) {
        AppendString(out, name);
        for (const std::string& family : families)
            AppendString(out, family);
        out += '\0';
    }
    out += '\0';

    const auto& fallback = source.texts.at(kFallbackLocale);
    for (size_t r = 0; r < n; ++r) {
        const Record& record = source.records[r];
        const auto own = source.texts.find(record.code);
        const size_t table = out.size();
        Put32(out, kHeaderSize + r * kRecordSize, table);
        out.append(k * 2, '\0');
        std::map<std::string, size_t> placed;  // a text once per table
        for (size_t i = 0; i < k; ++i) {
            const std::string& key = source.keys[i];
            const std::string* text = &fallback.at(key);
            if (own != source.texts.end()) {
                if (auto found = own->second.find(key); found != own->second.end())
                    text = &found->second;
            }
            auto [slot, fresh] = placed.emplace(*text, out.size() - table);
            if (fresh)
                AppendString(out, *text);
            if (slot->second > 0xFFFF)
                throw Failure("locale " + record.code + ": its texts run past 64 KiB after its table");
            Put16(out, table + i * 2, slot->second);
        }
    }
    if (out.size() > 0xFFFFFFFFu)
        throw Failure("the table would pass 4 GiB");
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: make-strings <output.bin> <source.json>\n");
        return 2;
    }
    try {
        const std::string table = Compile(ReadSource(argv[2]));
        const std::string temporary = std::string(argv[1]) + ".part";
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out.write(table.data(), static_cast<std::streamsize>(table.size()));
            if (!out.flush())
                throw Failure(std::string("cannot write ") + temporary);
        }
        if (std::rename(temporary.c_str(), argv[1]) != 0)
            throw Failure(std::string("cannot write ") + argv[1] + ": " + std::strerror(errno));
    } catch (const Failure& e) {
        std::fprintf(stderr, "make-strings: %s\n", e.what());
        return 1;
    }
    return 0;
}
