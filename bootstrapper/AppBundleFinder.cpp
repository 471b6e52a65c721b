/*
 * Scans the folder that holds a bundle for sibling folders named after it, and keeps the highest
 * build that really contains the bundle. Find derives the base name and walks the folder; a static
 * callback hands each entry to Consider, which filters by channel, checks for the nested bundle
 * and records the best so far. A first walk without a result leads to a second one over every
 * channel.
 */
#include "bootstrapper/AppBundleFinder.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/file/File.h"
#include "core/file/Paths.h"

namespace Bootstrapper {

namespace {

constexpr int kTextSize = 1024;
constexpr int kPatternSize = 2048;
constexpr size_t kMaxBundlePath = 1022;
// The middle part is optional and the digits may be empty, so Name.120, Name.beta.120 and
// Name.beta. all match; the last one counts as build 0.
constexpr char kPatternFormat[] = "^%s\\.(?:\\w+\\.)?(\\d*)$";

// The build number of a versioned folder's name, -1 when it is none (or the
// expression does not compile).
int BuildOf(const std::string& baseName, const char* name) {
    char pattern[kPatternSize];
    std::snprintf(pattern, sizeof pattern, kPatternFormat, baseName.c_str());
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                     PCRE2_CASELESS, &error, &offset, nullptr);
    if (code == nullptr)
        return -1;
    pcre2_match_data* match = pcre2_match_data_create_from_pattern(code, nullptr);
    int build = -1;
    if (match != nullptr &&
        pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(name), std::strlen(name), 0, 0, match, nullptr) >= 2) {
        // A match result of 2 or more means that group 1, the digits, was set.
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match);
        const std::string digits(name + ovector[2], ovector[3] - ovector[2]);
        // strtol saturates on a very long digit string, and the clamp then brings the value down
        // to INT_MAX.
        build = static_cast<int>(std::clamp<long>(std::strtol(digits.c_str(), nullptr, 10), 0, INT_MAX));
    }
    pcre2_match_data_free(match);
    pcre2_code_free(code);
    return build;
}

}  // namespace

struct AppBundleWalk {
    static bool OnEntry(const Corvanth::File::DirEntry* entry) {
        static_cast<AppBundleFinder*>(entry->context)
            ->Consider(entry->directory, entry->name, entry->isDirectory);
        return true;  // every entry is looked at
    }
};

AppBundleFinder* AppBundleFinder::Create(int channelMask) {
    return new AppBundleFinder(channelMask);
}

void AppBundleFinder::Destroy(AppBundleFinder* finder) {
    delete finder;
}

int AppBundleFinder::ChannelOf(const char* name) const {
    // The order matters: "." also fits Name.beta.120, so the plain entry must come last.
    static const std::pair<const char*, int> kPrefixes[] = {
        {".beta.", kChannelBeta},
        {".ptr.", kChannelPtr},
        {".", kChannelPlain},
    };
    for (const auto& [suffix, channel] : kPrefixes) {
        const std::string prefix = baseName_ + suffix;
        if (strncasecmp(name, prefix.c_str(), prefix.size()) == 0)
            return channel;
    }
    return 0;
}

void AppBundleFinder::Find(const char* path) {
    if (path == nullptr)
        return;
    char folder[kTextSize];
    char file[kTextSize];
    Corvanth::File::SplitPath(path, folder, sizeof folder, file, sizeof file);
    Corvanth::File::AddTrailingSeparator(folder, sizeof folder, Corvanth::File::GetSeparator(path));
    *Corvanth::Util::StrFindExtension(file) = '\0';
    baseName_ = file;

    Corvanth::File::ProcessDirFast(folder, this, &AppBundleWalk::OnEntry, false);
    // Nothing on the wanted channels: the mask is widened, and GetChannelMask reports the widened
    // one from then on.
    if (bestVersion_ < 0) {
        channelMask_ = kEveryChannel;
        Corvanth::File::ProcessDirFast(folder, this, &AppBundleWalk::OnEntry, false);
    }
}

void AppBundleFinder::Consider(const char* folder, const char* name, bool isDirectory) {
    if (!isDirectory || (ChannelOf(name) & GetChannelMask()) == 0)
        return;
    char entry[kTextSize];
    char bundle[kTextSize];
    Corvanth::File::PathJoin(entry, sizeof entry, folder, name);
    Corvanth::File::PathJoin(bundle, sizeof bundle, entry, (baseName_ + ".app").c_str());
    if (!Corvanth::File::IsDirectory(bundle))
        return;
    const int build = BuildOf(baseName_, name);
    // bestVersion_ starts at -1, so a name without a build is dropped here, and of two folders
    // with equal builds the first one met stays.
    if (std::strlen(bundle) > kMaxBundlePath || build <= bestVersion_)
        return;
    bestVersion_ = build;
    bestPath_ = bundle;
}

}  // namespace Bootstrapper
