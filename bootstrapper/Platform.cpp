/*
 * Answers single questions about bundles, standard folders, the user and random identifiers,
 * mostly through thin wrappers that turn failure into an empty string, a false or an untouched
 * buffer. Folder lookup works in two steps: a kind is mapped to a four-letter type and a create
 * flag, then the type picks the platform folder. The random numbers and texts all start from a
 * random UUID. No state is kept between calls, so they need no order.
 */
#include "bootstrapper/Platform.h"

#include <sys/stat.h>
#include <unistd.h>
#include <uuid.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/file/File.h"
#include "core/file/Folders.h"
#include "core/system/Process.h"
#include "core/util/Hash.h"
#include "platform/Bundle.h"
#include "platform/Folders.h"

namespace Bootstrapper {
namespace {

constexpr int kBundlePathBuffer = 1025;
constexpr char kEmbeddedDataResource[] = "embeddeddata";
constexpr char kApplicationsFolder[] = "/Applications/";
constexpr char kFileVersionKey[] = "CorvanthFileVersion";
constexpr char kBundleVersionKey[] = "CFBundleVersion";
constexpr char kVersionFormat[] = "%d.%d.%d.%d";
constexpr int kVersionParts = 4;

// Makes a path ready to be extended with "/" and a name: "Apps\Client.app\" becomes
// "Apps/Client.app". "/" alone stays as it is.
std::string Unified(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// stat follows links, so a link to a folder counts as a folder.
bool IsFolder(const std::string& path) {
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool GetBundleFileVersion(const std::string& path, int parts[4]) {
    // Cleared first, so that a bundle without readable information leaves four zeros. The count
    // comes from a constant because an array parameter is only a pointer.
    std::fill(parts, parts + kVersionParts, 0);
    zn::platform::PlistValue info;
    if (!zn::platform::ReadBundleInfo(Unified(path), &info))
        return false;
    const std::string fileVersion = info.FindString(kFileVersionKey);
    if (std::sscanf(fileVersion.c_str(), kVersionFormat, &parts[0], &parts[1], &parts[2], &parts[3]) ==
        kVersionParts)
        return true;
    // Parts the second scan does not reach keep what the first one left.
    const std::string bundleVersion = info.FindString(kBundleVersionKey);
    // For an empty text sscanf returns EOF, which is negative, hence the test for more than 0 and
    // not for non-zero.
    return std::sscanf(bundleVersion.c_str(), kVersionFormat, &parts[0], &parts[1], &parts[2], &parts[3]) > 0;
}

std::string GetBundleResourcePath(const std::string& bundlePath, const std::string& fileName) {
    const std::string bundle = Unified(bundlePath);
    if (!IsFolder(bundle))
        return "";
    // Only the bundle folder has been checked; the file itself may not exist.
    return zn::platform::BundleResourcesPath(bundle) + "/" + fileName;
}

std::string GetResourcePath(const std::string& fileName) {
    return GetBundleResourcePath(zn::platform::MainBundlePath(), fileName);
}

// The outputs are left alone for some kinds, so the caller must fill them beforehand. Kinds below
// 1 reach the default case and get the documents folder, as kind 3 does.
void GetFolderCodes(int kind, FolderDomain* domain, uint32_t* folderType, bool* create) {
    switch (kind) {
        case kFolderApplications:
            return;
        case kFolderDesktop:
            *domain = FolderDomain::kVolumeAppropriate;
            *folderType = FourCharCode("desk");
            *create = false;
            return;
        case kFolderPreferences:
            *domain = FolderDomain::kUser;
            *folderType = FourCharCode("pref");
            *create = true;
            return;
        case kFolderSharedData:
            *domain = FolderDomain::kUser;
            *folderType = FourCharCode("sdat");
            *create = true;
            return;
        case kFolderTemporaryItems:
            *domain = FolderDomain::kVolumeAppropriate;
            *folderType = FourCharCode("flnt");
            *create = true;
            return;
        default:
            if (kind > kFolderTemporaryItems)
                return;
            *domain = FolderDomain::kUser;
            *folderType = FourCharCode("docs");
            *create = true;
            return;
    }
}

void GetFolderPath(int kind, std::string* path) {
    if (kind == kFolderApplications) {
        *path = kApplicationsFolder;
        return;
    }
    // These defaults stand for the kinds GetFolderCodes leaves untouched: kind 9, for example,
    // keeps "docs" and ends at the documents folder.
    FolderDomain domain = FolderDomain::kUser;
    uint32_t type = FourCharCode("docs");
    bool create = true;
    GetFolderCodes(kind, &domain, &type, &create);
    using zn::platform::Folder;
    std::string found;
    if (type == FourCharCode("desk")) {
        found = zn::platform::GetFolder(Folder::Desktop, create);
    } else if (type == FourCharCode("pref")) {
        found = zn::platform::GetFolder(Folder::Preferences, create);
    } else if (type == FourCharCode("sdat")) {
        const std::string users = zn::platform::GetFolder(Folder::Users, create);
        found = users.empty() ? "" : users + "/Shared";
        // mkdir also fails when another process made the folder in between, so the folder is
        // tested again before the result is dropped. The umask still narrows the mode given here.
        if (!found.empty() && create && !IsFolder(found) && mkdir(found.c_str(), 0777) != 0 &&
            !IsFolder(found))
            found.clear();
    } else if (type == FourCharCode("flnt")) {
        found = zn::platform::GetFolder(Folder::Scratch, create);
    } else {
        found = zn::platform::GetFolder(Folder::Documents, create);
    }
    // Of all kinds only the desktop clears create, so it is the one folder that must already
    // exist.
    if (!create && !IsFolder(found))
        found.clear();  // a lookup that may not make the folder finds none
    *path = found;
}

void NewUuid(unsigned char uuid[kUuidSize]) {
    uuid_generate_random(uuid);
}

void NewUuidText(char* buffer, size_t size) {
    // uuid_unparse_upper takes no length and writes 37 bytes with the NUL, so a shorter buffer has
    // to be turned away first.
    if (buffer == nullptr || size < kUuidTextSize)
        return;
    uuid_t uuid;
    uuid_generate_random(uuid);
    uuid_unparse_upper(uuid, buffer);
}

bool UuidToText(const unsigned char uuid[kUuidSize], size_t size, char* buffer) {
    if (buffer == nullptr || size < kUuidTextSize)
        return false;
    uuid_unparse_upper(uuid, buffer);
    return true;
}

bool ParseUuid(unsigned char uuid[kUuidSize], const char* text) {
    // uuid_parse answers 0 on success and needs a real string, so null is ruled out before the
    // call.
    return text != nullptr && uuid_parse(text, uuid) == 0;
}

std::string GetUserIdText() {
    return std::to_string(getuid());
}

bool IsAdministrator() {
    return Corvanth::Process::IsRoot();
}

bool NeedsElevation() {
    return !IsAdministrator();
}

uint64_t NewRandomId64() {
    uuid_t uuid;
    uuid_generate_random(uuid);
    char text[37];
    uuid_unparse_upper(uuid, text);
    // The hash runs over the text and not over the 16 raw bytes, so the letter case is part of the
    // value.
    return Corvanth::Util::HashFnv1a64(text);
}

void NewRandomIdText(char* buffer, size_t size) {
    if (buffer == nullptr || size == 0)
        return;
    // The largest value, 18446744073709551615, has 20 digits, so 21 bytes hold any result. In a
    // smaller buffer snprintf cuts the text and still ends it with a NUL.
    std::snprintf(buffer, size, "%llu", static_cast<unsigned long long>(NewRandomId64()));
}

std::string ReadEmbeddedData() {
    char bundle[kBundlePathBuffer];
    if (!Corvanth::Process::GetBundlePath(bundle, sizeof bundle))
        return "";
    const std::string path = std::string(bundle) + "/Contents/Resources/" + kEmbeddedDataResource;
    if (Corvanth::File::GetPathType(path.c_str()) != 1)
        return "";  // most bundles carry none: no error to post
    Corvanth::File::FileHandle* handle = nullptr;
    if (!Corvanth::File::Open(
            path.c_str(), Corvanth::File::OpenFlag::Read | Corvanth::File::OpenFlag::ExistingOnly, &handle))
        return "";
    char* data = nullptr;
    uint32_t length = 0;
    std::string text;
    // The length is passed along, so bytes after an embedded NUL are kept.
    if (Corvanth::File::ReadWholeFile(handle, &data, &length))
        text.assign(data, length);
    // The buffer is freed here whether or not the read succeeded; if it is still null, free does
    // nothing.
    std::free(data);
    Corvanth::File::Close(handle);
    return text;
}

}  // namespace Bootstrapper
