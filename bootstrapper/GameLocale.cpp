/*
 * Finds which locale an installed game uses by looking at its files, with one detector for each of
 * two folder layouts. Both go from the most telling source to the weakest: a locale written in a
 * file first, then the mere presence of a file or folder named after a locale. A code read from a
 * file counts only if it is in that game's list, and the list's own spelling is what the caller
 * receives. When nothing fits, the detectors return false and leave the caller's string unchanged.
 */
#include "bootstrapper/GameLocale.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "archive/ArchiveGlobals.h"
#include "archive/ArchiveOpen.h"
#include "archive/FileOpen.h"
#include "core/file/File.h"
#include "core/file/Paths.h"
#include "core/util/Utf.h"

namespace Bootstrapper {
namespace {

constexpr int kPathSize = 1025;
constexpr int kConfigPathSize = 1024;
// Room for the three-byte mark, the four letters of a code and a terminator, which take 8 bytes;
// the rest of the file is not needed.
constexpr int kUtf8Limit = 10;
// U+FEFF takes three bytes in UTF-8.
constexpr size_t kBomBytes = 3;
constexpr size_t kCodeLength = 4;
constexpr uint16_t kByteOrderMark = 0xFEFF;

// The order matters when locales are probed by file name: the first one found wins, so enGB is
// chosen over enUS when both are installed.
constexpr const char* kStrategyLocales[] = {"enGB", "enUS", "koKR", "zhCN", "zhTW", "deDE", "enSG", "esES",
                                            "esMX", "frFR", "itIT", "plPL", "ptBR", "ptPT", "ruRU"};
constexpr const char* kRolePlayingLocales[] = {"enGB", "enUS", "koKR", "zhCN", "zhTW", "deDE", "enCN", "enTW",
                                               "esES", "esMX", "frFR", "itIT", "ptBR", "ptPT", "ruRU"};

constexpr char kStrategyArchive[] = "Mods/Core.EW2Mod/Base.EW2Data";
constexpr char kStrategyLocaleFile[] = "ProductLocale.txt";
constexpr char kStrategyModFolder[] = "Mods/Core.EW2Mod";
constexpr char kStrategyAssetsSuffix[] = ".EW2Assets";
constexpr char kConfigFolder[] = "QCF";
constexpr char kRunOncePattern[] = "RunOnce*.qcf";
constexpr char kConfigPattern[] = "Config*.qcf";
constexpr char kDataFolder[] = "Data";
// Compiled without regard to case, so the letter ranges also match "ENUS"; Accept then puts the
// spelling right.
constexpr char kLocaleLine[] = "SET\\s+locale\\s+\"([a-z]{2}[A-Z]{2})\"";

// Compares without regard to case but stores the list's spelling, so "ENUS" yields "enUS". The
// locale is written only on success.
template <size_t N>
bool Accept(const char* const (&list)[N], const std::string& candidate, std::string& locale) {
    for (const char* code : list) {
        if (strcasecmp(code, candidate.c_str()) == 0) {
            locale = code;
            return true;
        }
    }
    return false;
}

std::string Join(const std::string& base, const std::string& relative, int size = kPathSize) {
    // Filled with zeros, so the buffer reads as an empty string if the join writes nothing.
    std::vector<char> buffer(static_cast<size_t>(size));
    Corvanth::File::PathJoin(buffer.data(), size, base.c_str(), relative.c_str());
    return buffer.data();
}

// The names in `folder` that are not folders and match `pattern`, in listing order.
std::vector<std::string> ListFiles(const std::string& folder, const char* pattern) {
    struct Walk {
        const char* pattern;
        std::vector<std::string> names;
        static bool OnEntry(const Corvanth::File::DirEntry* entry) {
            // The walk passed to ProcessDirFast comes back as the entry's context; a static
            // callback has no other way to reach the names.
            auto* walk = static_cast<Walk*>(entry->context);
            if (!entry->isDirectory && Corvanth::Util::WildcardMatch(entry->name, walk->pattern))
                walk->names.emplace_back(entry->name);
            return true;
        }
    } walk{pattern, {}};
    Corvanth::File::ProcessDirFast(folder.c_str(), &walk, &Walk::OnEntry, false);
    return walk.names;
}

// The locale of one start-up file: its first locale line, when the list holds its code.
bool ReadConfigLocale(const std::string& folder, const std::string& name, std::string& locale) {
    const std::string path = Join(folder, name, kConfigPathSize);
    Corvanth::File::FileHandle* handle = nullptr;
    if (!Corvanth::File::Open(path.c_str(), Corvanth::File::OpenFlag::ReadExisting, &handle))
        return false;
    char* text = nullptr;
    uint32_t length = 0;
    bool found = false;
    if (Corvanth::File::ReadWholeFile(handle, &text, &length)) {
        int error = 0;
        PCRE2_SIZE offset = 0;
        pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kLocaleLine), PCRE2_ZERO_TERMINATED,
                                         PCRE2_CASELESS, &error, &offset, nullptr);
        pcre2_match_data* match = code ? pcre2_match_data_create_from_pattern(code, nullptr) : nullptr;
        // A result of 2 means that group 1, the code, took part. The length is passed explicitly,
        // so the search does not rely on a terminator.
        if (match != nullptr &&
            pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text), length, 0, 0, match, nullptr) >= 2) {
            const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match);
            // Offsets 2 and 3 bound group 1: in SET locale "enUS" at the start of a file they are
            // 12 and 16. Only the first match is tried; if the list lacks its code, the file
            // counts as having no locale.
            found =
                Accept(kRolePlayingLocales, std::string(text + ovector[2], ovector[3] - ovector[2]), locale);
        }
        pcre2_match_data_free(match);
        pcre2_code_free(code);
    }
    // Reached after a failed read too; text starts as null, which free accepts.
    std::free(text);
    Corvanth::File::Close(handle);
    return found;
}

// Lower rank is read first. The keys are lower case because CompareRunOnceFiles lowers a name
// before looking it up.
const std::map<std::string, int>& RunOnceRanks() {
    static const std::map<std::string, int> kRanks = {{"runonce-rdn.qcf", 0},
                                                      {"runonce-vsk.qcf", 1},
                                                      {"runonce-launcher.qcf", 2},
                                                      {"runonce-installer.qcf", 3},
                                                      {"runonce.qcf", 4}};
    return kRanks;
}

std::string Lower(std::string text) {
    // The unsigned char parameter matters: tolower is undefined for the negative values a plain
    // char can hold.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

namespace internal {

// Takes the four-letter code from the start of the file, in either of two encodings. Bytes FF FE
// 65 00 6E 00 55 00 53 00 convert to the mark plus "enUS", and the mark is skipped; plain "enUS"
// followed by a line end is cut after four bytes. The result is not checked against a list here.
std::string ProductLocaleCandidate(const std::string& data) {
    uint16_t first = 0;
    if (data.size() >= sizeof first)
        std::memcpy(&first, data.data(), sizeof first);  // the machine's order: little-endian
    if (first == kByteOrderMark) {
        // Whole units only; an odd last byte is dropped. Copying also avoids reading 16-bit values
        // from a string that may not be aligned for them.
        std::vector<uint16_t> units(data.size() / 2);
        std::memcpy(units.data(), data.data(), units.size() * 2);
        char text[kUtf8Limit] = {};
        int written = 0;
        Corvanth::Util::Utf16ToUtf8(text, kUtf8Limit, units.data(), static_cast<int>(units.size()), &written,
                                    nullptr);
        const std::string converted(text, strnlen(text, kUtf8Limit));
        // With nothing after the mark there is no code, and substr would throw if the text were
        // shorter than the mark.
        return converted.size() <= kBomBytes ? "" : converted.substr(kBomBytes, kCodeLength);
    }
    const std::string head = data.substr(0, kCodeLength);
    // Cuts at a zero byte, such as the one LoadArchivedFile appends: a file holding just "en"
    // arrives as "en" plus zero and gives "en".
    return head.substr(0, head.find('\0'));
}

bool LoadArchivedFile(const std::string& archivePath, const char* name, std::string* data) {
    namespace Dunvex = Corvanth::Dunvex;
    Dunvex::ArchiveHandle archive = 0;
    if (!Dunvex::SFileOpenArchive(archivePath.c_str(), 0, 0, &archive))
        return false;
    void* buffer = nullptr;
    std::uint32_t size = 0;
    const bool loaded = Dunvex::SFileLoadFile(archive, name, &buffer, &size, 1, 0);
    // The bytes are copied before the unload below releases the buffer. On failure the caller's
    // string is left alone.
    if (loaded)
        data->assign(static_cast<const char*>(buffer), size + 1);  // with the loader's zero byte
    Dunvex::SFileUnloadFile(buffer);
    Dunvex::SFileCloseArchive(archive);
    return loaded;
}

}  // namespace internal

// Ranked names come first in rank order; unranked ones follow and count as equal to one another.
// RunOnce.qcf, RunOnce-x.qcf and RunOnce-Launcher.qcf sort as Launcher (2), RunOnce.qcf (4), then
// x.
bool CompareRunOnceFiles(const std::string& a, const std::string& b) {
    const auto& ranks = RunOnceRanks();
    const auto ra = ranks.find(Lower(a));
    // An unranked name is not less than anything, itself included, which keeps this a valid
    // ordering for the sort.
    if (ra == ranks.end())
        return false;
    const auto rb = ranks.find(Lower(b));
    return rb == ranks.end() || ra->second < rb->second;
}

bool DetectStrategyGameLocale(const std::string& gameFolder, std::string& locale) {
    const std::string archive = Join(gameFolder, kStrategyArchive);
    std::string data;
    if (Corvanth::File::IsFile(archive.c_str()) &&
        internal::LoadArchivedFile(archive, kStrategyLocaleFile, &data)) {
        // A code that is empty or not in the list does not end the search; the probe by file name
        // below still runs.
        const std::string candidate = internal::ProductLocaleCandidate(data);
        if (!candidate.empty() && Accept(kStrategyLocales, candidate, locale))
            return true;
    }
    const std::string mods = Join(gameFolder, kStrategyModFolder);
    for (const char* code : kStrategyLocales) {
        // Probes names such as enGB.EW2Assets in the mod folder.
        if (Corvanth::File::IsFile(Join(mods, std::string(code) + kStrategyAssetsSuffix).c_str())) {
            locale = code;
            return true;
        }
    }
    return false;
}

bool DetectRolePlayingGameLocale(const std::string& gameFolder, std::string& locale) {
    const std::string folder = Join(gameFolder, kConfigFolder);
    std::vector<std::string> runOnce = ListFiles(folder, kRunOncePattern);
    // Stable, so files without a rank keep their listing order.
    std::stable_sort(runOnce.begin(), runOnce.end(), CompareRunOnceFiles);
    for (const std::string& name : runOnce) {
        if (ReadConfigLocale(folder, name, locale))
            return true;
    }
    // Reached only when no run-once file gave a locale; these files are tried in listing order,
    // without ranking.
    for (const std::string& name : ListFiles(folder, kConfigPattern)) {
        if (ReadConfigLocale(folder, name, locale))
            return true;
    }
    // Last resort: a folder such as Data/enGB shows that the locale is installed, not that it is
    // the one selected.
    const std::string data = Join(gameFolder, kDataFolder);
    for (const char* code : kRolePlayingLocales) {
        if (Corvanth::File::IsDirectory(Join(data, code).c_str())) {
            locale = code;
            return true;
        }
    }
    return false;
}

}  // namespace Bootstrapper
