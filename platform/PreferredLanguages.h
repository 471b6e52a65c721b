// The user's preferred interface languages, and the choice among the
// localisations a program carries: the stand-in for the system's ordered list
// of preferred languages and its matcher.
//
// The list comes from the standard locale variables: LANGUAGE (colon-separated,
// in order), else the first set one of LC_ALL, LC_MESSAGES and LANG. Each entry
// "ll_CC.encoding@modifier" becomes the tag "ll-CC"; Chinese takes its script
// instead (zh_CN and zh_SG are "zh-Hans", zh_TW and zh_HK "zh-Hant"). "C" and
// "POSIX" name no language and are left out.
//
// Read at each call, never cached; any thread may call these, as long as
// nobody changes the environment at the same time.
#pragma once

#include <string>
#include <vector>

namespace zn::platform {

// The user's preferred tags, most preferred first; empty when none is named.
std::vector<std::string> PreferredLanguages();

// The tag for the preference "ll_CC.encoding@modifier" (or "ll-CC"); "" for "C",
// "POSIX" and an empty text.
std::string LanguageTagOf(const std::string& preference);

// The first of `available` that the user prefers: for each preference in
// order, an available tag equal to it, else one equal to its language alone
// ("fr" for "fr-CA"). Tags compare exactly. "" when nothing matches.
std::string PreferredLocalization(const std::vector<std::string>& available,
                                  const std::vector<std::string>& preferences);
inline std::string PreferredLocalization(const std::vector<std::string>& available) {
    return PreferredLocalization(available, PreferredLanguages());
}

}  // namespace zn::platform
