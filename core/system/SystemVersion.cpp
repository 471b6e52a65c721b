/*
 * Builds the version record from two independent sources: the KEY=VALUE lines of a release file
 * give the numbers and product name, and uname gives the build text. The record is zeroed before
 * either is read, so a source that fails leaves its fields at 0 or empty and does not stop the
 * other.
 */
#include "core/system/SystemVersion.h"

#include <sys/utsname.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/SmallFile.h"

namespace Corvanth::Process {
namespace {

// The value of KEY=VALUE with optional double or single quotes removed.
std::string Unquote(std::string value) {
    // Line breaks go first: the quote test below needs the closing quote to be the last character.
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r'))
        value.pop_back();
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
    }
    return value;
}

// The size must be at least 1, since size - 1 would wrap at 0. Longer text is cut and still
// terminated.
void CopyText(char* destination, size_t size, const std::string& text) {
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(destination, text.data(), n);
    destination[n] = 0;
}

}  // namespace

void GetSystemVersionFrom(const char* osReleasePath, SystemVersion* version) {
    if (!version)
        return;
    std::memset(version, 0, sizeof *version);

    std::string release;
    if (osReleasePath && zn::platform::ReadSmallFile(osReleasePath, &release) == 0) {
        size_t start = 0;
        while (start < release.size()) {
            size_t end = release.find('\n', start);
            if (end == std::string::npos)
                end = release.size();
            const std::string text = release.substr(start, end - start);
            start = end + 1;
            if (text.rfind("VERSION_ID=", 0) == 0) {
                std::string v = Unquote(text.substr(11));
                int parts[3] = {0, 0, 0};
                // Parts that are missing keep their 0: "22.04" gives 22, 4, 0.
                std::sscanf(v.c_str(), "%d.%d.%d", &parts[0], &parts[1], &parts[2]);
                version->major = parts[0];
                version->minor = parts[1];
                version->bugFix = parts[2];
            } else if (text.rfind("NAME=", 0) == 0) {
                CopyText(version->productName, sizeof version->productName, Unquote(text.substr(5)));
            }
        }
    }

    struct utsname names;
    if (uname(&names) == 0)
        CopyText(version->buildVersion, sizeof version->buildVersion, names.release);
}

void GetSystemVersion(SystemVersion* version) {
    GetSystemVersionFrom("/etc/os-release", version);
}

}  // namespace Corvanth::Process
