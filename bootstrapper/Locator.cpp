/*
 * Works out which folders, archives and media the bootstrapper uses and which locale, region and
 * patch address apply, asking the installer options first and then what lies around the launched
 * bundle. The constructor settles the folders, then the detected locale and region, in that order
 * because locale detection already reads the bundle's folder and may open the setup archive. Other
 * answers are worked out on first request and cached in members guarded by one mutex. Methods
 * ending in Locked expect the caller to hold that mutex, so they can build on each other, while
 * their public counterparts take it.
 */
#include "bootstrapper/Locator.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "archive/ArchiveGlobals.h"
#include "archive/ArchiveOpen.h"
#include "archive/Enumerator.h"
#include "archive/FileOpen.h"
#include "bootstrapper/AppBundleFinder.h"
#include "bootstrapper/CommandLine.h"
#include "bootstrapper/GeoIp.h"
#include "bootstrapper/Localization.h"
#include "bootstrapper/Platform.h"
#include "bootstrapper/Preferences.h"
#include "bootstrapper/Settings.h"
#include "bootstrapper/Version.h"
#include "core/file/File.h"
#include "core/file/Paths.h"
#include "core/log/Log.h"
#include "core/system/Process.h"
#include "crash/CrashReporter.h"
#include "platform/Environment.h"

namespace Bootstrapper {
namespace {

using zntv::log::kLevelInfo;
using zntv::log::kLevelWarning;
using zntv::log::MainSource;

constexpr int kPathBuffer = 1025;
constexpr int kProcessPathBuffer = 2048;
// The setup product folder of the conversion variant.
constexpr char kConversionFolder[] = "dirud.adarozuv";
constexpr char kProductFamilyMarker[] = ".agent.db";
constexpr char kAppsProductFamily[] = "/Apps/Zentrove";
constexpr char kLauncherDb[] = "Launcher.db";
constexpr char kSetupDb[] = "Setup.db";
constexpr char kDiscId[] = "disc.id";
constexpr char kSetupArchiveName[] = "SetupOSX.dvx";
constexpr char kPlainTome[] = "Installer Tome 1.DVX";
constexpr char kEncryptedTome[] = "Installer Tome 1.DVXE";
constexpr char kPatchPort[] = ":1119";
constexpr char kFallbackRegion[] = "US";
constexpr char kExpansionLine[] = "(expansion|majorinstallver)\\s*=\\s*(.*)";

constexpr uint32_t kArchivePriority = 1;
constexpr uint32_t kArchiveOpenFlags = 0x800;
// The client's data in a setup archive: files and folders below "Zentrove".
constexpr char kClientDataPattern[] = "Zentrove";
constexpr uint32_t kClientDataFlags = Corvanth::Dunvex::kEnumFiles | Corvanth::Dunvex::kEnumDirectories;

// A / B through the core path join, cut to `size`.
std::string Join(const std::string& base, const std::string& relative, int size = kPathBuffer) {
    std::string joined(static_cast<size_t>(size), '\0');
    Corvanth::File::PathJoin(joined.data(), size, base.c_str(), relative.c_str());
    // The buffer starts full of NULs, so it is cut at the first one; otherwise the padding would
    // count in later comparisons and lengths.
    joined.resize(std::strlen(joined.c_str()));
    return joined;
}

std::string Lower(std::string text) {
    // The parameter is unsigned because tolower is undefined for negative char values, which UTF-8
    // bytes can be.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The folder part (with its separator) and the file-name part of a path.
void Split(const std::string& path, int size, std::string* folder, std::string* name) {
    std::string directory(static_cast<size_t>(size), '\0');
    std::string file(static_cast<size_t>(size), '\0');
    Corvanth::File::SplitPath(path.c_str(), directory.data(), size, file.data(), size);
    directory.resize(std::strlen(directory.c_str()));
    file.resize(std::strlen(file.c_str()));
    *folder = directory;
    *name = file;
}

// The path types used in this code are 0 for nothing there, 1 for a file and 2 for a folder.
bool IsFile(const std::string& path) {
    return Corvanth::File::GetPathType(path.c_str()) == 1;
}

bool IsFolder(const std::string& path) {
    return Corvanth::File::GetPathType(path.c_str()) == 2;
}

// The whole file as text; false when missing or unreadable (an empty file
// reads as "").
bool ReadText(const std::string& path, std::string* text) {
    text->clear();
    Corvanth::File::FileHandle* handle = nullptr;
    if (!Corvanth::File::Open(path.c_str(), Corvanth::File::OpenFlag::ReadExisting, &handle))
        return false;
    char* data = nullptr;
    uint32_t length = 0;
    bool read = Corvanth::File::ReadWholeFile(handle, &data, &length);
    // A failed read still counts as success when the file's size is 0, which is how an empty file
    // gives true and "". If no buffer was handed back, data is still null and free ignores it.
    if (read)
        text->assign(data, length);
    else
        read = Corvanth::File::GetHandleInfo(handle)->size == 0;
    std::free(data);
    Corvanth::File::Close(handle);
    return read;
}

// The part of `path` that exists with its links resolved, then the rest as
// given; "" when a component is ".." or nothing can be resolved. `path` is
// absolute.
std::string ResolveExistingPart(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    // The bound is inclusive so that the text after the last slash is handled too. Empty and "."
    // components drop out: "/a//./b" gives "a" and "b". A ".." ends the attempt, because behind a
    // link it leads somewhere other than the text suggests.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        std::string part = path.substr(start, end - start);
        if (part == "..")
            return "";
        if (!part.empty() && part != ".")
            parts.push_back(part);
        start = end + 1;
    }
    size_t existing = parts.size();
    std::string resolved;
    // Tries the longest prefix first and drops one component at a time. For "/Users/x/new/Agent"
    // where only "/Users/x" exists, `existing` goes 4, 3, 2; the links in "/Users/x" are resolved,
    // and "new" and "Agent" are appended below. At 0 the prefix is "/", taken without a test, so
    // the loop ends.
    for (;; --existing) {
        std::string prefix = "/";
        for (size_t i = 0; i < existing; ++i)
            prefix += (i > 0 ? "/" : "") + parts[i];
        if (existing == 0 || Corvanth::File::GetPathType(prefix.c_str()) != 0) {
            char real[kProcessPathBuffer] = "";
            if (!Corvanth::File::GetRealPath(prefix.c_str(), real, sizeof real, true))
                return "";
            resolved = real;
            break;
        }
    }
    // The separator is left out when the resolved part already ends in one, as "/" does.
    for (size_t i = existing; i < parts.size(); ++i)
        resolved += (resolved.empty() || resolved.back() != '/' ? "/" : "") + parts[i];
    return resolved;
}

// Whether `path` (an option of an elevated copy) lies in `base` or is it.
bool LiesInside(const std::string& path, const std::string& base) {
    std::string absolute = path;
    if (absolute.empty() || absolute[0] != '/') {
        char cwd[kProcessPathBuffer] = "";
        if (!Corvanth::File::GetWorkingDirectory(cwd, sizeof cwd))
            return false;
        absolute = std::string(cwd) + "/" + path;
    }
    // Both sides are resolved the same way, since a link in either could make two spellings of one
    // folder differ. If either cannot be resolved, the answer is false.
    std::string resolved = ResolveExistingPart(absolute);
    std::string root = ResolveExistingPart(base);
    if (resolved.empty() || root.empty())
        return false;
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    while (resolved.size() > 1 && resolved.back() == '/')
        resolved.pop_back();
    // The separator belongs to the compared prefix: with root "/a/Zentrove", "/a/Zentrove/Agent"
    // is inside but "/a/Zentrove2" is not. The root "/" already ends in it.
    return resolved == root || resolved.rfind(root == "/" ? root : root + "/", 0) == 0;
}

// Two ASCII letters: all a host name may take from a region.
bool IsPlainRegion(const std::string& region) {
    // The size test comes first so that both indexes exist. The tests against 0x80 are needed
    // because isalpha follows the C locale and may accept bytes beyond ASCII.
    return region.size() == 2 && std::isalpha(static_cast<unsigned char>(region[0])) &&
           std::isalpha(static_cast<unsigned char>(region[1])) &&
           static_cast<unsigned char>(region[0]) < 0x80 && static_cast<unsigned char>(region[1]) < 0x80;
}

// The second group of the first caseless match of the expansion line.
std::string FindExpansion(const std::string& text) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kExpansionLine), PCRE2_ZERO_TERMINATED,
                                     PCRE2_CASELESS, &error, &offset, nullptr);
    pcre2_match_data* match = code ? pcre2_match_data_create_from_pattern(code, nullptr) : nullptr;
    std::string value;
    // The result is the highest matched group plus one, so 3 means both groups are set. Group n
    // has its start and end at 2n and 2n + 1 of the offset vector, hence 4 and 5 for the value:
    // "expansion = 3" gives "3".
    if (match != nullptr && pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                                        match, nullptr) >= 3) {
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match);
        value.assign(text, ovector[4], ovector[5] - ovector[4]);
    }
    // Both free functions accept null, so a failed compile needs no separate path.
    pcre2_match_data_free(match);
    pcre2_code_free(code);
    return value;
}

// Closes an archive or a file when the scope ends.
struct ArchiveCloser {
    Corvanth::Dunvex::ArchiveHandle handle = 0;
    ~ArchiveCloser() {
        if (handle != 0)
            Corvanth::Dunvex::SFileCloseArchive(handle);
    }
};
struct FileCloser {
    Corvanth::Dunvex::HSFILE file = nullptr;
    ~FileCloser() {
        if (file != nullptr)
            Corvanth::Dunvex::SFileCloseFile(file);
    }
};

}  // namespace

bool FindInstallerTome(const std::string& folder, std::string* path, int* kind) {
    path->clear();
    *kind = 0;
    // The encrypted tome is tried first, so a folder holding both gives kind 2. With neither, the
    // path is "" and the kind 0.
    if (std::string encrypted = Join(folder, kEncryptedTome); IsFile(encrypted)) {
        *path = encrypted;
        *kind = 2;
    } else if (std::string plain = Join(folder, kPlainTome); IsFile(plain)) {
        *path = plain;
        *kind = 1;
    }
    return *kind != 0;
}

std::string ReadLocaleFile(const std::string& path) {
    std::string text;
    // The file must be exactly 4 bytes: "enUS" passes, but "enUS" with a line end is 5 bytes and
    // counts as no locale.
    if (!IsFile(path) || !ReadText(path, &text) || text.size() != 4)
        return "";
    return text;
}

bool OpenSetupDVXFromInstallerTome(const std::string& tomePath, uint64_t* handle, std::string* location) {
    ArchiveCloser tome;
    if (!Corvanth::Dunvex::SFileOpenArchive(tomePath.c_str(), kArchivePriority, kArchiveOpenFlags,
                                            &tome.handle))
        return false;
    // Declared after the tome's closer so that it is destroyed first: the inner file closes before
    // the archive it came from. Both close on success as well, and only the opened setup archive
    // passes to the caller, who must close it.
    FileCloser inner;
    if (!Corvanth::Dunvex::SFileOpenFile(tome.handle, kSetupArchiveName, 0, &inner.file))
        return false;
    Corvanth::Dunvex::ArchiveHandle opened = 0;
    if (!Corvanth::Dunvex::SFileOpenArchiveFromFile(inner.file, kSetupArchiveName, kArchivePriority,
                                                    kArchiveOpenFlags, &opened))
        return false;
    *handle = opened;
    *location = tomePath;
    ZNTV_LOG(MainSource, kLevelInfo) << "Setup archive (" << kSetupArchiveName << ") opened from within "
                                     << tomePath;
    return true;
}

Locator::Locator() {
    const InstallerOptions& options = GetInstallerOptions();

    char bundle[kPathBuffer - 1] = "";
    Corvanth::Process::GetBundlePath(bundle, sizeof bundle);
    bundlePath_ = bundle;
    // Done before the split so that the folder and the name come from a path with one kind of
    // separator.
    std::replace(bundlePath_.begin(), bundlePath_.end(), '\\', '/');
    Split(bundlePath_, kPathBuffer, &bundleFolder_, &bundleName_);
    TrimTrailingSeparators(bundleFolder_);

    tomePath_ = options.tomepath;
    mediaDir_ = options.mediadir;
    patchUrlOption_ = options.patchurl;
    processPath_ = options.processpath;
    if (!processPath_.empty()) {
        Split(processPath_, kProcessPathBuffer, &processDir_, &processName_);
        hasProcessPath_ = true;
    }

    char shared[kPathBuffer] = "";
    Corvanth::Process::GetSharedDataFolder(shared, sizeof shared);
    std::string ownFolder;  // the product family folder without the option
    std::string given = options.zntvdir;
    // A successful search leaves its result in zntvDir_. It is copied to ownFolder because the
    // elevation check below compares the options with our own folder, before an option may replace
    // zntvDir_.
    if (FindLocalProductFolder()) {
        ownFolder = zntvDir_;
    } else {
        zntvDirBesideBundle_ = false;
        ownFolder = Join(shared, "Zentrove");
    }
    std::string agentGiven = options.agentdir;
    std::string setupGiven = options.setupdir;
    if (options.elevated) {
        // A root copy writes and repairs these folders: only our own are taken.
        for (std::string* folder : {&given, &agentGiven, &setupGiven}) {
            // A refused option is emptied, so the code below treats it as not given and uses the
            // default. Only the first refused folder is remembered. Without elevation the options
            // are taken as they are.
            if (!folder->empty() && !LiesInside(*folder, ownFolder)) {
                if (refusedFolder_.empty())
                    refusedFolder_ = *folder;
                folder->clear();
            }
        }
    }
    if (!given.empty()) {
        zntvDir_ = given;
        zntvDirBesideBundle_ = true;
    } else {
        zntvDir_ = ownFolder;
    }
    // Each folder has its own fallback under zntvDir_, so giving only the family folder moves
    // both, while giving only the agent folder leaves the setup one in place.
    agentDir_ = !agentGiven.empty() ? agentGiven : Join(zntvDir_, "Agent");
    setupDir_ = !setupGiven.empty() ? setupGiven : Join(zntvDir_, "Setup");
    // Waits until agentDir_ is final, since the reporter is given that folder.
    InstallErrorReporter(agentDir_, GetBuildNumber());
    agentAppPath_ = Join(agentDir_, std::string("Agent.") + GetAppExtension());
    // Comes before locale detection, which may be the first to open an archive.
    Corvanth::Dunvex::SFileDisableRepair(true);

    std::string detected = DetectLocale();
    if (!detected.empty()) {
        std::string code = Localization::Get().GetLocaleCode(detected);
        // The table answers an unknown code with a fallback, which can be "enUS". So "enUS" counts
        // only when exactly that was detected; otherwise detectedLocale_ is left unset. Any other
        // code is kept in the table's own spelling.
        if (code == detected || code != "enUS")
            detectedLocale_ = code;
    }
    detectedRegion_ = DetectRegion();
    // An empty region is left for GetRegionLocked to fill on first use.
    region_ = detectedRegion_;
}

// The archive handle stays this object's property even after GetSetupArchive has handed it out, so
// callers must not close it.
Locator::~Locator() {
    if (setupArchive_ != 0)
        Corvanth::Dunvex::SFileCloseArchive(setupArchive_);
}

bool Locator::FindLocalProductFolder() {
    std::string folder = launchFolder().substr(0, kProcessPathBuffer - 1);
    std::replace(folder.begin(), folder.end(), '\\', '/');
    const std::string lowered = Lower(folder);
    const std::string needle = Lower(kAppsProductFamily);
    // Searching in the lowered copy ignores case, and positions carry over because lowering keeps
    // the length. For "/V/Apps/Zentrove/Setup" the match is at 2, so the folder becomes its first
    // 2 + 14 = 16 characters, "/V/Apps/Zentrove". It is accepted only if the marker file lies in
    // "/V".
    size_t at = lowered.rfind(needle);
    if (at != std::string::npos) {
        folder.resize(at + needle.size());
        const std::string above = folder.substr(0, at);
        if (IsFile(Join(above, kProductFamilyMarker, kProcessPathBuffer))) {
            zntvDir_ = folder;
            return true;
        }
    }
    std::string candidate = Join(folder, kAppsProductFamily, kProcessPathBuffer);
    // For this candidate being a folder is enough; no marker is asked for.
    if (!IsFolder(candidate))
        return false;
    zntvDir_ = candidate;
    return true;
}

// The first source with an answer wins: the option, the game folder's and launch folder's locale
// files, the setup archive, the default setting, the game's own locale, then a stored preference.
// The option and the default are returned as they stand; the constructor checks them against the
// table.
std::string Locator::DetectLocale() {
    const InstallerOptions& options = GetInstallerOptions();
    if (!options.lang.empty())
        return options.lang;
    if (Settings::Get().HasGameMap) {
        if (std::string found = ReadLocaleFile(Join(options.gamepath, kLauncherDb)); !found.empty())
            return found;
    }
    if (std::string found = ReadLocaleFile(Join(launchFolder(), kLauncherDb)); !found.empty())
        return found;
    {
        void* buffer = nullptr;
        uint32_t size = 0;
        std::string found;
        // No loose-file flags: the layer would find the launch folder's
        // Launcher.db again, which the rule above already turned down.
        if (Corvanth::Dunvex::SFileLoadFile(GetSetupArchive(), kLauncherDb, &buffer, &size, 1, 0)) {
            found = static_cast<const char*>(buffer);  // up to the first NUL; the extra byte ends it
            Corvanth::Dunvex::SFileUnloadFile(buffer);
        }
        if (!found.empty())
            return found;
    }
    if (!Settings::Get().DefaultLocale.empty())
        return Settings::Get().DefaultLocale;
    {
        std::string found;
        const std::string folder = !options.gamepath.empty() ? options.gamepath : launchFolder();
        if (AppInfo::Get().DetectGameLocale(folder, &found) && !found.empty())
            return found;
    }
    const std::string uid = GetProductUid();
    std::string preference;
    GetPreference(uid.empty() ? "Varnel Launcher" : "Varnel Launcher\\" + uid, "Locale", &preference);
    // A stored value that is not 4 characters long counts as none, and the constructor then leaves
    // detectedLocale_ unset.
    return preference.size() == 4 ? preference : "";
}

// Looks only at options and settings and never at the network, so "" means that GetRegionLocked
// has to ask the geographic lookup later.
std::string Locator::DetectRegion() const {
    const InstallerOptions& options = GetInstallerOptions();
    if (!options.region.empty())
        return options.region;
    if (!Settings::Get().DefaultRegion.empty())
        return Settings::Get().DefaultRegion;
    // The language stands in for a region only when a process path was passed along with it and
    // cmdver is not above 0.
    if (!options.lang.empty() && !options.processpath.empty() && options.cmdver <= 0)
        return Localization::Get().GetDefaultRegion(options.lang);
    return "";
}

std::string Locator::GetSetupProductFolder() {
    std::lock_guard lock(mutex_);
    return GetSetupProductFolderLocked();
}

std::string Locator::GetSetupProductFolderLocked() {
    // An empty member means not worked out yet. The folder name comes from the settings without a
    // locale suffix, so SetLocale has no need to clear it. A uid of "ABC" under "/x/Setup" gives
    // "/x/Setup/abc".
    if (setupProductDir_.empty()) {
        const Settings& settings = Settings::Get();
        setupProductDir_ =
            Join(setupDir_, Lower(settings.HasGameMap ? kConversionFolder : settings.ProductUid));
    }
    return setupProductDir_;
}

std::string Locator::GetSetupAppPath() {
    std::lock_guard lock(mutex_);
    return GetSetupAppPathLocked();
}

std::string Locator::GetSetupAppPathLocked() {
    // Uses the Locked form because mutex_ is already held here.
    if (setupAppPath_.empty())
        setupAppPath_ = Join(GetSetupProductFolderLocked(), AppInfo::Get().GetSetupAppName());
    return setupAppPath_;
}

std::string Locator::GetCachedSetupArchivePath() {
    std::lock_guard lock(mutex_);
    if (cachedSetupArchivePath_.empty())
        cachedSetupArchivePath_ = Join(GetSetupProductFolderLocked(), kSetupArchiveName);
    return cachedSetupArchivePath_;
}

std::string Locator::GetAgentSetupArchivePath() {
    std::lock_guard lock(mutex_);
    if (agentSetupArchivePath_.empty())
        agentSetupArchivePath_ = Join(agentDir_, kSetupArchiveName);
    return agentSetupArchivePath_;
}

int Locator::GetInstalledSetupBuild() {
    std::lock_guard lock(mutex_);
    // Negative means not looked up yet. The 0 is stored before the test, so a missing app or one
    // without a usable build number is remembered as 0 and not examined again.
    if (installedSetupBuild_ < 0) {
        Version version;
        installedSetupBuild_ = 0;
        if (GetFileVersion(GetSetupAppPathLocked(), version) && version.Get(3) > 0)
            installedSetupBuild_ = version.Get(3);
    }
    return installedSetupBuild_;
}

int Locator::GetInstalledAgentVersion(int mask) {
    // The answer -1 means no agent app, and 0 an app whose version could not be told. Nothing is
    // cached, so each call sees the disk as it is then.
    if (Corvanth::File::GetPathType(agentAppPath_.c_str()) == 0)
        return -1;
    AppBundleFinder* finder = AppBundleFinder::Create(mask);
    finder->Find(agentAppPath_.c_str());
    int version = finder->GetVersion();
    AppBundleFinder::Destroy(finder);
    return version < 0 ? 0 : version;
}

void Locator::SetLocale(const std::string& locale) {
    std::lock_guard lock(mutex_);
    if (locale == locale_)
        return;
    // The uid may end in the locale, so it has to be rebuilt on the next request. The patch
    // address base is dropped with it.
    locale_ = locale;
    patchUrlBase_.clear();
    productUid_.clear();
}

std::string Locator::GetProductUid() {
    std::lock_guard lock(mutex_);
    return GetProductUidLocked();
}

std::string Locator::GetProductUidLocked() {
    if (productUid_.empty()) {
        productUid_ = AppInfo::Get().GetProductUid();
        // The suffix is added before lowering, so "Ab" with locale "deDE" gives "ab_dede".
        if (AppInfo::Get().HasLocaleSpecificUid())
            productUid_ += "_" + locale_;
        productUid_ = Lower(productUid_);
    }
    return productUid_;
}

std::string Locator::GetRegion() {
    std::lock_guard lock(mutex_);
    return GetRegionLocked();
}

std::string Locator::GetRegionLocked() {
    // The lookup runs with mutex_ held, so other callers wait for it. If it yields no region, the
    // member stays empty and the next call asks again.
    if (region_.empty())
        region_ = zta::GetGeoIpInfo().region;
    return region_;
}

std::string Locator::GetPatchUrl(const std::string& product) {
    std::lock_guard lock(mutex_);
    // The option replaces the whole base, so no region is looked up when it is given.
    if (!patchUrlOption_.empty())
        return patchUrlOption_ + "/" + product;
    if (patchUrlBase_.empty()) {
        std::string region = GetRegionLocked();
        // The region becomes part of a host name, so anything but two letters is replaced. Only
        // the local copy changes: GetRegion goes on reporting the original value.
        if (!IsPlainRegion(region)) {
            ZNTV_LOG(MainSource, kLevelWarning)
                << "Region is not two letters; the patch service of " << kFallbackRegion << " is used";
            region = kFallbackRegion;
        }
        patchUrlBase_ = "http://" + Lower(region) +
                        zn::platform::GetSetting(zn::platform::Setting::kPatchHostSuffix) + kPatchPort;
    }
    return patchUrlBase_ + "/" + product;
}

void Locator::DetectInstallerMedia() {
    std::lock_guard lock(mutex_);
    DetectInstallerMediaLocked();
}

void Locator::DetectInstallerMediaLocked() {
    if (mediaDetected_)
        return;
    mediaDetected_ = true;
    tomeKind_ = 1;
    mediaMissing_ = 1;
    if (mediaDir_.empty())
        mediaDir_ = launchFolder();
    // A disc id settles the matter: no tome is looked for and the kind stays 1.
    if (IsFile(Join(mediaDir_, kDiscId))) {
        mediaMissing_ = 0;
        hasDiscId_ = true;
    } else if (!tomePath_.empty()) {
        // A tome named by option is not replaced by a search when it does not exist; the media
        // then counts as missing.
        if (IsFile(tomePath_)) {
            mediaMissing_ = 0;
            std::string folder, name;
            Split(tomePath_, kPathBuffer, &folder, &name);
            tomeKind_ = Lower(name) == Lower(kEncryptedTome) ? 2 : 1;
        }
    } else if (FindInstallerTome(mediaDir_, &tomePath_, &tomeKind_)) {
        mediaMissing_ = 0;
    }
}

int Locator::IsInstallerMediaMissing() {
    std::lock_guard lock(mutex_);
    DetectInstallerMediaLocked();
    return mediaMissing_;
}

int Locator::GetTomeKind() {
    std::lock_guard lock(mutex_);
    DetectInstallerMediaLocked();
    return tomeKind_;
}

std::string Locator::GetTomePath() {
    std::lock_guard lock(mutex_);
    if (!tomePath_.empty())
        return tomePath_;
    // The find goes into a member of its own because media detection treats a filled tomePath_ as
    // a given tome and would then skip the disc folder. A failed search leaves it empty and is
    // repeated on the next call.
    if (foundTomePath_.empty()) {
        int kind = 0;
        FindInstallerTome(launchFolder(), &foundTomePath_, &kind);
    }
    return foundTomePath_;
}

std::string Locator::GetMediaFolder() {
    std::lock_guard lock(mutex_);
    // Does not start the detection: until that has run, this is the option's folder or "".
    // HasDiscId likewise reports only what the detection has found.
    return mediaDir_;
}

bool Locator::HasDiscId() {
    std::lock_guard lock(mutex_);
    return hasDiscId_;
}

std::string Locator::GetDiscExpansion() {
    std::lock_guard lock(mutex_);
    // Without an option the media folder is known only after the detection has run; before that
    // the answer is "" and nothing is cached.
    if (discExpansion_.empty() && !mediaDir_.empty()) {
        std::string text;
        if (ReadText(Join(mediaDir_, kSetupDb), &text))
            discExpansion_ = FindExpansion(text);
    }
    return discExpansion_;
}

bool Locator::OpenSetupArchiveNear(const std::string& path) {
    std::string folder, name;
    Split(path, kPathBuffer, &folder, &name);
    // The archive beside the path goes first, then the one in the bundle's resources. Handle and
    // location are set together, and only on success, because GetSetupArchiveLocked takes a filled
    // location as the sign of a handle to keep.
    std::vector<std::string> tries = {Join(folder, kSetupArchiveName)};
    if (std::string resource = GetBundleResourcePath(path, kSetupArchiveName); !resource.empty())
        tries.push_back(resource);
    for (const std::string& candidate : tries) {
        Corvanth::Dunvex::ArchiveHandle handle = 0;
        if (Corvanth::Dunvex::SFileOpenArchive(candidate.c_str(), kArchivePriority, kArchiveOpenFlags,
                                               &handle)) {
            setupArchive_ = handle;
            setupArchiveLocation_ = candidate;
            return true;
        }
    }
    return false;
}

uint64_t Locator::GetSetupArchive() {
    std::lock_guard lock(mutex_);
    return GetSetupArchiveLocked();
}

uint64_t Locator::GetSetupArchiveLocked() {
    // A handle with a location is kept for good. One without came from within the tome and is
    // closed and opened anew here, so callers may use it only until the next call that asks for
    // the archive, CanEnumerateSetupArchive included.
    if (!setupArchiveLocation_.empty() && setupArchive_ != 0)
        return setupArchive_;
    if (setupArchive_ != 0) {
        // The one opened from within the tome last time.
        Corvanth::Dunvex::SFileCloseArchive(setupArchive_);
        setupArchive_ = 0;
    }
    bool opened = false;
    // With a process path the order is: near that process, inside the plain tome beside it, then
    // near our own bundle. Without one, only the bundle is tried.
    if (hasProcessPath_) {
        opened = OpenSetupArchiveNear(processPath_);
        if (!opened) {
            std::string location;
            uint64_t handle = 0;
            if (OpenSetupDVXFromInstallerTome(Join(processDir_, kPlainTome), &handle, &location)) {
                setupArchive_ = handle;  // held so that it is closed; its location stays empty
                return handle;
            }
            opened = OpenSetupArchiveNear(bundlePath_);
        }
    } else {
        opened = OpenSetupArchiveNear(bundlePath_);
    }
    if (opened && !setupArchiveLocation_.empty())
        ZNTV_LOG(MainSource, kLevelInfo)
            << "Setup archive (" << kSetupArchiveName << ") opened at " << setupArchiveLocation_;
    return opened ? setupArchive_ : 0;
}

bool Locator::CanEnumerateSetupArchive() {
    std::lock_guard lock(mutex_);
    uint64_t archive = GetSetupArchiveLocked();
    if (archive == 0)
        return false;
    Corvanth::Dunvex::Enumerator* enumerator = nullptr;
    if (!Corvanth::Dunvex::SFileOpenArchiveEnumerator(archive, kClientDataPattern, kClientDataFlags,
                                                      &enumerator))
        return false;
    char name[kPathBuffer];
    // Starting from the delete marker makes the loop run at least once. Markers stand for removed
    // entries, so they are skipped until a real file or folder turns up or the enumeration ends.
    int answer = Corvanth::Dunvex::kEnumDeleteMarker;
    while (answer == Corvanth::Dunvex::kEnumDeleteMarker)
        answer = Corvanth::Dunvex::SFileEnumeratorNext(enumerator, name, sizeof name);
    Corvanth::Dunvex::SFileCloseEnumerator(enumerator);
    return answer == Corvanth::Dunvex::kEnumFile || answer == Corvanth::Dunvex::kEnumDirectory;
}

std::vector<std::pair<std::string, int>> Locator::GetPermissionRoots() const {
    // The shared folder is asked for again because the constructor keeps no copy of it.
    char shared[kPathBuffer] = "";
    Corvanth::Process::GetSharedDataFolder(shared, sizeof shared);
    return {{zntvDir_, -1}, {Join(shared, "Corvanth"), 2}};
}

std::string Locator::GetClientProductCode() const {
    return Settings::Get().ClientProductCode;
}

}  // namespace Bootstrapper
