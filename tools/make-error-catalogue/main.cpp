// make-error-catalogue: compiles the committed source of error catalogues
// (resources/errors/*.json) into the table format the bootstrapper reads, and
// writes the tables as byte arrays into one C++ source.
//
//   make-error-catalogue <output.cpp> <qualified::symbol>=<source.json>...
//
// Each source is one JSON object:
//   "component"  three ASCII letters, the table's name ("BTS", "AGT")
//   "directory"  the locale tags, four ASCII letters each, in directory order
//   "shared"     tag -> tag: a directory entry that points at another locale's block
//   "texts"      tag -> {id (decimal text) -> UTF-8 text}, one object per locale
//                that has a block of its own; "enUS" names every id, and a
//                locale without a text for an id repeats the enUS text
//   "note"       free text, ignored
// A source that breaks any of these rules (unknown keys, duplicate names,
// a text holding a NUL, an id not in enUS) is refused with a message on
// standard error and exit status 1; nothing is written then.
//
// The tables: little-endian 32-bit words; the name with its NUL, the locale
// count, the id count, the ids ascending, the directory (tag bytes and the
// block's offset from the table's start), then the blocks in directory order,
// each an offset per id (from the block's start) followed by the texts, each
// ending in NUL.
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

using zn::tools::Failure;
using zn::tools::ReadWhole;
using zn::tools::RequireUniqueNames;

const json::UnknownElement& Member(const json::Object& object, const char* name) {
    const json::UnknownElement* element = object.Find(name);
    if (element == nullptr)
        throw Failure(std::string("missing \"") + name + "\"");
    return *element;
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

uint32_t ParseId(const std::string& text, const std::string& where) {
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos ||
        (text.size() > 1 && text[0] == '0'))
        throw Failure(where + ": \"" + text + "\" is not a message id");
    unsigned long long value = std::stoull(text);
    if (value > UINT32_MAX)
        throw Failure(where + ": \"" + text + "\" is not a message id");
    return static_cast<uint32_t>(value);
}

using Texts = std::map<uint32_t, std::string>;

Texts ReadTexts(const json::UnknownElement& element, const std::string& tag) {
    const json::Object* object = element.As<json::Object>();
    if (object == nullptr)
        throw Failure("texts of " + tag + " are not an object");
    RequireUniqueNames(*object, "texts of " + tag);
    Texts texts;
    for (const json::Object::Member& member : *object) {
        const json::String* text = member.element.As<json::String>();
        if (text == nullptr)
            throw Failure("text " + tag + "/" + member.name + " is not a string");
        if (text->Value().find('\0') != std::string::npos)
            throw Failure("text " + tag + "/" + member.name + " holds a NUL");
        texts[ParseId(member.name, "texts of " + tag)] = text->Value();
    }
    return texts;
}

void PutWord(std::string& out, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void SetWord(std::string& out, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

uint32_t Offset(size_t value) {
    if (value > UINT32_MAX)
        throw Failure("the table outgrows 32-bit offsets");
    return static_cast<uint32_t>(value);
}

// The table of one source.
std::string Compile(const std::string& source) {
    json::Object root;
    try {
        json::Reader::Read(root, source);
    } catch (const json::Exception& e) {
        throw Failure(std::string("not a JSON object: ") + e.what());
    }
    RequireUniqueNames(root, "the catalogue");
    for (const json::Object::Member& member : root) {
        if (member.name != "component" && member.name != "directory" && member.name != "shared" &&
            member.name != "texts" && member.name != "note")
            throw Failure("unknown key \"" + member.name + "\"");
    }

    const json::String* component = Member(root, "component").As<json::String>();
    if (component == nullptr || !IsAsciiLetters(component->Value(), 3))
        throw Failure("\"component\" must be three ASCII letters");

    const json::Array* directoryArray = Member(root, "directory").As<json::Array>();
    if (directoryArray == nullptr || directoryArray->empty())
        throw Failure("\"directory\" must be a list of locale tags");
    std::vector<std::string> directory;
    for (const json::UnknownElement& element : *directoryArray) {
        const json::String* tag = element.As<json::String>();
        if (tag == nullptr || !IsAsciiLetters(tag->Value(), 4))
            throw Failure("a directory tag is not four ASCII letters");
        for (const std::string& earlier : directory) {
            if (earlier == tag->Value())
                throw Failure("directory tag " + earlier + " appears twice");
        }
        directory.push_back(tag->Value());
    }
    auto listed = [&](const std::string& tag) {
        for (const std::string& t : directory) {
            if (t == tag)
                return true;
        }
        return false;
    };

    std::map<std::string, std::string> shared;
    const json::Object* sharedObject = Member(root, "shared").As<json::Object>();
    if (sharedObject == nullptr)
        throw Failure("\"shared\" must be an object");
    RequireUniqueNames(*sharedObject, "\"shared\"");
    for (const json::Object::Member& member : *sharedObject) {
        const json::String* target = member.element.As<json::String>();
        if (!listed(member.name) || target == nullptr || !listed(target->Value()))
            throw Failure("shared entry " + member.name + " must name two directory tags");
        shared[member.name] = target->Value();
    }

    const json::Object* textsObject = Member(root, "texts").As<json::Object>();
    if (textsObject == nullptr)
        throw Failure("\"texts\" must be an object");
    RequireUniqueNames(*textsObject, "\"texts\"");
    std::map<std::string, Texts> texts;
    for (const json::Object::Member& member : *textsObject) {
        if (!listed(member.name) || shared.count(member.name) != 0)
            throw Failure("texts for " + member.name + ", which has no block of its own in the directory");
        texts[member.name] = ReadTexts(member.element, member.name);
    }
    for (const auto& [tag, target] : shared) {
        if (shared.count(target) != 0)
            throw Failure("shared entry " + tag + " points at another shared entry");
    }
    for (const std::string& tag : directory) {
        if (shared.count(tag) == 0 && texts.count(tag) == 0)
            throw Failure("no texts for " + tag);
    }
    auto fallback = texts.find(kFallbackLocale);
    if (fallback == texts.end() || fallback->second.empty())
        throw Failure("the enUS texts name no ids");
    const Texts& base = fallback->second;
    for (const auto& [tag, own] : texts) {
        for (const auto& [id, text] : own) {
            if (base.count(id) == 0)
                throw Failure("text " + tag + "/" + std::to_string(id) + " has no enUS text");
        }
    }

    // Header, ids (the map keeps them ascending) and a directory to fill in.
    const uint32_t locales = static_cast<uint32_t>(directory.size());
    const uint32_t ids = static_cast<uint32_t>(base.size());
    std::string table(component->Value());
    table.push_back('\0');
    PutWord(table, locales);
    PutWord(table, ids);
    for (const auto& entry : base)
        PutWord(table, entry.first);
    const size_t directoryAt = table.size();
    table.resize(directoryAt + 8 * directory.size());

    std::map<std::string, uint32_t> blockAt;
    for (const std::string& tag : directory) {
        if (shared.count(tag) != 0)
            continue;
        const Texts& own = texts[tag];
        const size_t start = table.size();
        blockAt[tag] = Offset(start);
        table.resize(start + 4 * static_cast<size_t>(ids));
        size_t slot = start;
        for (const auto& [id, enUS] : base) {
            auto it = own.find(id);
            const std::string& text = it != own.end() ? it->second : enUS;
            SetWord(table, slot, Offset(table.size() - start));
            slot += 4;
            table += text;
            table.push_back('\0');
        }
    }
    for (size_t i = 0; i < directory.size(); ++i) {
        const std::string& tag = directory[i];
        auto target = shared.find(tag);
        table.replace(directoryAt + 8 * i, 4, tag);
        SetWord(table, directoryAt + 8 * i + 4, blockAt[target != shared.end() ? target->second : tag]);
    }
    return table;
}

struct Output {
    std::string nameSpace;
    std::string symbol;
    std::string source;
    std::string table;
};

std::string Generate(const std::vector<Output>& outputs) {
    std::ostringstream cpp;
    cpp << "// Generated by tools/make-error-catalogue; edit the sources instead:\n";
    for (const Output& o : outputs)
        cpp << "//   " << o.source << "\n";
    cpp << "#include <cstddef>\n";
    for (const Output& o : outputs) {
        cpp << "\n";
        if (!o.nameSpace.empty())
            cpp << "namespace " << o.nameSpace << " {\n";
        cpp << "extern const unsigned char " << o.symbol << "[];\n"
            << "extern const std::size_t " << o.symbol << "Size;\n"
            << "alignas(4) const unsigned char " << o.symbol << "[] = {";
        for (size_t i = 0; i < o.table.size(); ++i) {
            cpp << (i % 20 == 0 ? "\n    " : " ")
                << static_cast<unsigned>(static_cast<unsigned char>(o.table[i])) << ",";
        }
        cpp << "\n};\n"
            << "const std::size_t " << o.symbol << "Size = " << o.table.size() << ";\n";
        if (!o.nameSpace.empty())
            cpp << "}  // namespace " << o.nameSpace << "\n";
    }
    return cpp.str();
}

bool IsIdentifier(const std::string& text) {
    if (text.empty() || (text[0] >= '0' && text[0] <= '9'))
        return false;
    for (char c : text) {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    }
    return true;
}

int Usage() {
    std::fprintf(stderr, "usage: make-error-catalogue <output.cpp> <qualified::symbol>=<source.json>...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        return Usage();
    const std::string outputPath = argv[1];
    std::vector<Output> outputs;
    for (int i = 2; i < argc; ++i) {
        std::string argument = argv[i];
        size_t equals = argument.find('=');
        if (equals == std::string::npos)
            return Usage();
        Output o;
        std::string qualified = argument.substr(0, equals);
        o.source = argument.substr(equals + 1);
        size_t colons = qualified.rfind("::");
        o.symbol = colons == std::string::npos ? qualified : qualified.substr(colons + 2);
        o.nameSpace = colons == std::string::npos ? "" : qualified.substr(0, colons);
        if (!IsIdentifier(o.symbol))
            return Usage();
        try {
            o.table = Compile(ReadWhole(o.source));
        } catch (const Failure& e) {
            std::fprintf(stderr, "make-error-catalogue: %s: %s\n", o.source.c_str(), e.what());
            return 1;
        }
        outputs.push_back(std::move(o));
    }
    // Written under a temporary name and renamed, so that a failed run never
    // leaves half a source for the build to compile.
    const std::string temporary = outputPath + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << Generate(outputs);
        if (!out.flush()) {
            std::fprintf(stderr, "make-error-catalogue: cannot write %s\n", temporary.c_str());
            return 1;
        }
    }
    if (std::rename(temporary.c_str(), outputPath.c_str()) != 0) {
        std::fprintf(stderr, "make-error-catalogue: cannot rename to %s: %s\n", outputPath.c_str(),
                     std::strerror(errno));
        return 1;
    }
    return 0;
}
