/*
 * Parses, compares and prints four-part versions, and reads one from a bundle's property list.
 * Version::Parse is strict and wants four non-negative numbers, while GetFileVersion scans through
 * ScanParts and may accept fewer.
 */
#include "bootstrapper/Version.h"

#include <algorithm>
#include <cstdio>

#include "platform/Bundle.h"

namespace Bootstrapper {
namespace {

constexpr char kVersionFormat[] = "%d.%d.%d.%d";
constexpr char kFileVersionKey[] = "CorvanthFileVersion";
constexpr char kBundleVersionKey[] = "CFBundleVersion";

constexpr Version kDefaultVersion;

// The numbers "%d.%d.%d.%d" reads from `text` into `parts` (all zero first).
int ScanParts(const std::string& text, int parts[Version::kParts]) {
    std::fill(parts, parts + Version::kParts, 0);
    // Parts that are not reached stay 0: "2.5" returns 2 with 2, 5, 0, 0. Empty text returns EOF,
    // which is negative, so callers must test for more than 0.
    return std::sscanf(text.c_str(), kVersionFormat, &parts[0], &parts[1], &parts[2], &parts[3]);
}

}  // namespace

void Version::SetAll(int value) {
    std::fill(parts_, parts_ + kParts, value);
}

bool Version::Parse(const char* text) {
    // Scanning into a local array keeps a half-read text out of parts_: "1.2.3" fills three
    // numbers, fails the count and gives the default version.
    int parts[kParts] = {-1, -1, -1, -1};
    if (text != nullptr && *text != '\0' &&
        std::sscanf(text, kVersionFormat, &parts[0], &parts[1], &parts[2], &parts[3]) == kParts &&
        std::all_of(parts, parts + kParts, [](int p) { return p >= 0; })) {
        std::copy(parts, parts + kParts, parts_);
        return true;
    }
    *this = kDefaultVersion;
    return false;
}

bool Version::IsValid() const {
    return std::all_of(parts_, parts_ + kParts, [](int p) { return p >= 0; });
}

int Version::Compare(const Version& other) const {
    for (int i = 0; i < kParts; ++i) {
        if (parts_[i] != other.parts_[i])
            return parts_[i] < other.parts_[i] ? -1 : 1;
    }
    return 0;
}

std::string Version::ToString() const {
    // An int prints in at most 11 characters, so four of them, three dots and the final NUL need
    // 44 + 3 + 1 = 48.
    char text[4 * 12];
    std::snprintf(text, sizeof text, kVersionFormat, parts_[0], parts_[1], parts_[2], parts_[3]);
    return text;
}

const Version& DefaultVersion() {
    return kDefaultVersion;
}

bool GetFileVersion(const std::string& path, Version& out) {
    if (path.empty())
        return false;
    std::string posix = path;
    std::replace(posix.begin(), posix.end(), '\\', '/');
    // The size test keeps a lone "/" from being stripped to nothing.
    while (posix.size() > 1 && posix.back() == '/')
        posix.pop_back();
    zn::platform::PlistValue info;
    if (!zn::platform::ReadBundleInfo(posix, &info))
        return false;
    int parts[Version::kParts];
    // The second scan zeroes parts again, so nothing of a partial first read survives: "1.2" under
    // the first key and "7" under the second give 7.0.0.0.
    if (ScanParts(info.FindString(kFileVersionKey), parts) == Version::kParts ||
        ScanParts(info.FindString(kBundleVersionKey), parts) > 0) {
        out = Version(parts[0], parts[1], parts[2], parts[3]);
        return true;
    }
    return false;
}

bool GetFileVersion(const char* path, Version& out) {
    // Building a std::string from a null pointer is undefined, so null becomes the empty path,
    // which gives false.
    return GetFileVersion(std::string(path != nullptr ? path : ""), out);
}

}  // namespace Bootstrapper
