// The loaded images as modules: ranges, versions, identifiers, paths and
// build ids; and the running bundle they may belong to.
#include <strings.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/util/StringUtil.h"
#include "crash/StackCrawl.h"
#include "platform/Bundle.h"
#include "platform/LoadedImages.h"
#include "platform/PropertyList.h"

namespace {

constexpr size_t kPathSize = 1025;
// Bounds the entry array that EnumerateModules keeps on the stack, 16 KB at 16 bytes an entry.
// Images past this count are dropped before sorting.
constexpr uint32_t kMaxImages = 1024;

// Clamps instead of casting, since a size above the int range could turn negative.
int SizeOf(size_t size) {
    return size > 0x7fffffff ? 0x7fffffff : static_cast<int>(size);
}

// The major number has the upper 16 bits and the other two have 8 each: 0x000A0F03 prints as
// "10.15.3".
void PrintVersion(uint32_t packed, char* buffer, size_t size) {
    FormatText(buffer, size, "%u.%u.%u", packed >> 16, (packed >> 8) & 0xff, packed & 0xff);
}

// Up to three decimal numbers separated by dots, packed as a<<16 | b<<8 | c.
uint32_t PackVersionNumbers(const char* text) {
    // Parts that are missing stay 0, so "6" packs like "6.0.0" and text that does not start with a
    // digit gives 0. The packing keeps 16 bits of the first number and 8 of the others: "1.300.2"
    // becomes 1.44.2.
    uint32_t parts[3] = {0, 0, 0};
    for (int i = 0; i < 3 && *text >= '0' && *text <= '9'; ++i) {
        uint64_t value = 0;
        while (*text >= '0' && *text <= '9') {
            // Once the value reaches the 32-bit limit it stops growing, but the digits are still
            // consumed. One more step from just below the limit stays under 2^36, so the 64-bit
            // value cannot overflow.
            if (value < UINT32_MAX)
                value = value * 10 + static_cast<uint64_t>(*text - '0');
            ++text;
        }
        parts[i] = static_cast<uint32_t>(value > UINT32_MAX ? UINT32_MAX : value);
        if (*text != '.')
            break;
        ++text;
    }
    return (parts[0] << 16) | ((parts[1] & 0xff) << 8) | (parts[2] & 0xff);
}

const char* LastComponent(const char* path) {
    // A path that ends in a slash is returned whole, so the result is empty only for an empty
    // path.
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr && slash[1] != '\0' ? slash + 1 : path;
}

}  // namespace

// The running bundle, read once: everything the crash path asks of it is kept
// in fixed text, so a crash reads no file.
struct CrashBundle {
    char executable[kPathSize];  // real path
    bool hasIdentifier;
    char identifier[kPathSize];
    // False does not mean that `version` is empty: a fallback such as "0.0.0" is still stored
    // there, and GetImageVersion copies the text without looking at this flag.
    bool hasVersion;  // a version key with a text or number value
    char version[kPathSize];
};

namespace {

// The keys a version is read from, first present first.
constexpr const char* kVersionKeys[] = {
    "CorvanthFileVersion",           "CFBundleShortVersion", "CFBundleShortVersionString",
    "Bundle versions string, short", "CFBundleVersion",      "Bundle version",
};

CrashBundle g_bundle;
// Set as the last step of ReadRunningBundle; g_bundle is handed out only when this is true.
bool g_hasBundle = false;
std::once_flag g_bundleRead;

void ReadRunningBundle() {
    // Any early return leaves g_hasBundle false for good, because call_once does not run this
    // function again.
    std::string bundle = zn::platform::BundleOfExecutable(zn::platform::SelfExecutablePath());
    if (bundle.empty())
        return;
    std::string executable = zn::platform::BundleExecutablePath(bundle);
    // The resolved path is stored because FindBundleForExecutable compares resolved paths.
    // realpath may write up to PATH_MAX bytes, so it gets a buffer of that size before the copy is
    // cut to kPathSize.
    char real[PATH_MAX];
    if (executable.empty() || ::realpath(executable.c_str(), real) == nullptr)
        return;
    std::memset(&g_bundle, 0, sizeof g_bundle);
    Corvanth::Util::StrCopy(g_bundle.executable, real, sizeof g_bundle.executable);
    zn::platform::PlistValue info;
    if (zn::platform::ReadBundleInfo(bundle, &info)) {
        if (const auto* id = info.Find("CFBundleIdentifier"); id != nullptr && id->IsString()) {
            g_bundle.hasIdentifier = true;
            Corvanth::Util::StrCopy(g_bundle.identifier, id->string().c_str(), sizeof g_bundle.identifier);
        }
        const zn::platform::PlistValue* value = nullptr;
        // The first key present wins whatever its type. A value that is neither text nor an
        // integer is not skipped for a later key; it ends in the last branch below.
        for (const char* key : kVersionKeys) {
            if ((value = info.Find(key)) != nullptr)
                break;
        }
        if (value != nullptr && value->IsString()) {
            g_bundle.hasVersion = true;
            Corvanth::Util::StrCopy(g_bundle.version, value->string().c_str(), sizeof g_bundle.version);
        } else if (value != nullptr && value->type() == zn::platform::PlistValue::Type::kInteger) {
            g_bundle.hasVersion = true;
            // An integer is taken as an already packed version: 66051 is 0x10203 and prints as
            // "1.2.3".
            PrintVersion(static_cast<uint32_t>(value->integer()), g_bundle.version, sizeof g_bundle.version);
        } else {
            // The bundle's own numeric version: its "CFBundleVersion" numbers.
            std::string numbers = info.FindString("CFBundleVersion");
            PrintVersion(PackVersionNumbers(numbers.c_str()), g_bundle.version, sizeof g_bundle.version);
        }
    }
    // Covers a bundle whose property list could not be read, giving "0.0.0". A version key holding
    // an empty string has set hasVersion, so its text stays empty.
    if (!g_bundle.hasVersion && g_bundle.version[0] == '\0')
        PrintVersion(0, g_bundle.version, sizeof g_bundle.version);
    g_hasBundle = true;
}

}  // namespace

CrashBundleRef FindBundleForExecutable(const char* path) {
    // The first call reads the bundle's files and later calls use only the kept text, so the first
    // one belongs in start-up, before any crash.
    std::call_once(g_bundleRead, ReadRunningBundle);
    if (!g_hasBundle || path == nullptr || path[0] == '\0')
        return nullptr;
    char real[PATH_MAX];
    // Resolving the path lets a symbolic link to the executable match. A path that no longer
    // resolves belongs to no bundle.
    if (::realpath(path, real) == nullptr)
        return nullptr;
    return ::strcasecmp(real, g_bundle.executable) == 0 ? &g_bundle : nullptr;
}

void GetImageVersion(CrashBundleRef bundle, const char* path, char* buffer, size_t size) {
    if (size == 0)
        return;
    if (bundle != nullptr) {
        Corvanth::Util::StrCopy(buffer, bundle->version, SizeOf(size));
        return;
    }
    // A shared library's version is the numbers after ".so." in its file name.
    const char* name = LastComponent(path != nullptr ? path : "");
    // Only the file name is searched, so a folder containing ".so." does not count.
    // "libfoo.so.6.0.30" gives "6.0.30", "libfoo.so.6" gives "6.0.0" and a plain "libfoo.so" gives
    // "0.0.0".
    const char* so = std::strstr(name, ".so.");
    PrintVersion(so != nullptr ? PackVersionNumbers(so + 4) : 0, buffer, size);
}

void GetBundleIdentifier(CrashBundleRef bundle, const char* path, char* buffer, size_t size) {
    if (size == 0)
        return;
    if (bundle != nullptr && bundle->hasIdentifier) {
        Corvanth::Util::StrCopy(buffer, bundle->identifier, SizeOf(size));
        return;
    }
    // Also used for a bundle that has no identifier: the file name stands in for it.
    Corvanth::Util::StrCopy(buffer, LastComponent(path != nullptr ? path : ""), SizeOf(size));
}

void EnumerateModules(ModuleCallback callback, void* context, const uint32_t* imageIndices, uint32_t count) {
    if (callback == nullptr)
        return;
    struct Entry {
        uint32_t index;
        uint64_t header;  // 0 when the index names no image
    };
    Entry entries[kMaxImages];
    // `count` matters only together with an index list; without one, the loader's own count is
    // used.
    uint32_t total = imageIndices != nullptr ? count : zn::platform::CountLoadedImages();
    if (total > kMaxImages)
        total = kMaxImages;
    zn::platform::LoadedImage image;
    for (uint32_t i = 0; i < total; ++i) {
        uint32_t index = imageIndices != nullptr ? imageIndices[i] : i;
        // Only the index and address are kept for sorting; the full record is fetched again in the
        // last loop, so one LoadedImage is enough.
        entries[i] = Entry{index, zn::platform::GetLoadedImage(index, &image) ? image.headerAddress : 0};
    }
    // Insertion sort: stable, in place, and the list is short.
    for (uint32_t i = 1; i < total; ++i) {
        Entry moving = entries[i];
        uint32_t j = i;
        // The strict comparison keeps equal addresses in their given order. Entries with address 0
        // sort to the front and are skipped below.
        for (; j > 0 && entries[j - 1].header > moving.header; --j)
            entries[j] = entries[j - 1];
        entries[j] = moving;
    }
    for (uint32_t i = 0; i < total; ++i) {
        // The second lookup can fail even though the first succeeded, since an image may be
        // unloaded in between.
        if (entries[i].header == 0 || !zn::platform::GetLoadedImage(entries[i].index, &image) ||
            image.path[0] == '\0')
            continue;
        char real[PATH_MAX];
        char path[kPathSize];
        // When the file cannot be resolved, for example because it was deleted, the loader's own
        // path is reported.
        Corvanth::Util::StrCopy(path, ::realpath(image.path, real) != nullptr ? real : image.path,
                                sizeof path);
        CrashBundleRef bundle = FindBundleForExecutable(path);
        char version[kPathSize];
        char identifier[kPathSize];
        GetImageVersion(bundle, path, version, sizeof version);
        GetBundleIdentifier(bundle, path, identifier, sizeof identifier);
        ModuleInfo module;
        // Zeroing keeps the uuid all zero for an image without a build id.
        std::memset(&module, 0, sizeof module);
        module.headerAddress = image.headerAddress;
        module.textSize = image.textEnd - image.headerAddress;
        // The report's fields are shorter than the working buffers: path is cut to 255 characters,
        // identifier to 63 and version to 31. The bundle lookup above used the longer path, so
        // this cut does not affect the match.
        Corvanth::Util::StrCopy(module.path, path, sizeof module.path);
        Corvanth::Util::StrCopy(module.identifier, identifier, sizeof module.identifier);
        Corvanth::Util::StrCopy(module.version, version, sizeof module.version);
        if (image.hasBuildId)
            std::memcpy(module.uuid, image.buildId, sizeof module.uuid);
        // `module` lives on this stack frame, so the callback must copy whatever it wants to keep.
        callback(context, &module);
    }
}
