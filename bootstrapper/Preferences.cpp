/*
 * Keeps a few per-user values in two property lists, reading the file at each call instead of
 * holding a copy. Readers fall back to a default or leave the caller's value alone when the file
 * or the key is of no use. Writers load the whole dictionary, change one key and write everything
 * back under one lock, so the other keys survive.
 */
#include "bootstrapper/Preferences.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "bootstrapper/Platform.h"
#include "platform/Folders.h"
#include "platform/PropertyList.h"

namespace Bootstrapper {
namespace {

using zn::platform::PlistValue;

constexpr char kDomainFile[] = "net.zentrove.plist";
constexpr char kAnalyticsKey[] = "AnalyticsEnabled";
constexpr char kErrorReporterFile[] = "com.corvanth.corvantherror.plist";
constexpr char kUserUuidKey[] = "UserUUID";

// Read-modify-write of a domain file: two writers of one process must not
// lose each other's keys.
std::mutex gWriteMutex;

std::string PreferencesFile(const char* name, bool create) {
    const std::string folder = zn::platform::GetFolder(zn::platform::Folder::Preferences, create);
    return folder.empty() ? "" : folder + "/" + name;
}

// A list whose root is not a dictionary counts as unreadable, so callers can look up keys without
// a further check.
bool ReadDomain(const char* name, PlistValue* out) {
    const std::string path = PreferencesFile(name, false);
    return !path.empty() && zn::platform::ReadPlistFile(path, out) && out->IsDict();
}

}  // namespace

bool IsAnalyticsEnabled() {
    PlistValue domain;
    if (!ReadDomain(kDomainFile, &domain))
        return true;
    const PlistValue* value = domain.Find(kAnalyticsKey);
    // Only a real boolean can switch this off: the string "false" still gives true.
    if (value == nullptr || value->type() != PlistValue::Type::kBoolean)
        return true;
    return value->boolean();
}

std::string GetUserUUID() {
    // Held from the read to the write, so that two threads on a fresh account do not each store a
    // UUID of their own. The mutex is not recursive: SetPreference takes it too and must not be
    // called from here.
    std::lock_guard lock(gWriteMutex);
    PlistValue store;
    const bool readable = ReadDomain(kErrorReporterFile, &store);
    if (readable) {
        const std::string stored = store.FindString(kUserUuidKey);
        if (!stored.empty())
            return stored;
    }
    char text[kUuidTextSize];
    NewUuidText(text, sizeof text);
    // A file that is not there yet is made, or the UUID would never persist on
    // a fresh account; one that is there but unreadable is left as it is.
    const std::string path = PreferencesFile(kErrorReporterFile, false);
    struct stat info;
    // Only ENOENT counts as missing; after any other error, such as denied access, the file is
    // left alone. With lstat a dangling link counts as present.
    const bool missing = !path.empty() && ::lstat(path.c_str(), &info) != 0 && errno == ENOENT;
    if (missing)
        store = PlistValue::MakeDict();
    if (readable || missing) {
        store.Set(kUserUuidKey, PlistValue::String(text));
        zn::platform::WritePlistFileAtomic(PreferencesFile(kErrorReporterFile, true), store);
    }
    return text;
}

// "Client\Paths" and "Last" give "Client/Paths/Last"; "Client/" and "Last" give "Client/Last".
// Reading and writing both build their keys here, so either spelling of a section finds the same
// value.
std::string MakePreferenceKey(const std::string& section, const std::string& name) {
    std::string key = section;
    if (!key.empty() && key.back() != '\\' && key.back() != '/')
        key += '\\';
    key += name;
    for (char& c : key) {
        if (c == '\\')
            c = '/';
    }
    return key;
}

void GetPreference(const std::string& section, const std::string& name, std::string* value) {
    PlistValue domain;
    // No lock is needed to read: the file is replaced atomically, so a reader meets either the old
    // or the new content.
    if (!ReadDomain(kDomainFile, &domain))
        return;
    const PlistValue* stored = domain.Find(MakePreferenceKey(section, name));
    if (stored != nullptr && stored->IsString())
        *value = stored->string();
}

void SetPreference(const std::string& section, const std::string& name, const std::string& value) {
    std::lock_guard lock(gWriteMutex);
    const std::string path = PreferencesFile(kDomainFile, true);
    if (path.empty())
        return;
    // A missing or unreadable domain starts afresh, as the system's store does.
    PlistValue domain;
    if (!zn::platform::ReadPlistFile(path, &domain) || !domain.IsDict())
        domain = PlistValue::MakeDict();
    domain.Set(MakePreferenceKey(section, name), PlistValue::String(value));
    zn::platform::WritePlistFileAtomic(path, domain);
}

}  // namespace Bootstrapper
