// The facts the bootstrap controller asks of the system: the version recorded
// in a bundle, bundle resources, the platform's names, administrator rights,
// standard folders, UUIDs and random identifiers, the embedded data shipped in
// the bundle and the user id. Stateless; any thread may call these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Bootstrapper {

// The bundle's version from its Info.plist: "CorvanthFileVersion" when it
// reads as exactly four "%d.%d.%d.%d" parts; otherwise "CFBundleVersion"
// scanned into the same parts (those not read keep what the first scan left)
// when it gives at least one. False, with four zeros, when neither does.
bool GetBundleFileVersion(const std::string& path, int parts[4]);

// `<bundle>/Contents/Resources/<fileName>`; "" when `bundlePath` names no folder.
std::string GetBundleResourcePath(const std::string& bundlePath, const std::string& fileName);
// The same for the main bundle.
std::string GetResourcePath(const std::string& fileName);

// The platform's names. "Mac" is the component of the version query on the
// wire, whatever the system really is.
inline const char* GetPlatformName() {
    return "Mac";
}
inline const char* GetAppExtension() {
    return "app";
}
inline const char* GetPlatformArchName() {
    return "PPC-OSX";
}
inline const char* GetOsName() {
    return "OSX";
}
inline const char* GetArchName() {
    return "PPC";
}

// Administrator rights: the effective user is root.
bool IsAdministrator();
bool NeedsElevation();

namespace Platform {
// A restart with administrator rights is possible on this platform.
inline bool CanElevate() {
    return true;
}
// A failed launch can be recovered from by updating the client.
inline bool CanRecover() {
    return true;
}
// The Agent, once installed, may be started without administrator rights.
inline bool CanStartAgentUnelevated() {
    return true;
}
}  // namespace Platform

// Standard folders by kind: 1 the applications folder "/Applications/" (a
// fixed text, with its separator), 2 the desktop, 4 the preferences, 5 the
// shared users folder, 6 the private scratch folder, 3 and any other kind the
// documents. Without a trailing separator; "" when the folder cannot be named
// or made.
inline constexpr int kFolderApplications = 1;
inline constexpr int kFolderDesktop = 2;
inline constexpr int kFolderDocuments = 3;
inline constexpr int kFolderPreferences = 4;
inline constexpr int kFolderSharedData = 5;
inline constexpr int kFolderTemporaryItems = 6;
void GetFolderPath(int kind, std::string* path);

// Which domain a folder kind is looked up in, its four-letter folder type
// ('desk', 'docs', 'pref', 'sdat', 'flnt') and whether a missing folder is
// made. Unchanged for kind 1 and kinds above 6.
enum class FolderDomain { kVolumeAppropriate, kUser };
constexpr uint32_t FourCharCode(const char (&code)[5]) {
    return static_cast<uint32_t>(static_cast<unsigned char>(code[0])) << 24 |
           static_cast<uint32_t>(static_cast<unsigned char>(code[1])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(code[2])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(code[3]));
}
void GetFolderCodes(int kind, FolderDomain* domain, uint32_t* folderType, bool* create);

// UUIDs: 16 bytes, and their upper-case text of 36 characters.
inline constexpr size_t kUuidSize = 16;
inline constexpr size_t kUuidTextSize = 37;  // with the NUL
void NewUuid(unsigned char uuid[kUuidSize]);
// A new UUID's text into `buffer`; a buffer below kUuidTextSize is left untouched.
void NewUuidText(char* buffer, size_t size);
// False, writing nothing, when `size` is below kUuidTextSize.
bool UuidToText(const unsigned char uuid[kUuidSize], size_t size, char* buffer);
bool ParseUuid(unsigned char uuid[kUuidSize], const char* text);

// The 64-bit FNV-1a hash of the upper-case text of a new random UUID.
uint64_t NewRandomId64();
// NewRandomId64 in unsigned decimal, cut to size - 1 characters.
void NewRandomIdText(char* buffer, size_t size);

// The real user id, in decimal.
std::string GetUserIdText();

// The main bundle's resource "embeddeddata" as text; "" when it is missing or
// cannot be read.
std::string ReadEmbeddedData();

}  // namespace Bootstrapper
