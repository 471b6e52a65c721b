/*
 * Queries the server for the "Agnt" program and splits each answer into semicolon-separated
 * fields. Query runs Fetch, which refills entries_ and status_, then turns bad codes into
 * exceptions and picks the manifest and build fields by position. Find, Copy and HasFailed work on
 * what the last Fetch left behind. ReadVersionElements stands apart from that path: it parses an
 * XML text of component elements into records with an ElementReader.
 */
#include "bootstrapper/Versioner.h"

#include <expat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "bootstrapper/Exceptions.h"
#include "bootstrapper/Platform.h"
#include "core/log/Log.h"
#include "core/net/DownloadCallback.h"

namespace Bootstrapper {
namespace {

using zntv::log::kLevelWarning;
using zntv::log::MainSource;

constexpr char kAgentProgram[] = "Agnt";
constexpr char kQueryVersion[] = "1";
// Positions count from 0: in "a;b;c;d;123;m" field 4 is "123" and field 5 is "m".
constexpr unsigned kBuildField = 4;
constexpr unsigned kManifestField = 5;

// The fields of one answer text.
Versioner::Fields SplitFields(const std::string& text) {
    Versioner::Fields fields;
    size_t pos = text.find_first_not_of(' ');
    // Spaces before a field are dropped and those after it kept: "a; b ;c" gives "a", "b " and
    // "c". When only spaces remain, the end of the text is used, since substr throws on npos.
    // Empty text therefore gives one empty field, and "a;" gives "a" and an empty one.
    if (pos == std::string::npos)
        pos = text.size();
    for (;;) {
        const size_t cut = text.find(';', pos);
        if (cut == std::string::npos) {
            fields.push_back(text.substr(pos));
            return fields;
        }
        fields.push_back(text.substr(pos, cut - pos));
        pos = text.find_first_not_of(' ', cut + 1);
        if (pos == std::string::npos)
            pos = text.size();
    }
}

// The leading decimal integer, as atoi reads it (blanks and a sign before the
// digits, 0 when there are none), held within int.
int LeadingInteger(const std::string& text) {
    const long value = std::strtol(text.c_str(), nullptr, 10);
    // Where long is wider than int, a plain cast could wrap; the clamp turns "3000000000" into
    // 2147483647.
    return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
}

// The state of one element-form parse.
struct ElementReader {
    // Both pointers are borrowed from the caller of ReadVersionElements and must outlast the
    // parse.
    std::vector<VersionRecord>* out;
    const std::string* text;
    std::vector<std::string> open;
    std::string program;
    std::string component;
    std::string version;

    static void OnStart(void* self, const char* name, const char**) {
        auto* r = static_cast<ElementReader*>(self);
        // Starting each component empty keeps a missing child from taking the previous component's
        // value.
        if (std::strcmp(name, "component") == 0) {
            r->program.clear();
            r->component.clear();
            r->version.clear();
        }
        r->open.emplace_back(name);
    }
    static void OnEnd(void* self, const char* name) {
        auto* r = static_cast<ElementReader*>(self);
        // The replacement runs before the record is built, so a product "EW2" is stored under the
        // code "E2".
        if (r->program == "EW2")
            r->program = "E2";
        if (std::strcmp(name, "component") == 0) {
            // Each record's value is a copy of the whole parsed text, not just of its own element.
            r->out->push_back(VersionRecord{FourCC(r->program.c_str()), FourCC(r->component.c_str()),
                                            *r->text, r->version});
        }
        if (!r->open.empty())
            r->open.pop_back();
    }
    static void OnText(void* self, const char* data, int length) {
        auto* r = static_cast<ElementReader*>(self);
        if (r->open.empty() || length < 0)
            return;
        const std::string piece(data, static_cast<size_t>(length));
        // Text belongs to the innermost open element. Blanks between the children of a component
        // fall under "component", which matches none of the names below.
        const std::string& element = r->open.back();
        if (element == "product")
            r->program = piece;
        else if (element == "name")
            r->component = piece;
        else if (element == "version")
            r->version = piece;
    }
};

}  // namespace

bool Versioner::Fetch() {
    const std::vector<VersionRecord> records = {
        {FourCC(kAgentProgram), FourCC('c', 'd', 'n', '\0'), "", kQueryVersion},
        {FourCC(kAgentProgram), FourCC(GetPlatformName()), "", kQueryVersion},
    };
    // Clearing before the request means a failed fetch leaves no entries from an earlier one.
    entries_.clear();
    VersionAnswers answers;
    if (!PostVersionQuery(status_, url_, records, answers))
        return false;
    for (const auto& [record, text] : answers) {
        Fields& entry = entries_[record];
        for (std::string& field : SplitFields(text))
            entry.push_back(std::move(field));
    }
    return true;
}

void Versioner::Query(std::string& manifest, int& remoteBuild) {
    using namespace Corvanth::URL;
    const bool ok = Fetch();
    // This test comes first because these codes also make Fetch return false, and the next test
    // would then report them as unreachable.
    if (status_ == DOWNLOAD_NOT_FOUND || status_ == DOWNLOAD_FORBIDDEN || status_ == DOWNLOAD_BAD_REQUEST)
        throw BootstrapperException(kErrorPatchServiceRefused, {});
    if (!ok || status_ == DOWNLOAD_FAILED || status_ == DOWNLOAD_TIMEOUT || status_ == DOWNLOAD_HOST_LOOKUP ||
        status_ == DOWNLOAD_CONNECTION)
        throw BootstrapperException(kErrorPatchServiceUnreachable, {});
    // Find gives null when the server did not answer for this platform. GetString accepts that,
    // and manifest and remoteBuild keep the caller's values.
    const Fields* agent = Find(FourCC(kAgentProgram), FourCC(GetPlatformName()));
    GetString(agent, manifest, kManifestField);
    std::string build;
    if (GetString(agent, build, kBuildField))
        remoteBuild = LeadingInteger(build);
}

bool Versioner::GetString(const Fields* values, std::string& out, unsigned index) {
    if (values == nullptr)
        return false;
    if (index < values->size()) {
        out = (*values)[index];
        return true;
    }
    // The size is made signed before 1 is taken off, so an empty list logs "4 > -1" instead of a
    // huge number. A null list returns earlier and logs nothing.
    ZNTV_LOG(MainSource, kLevelWarning) << "Versioner called GetString with index out of range: " << index
                                        << " > " << static_cast<long>(values->size()) - 1;
    return false;
}

bool Versioner::HasFailed() const {
    // Codes not listed, 0 among them, count as not failed. Query does not use this list but makes
    // its own tests.
    switch (status_) {
        case 1:
        case 2:
        case 3:
        case 6:
        case 7:
        case 8:
        case 10:
            return true;
        default:
            return false;
    }
}

const Versioner::Fields* Versioner::Find(const FourCC& program, const FourCC& component) const {
    // The ordering of records ignores value and version, so empty ones still find the entry. The
    // pointer returned holds only until the next Fetch clears entries_.
    auto it = entries_.find(VersionRecord{program, component, "", ""});
    return it == entries_.end() ? nullptr : &it->second;
}

bool Versioner::Copy(const FourCC& program, const FourCC& component, Fields& out) const {
    const Fields* fields = Find(program, component);
    if (fields == nullptr)
        return false;
    // The caller gets its own copy, which a later Fetch does not touch.
    out = *fields;
    return true;
}

bool ReadVersionElements(std::vector<VersionRecord>& out, const std::string& text) {
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (parser == nullptr)
        return false;
    ElementReader reader{&out, &text, {}, {}, {}, {}};
    XML_SetUserData(parser, &reader);
    XML_SetElementHandler(parser, &ElementReader::OnStart, &ElementReader::OnEnd);
    XML_SetCharacterDataHandler(parser, &ElementReader::OnText);
    // Records are appended to out as their components close, so those read before a syntax error
    // remain there although the result is false.
    const bool ok = XML_Parse(parser, text.c_str(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(parser);
    return ok;
}

}  // namespace Bootstrapper
