/*
 * Turns locale variables into language tags and matches them against the tags a program offers.
 * Raw entries are collected in order of preference, and LanguageTagOf converts each one or drops
 * it by returning an empty text.
 */
#include "platform/PreferredLanguages.h"

#include <algorithm>
#include <cstdlib>

namespace zn::platform {
namespace {

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

}  // namespace

std::string LanguageTagOf(const std::string& preference) {
    // Without a '.' or '@' the whole text is kept; "fr_CA.UTF-8@euro" becomes "fr_CA".
    std::string text = preference.substr(0, preference.find_first_of(".@"));
    if (text.empty() || text == "C" || text == "POSIX")
        return "";
    std::replace(text.begin(), text.end(), '_', '-');
    if (text == "zh-CN" || text == "zh-SG")
        return "zh-Hans";
    if (text == "zh-TW" || text == "zh-HK")
        return "zh-Hant";
    return text;
}

std::vector<std::string> PreferredLanguages() {
    std::vector<std::string> raw;
    if (std::string list = Env("LANGUAGE"); !list.empty()) {
        size_t at = 0;
        for (;;) {
            size_t colon = list.find(':', at);
            // An empty entry, as in "fr::en", is collected too and dropped during conversion.
            raw.push_back(list.substr(at, colon == std::string::npos ? std::string::npos : colon - at));
            if (colon == std::string::npos)
                break;
            at = colon + 1;
        }
    } else {
        for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
            if (std::string value = Env(name); !value.empty()) {
                raw.push_back(value);
                break;
            }
        }
    }
    std::vector<std::string> tags;
    for (const std::string& entry : raw) {
        if (std::string tag = LanguageTagOf(entry); !tag.empty())
            tags.push_back(tag);
    }
    return tags;
}

std::string PreferredLocalization(const std::vector<std::string>& available,
                                  const std::vector<std::string>& preferences) {
    auto has = [&](const std::string& tag) {
        return std::find(available.begin(), available.end(), tag) != available.end();
    };
    // Order outranks exactness: for "fr-CA" then "en", an available "fr" wins over "en".
    for (const std::string& preference : preferences) {
        if (has(preference))
            return preference;
        // A tag without '-' comes out unchanged, so the test below skips a second search for it.
        const std::string language = preference.substr(0, preference.find('-'));
        if (language != preference && has(language))
            return language;
    }
    return "";
}

}  // namespace zn::platform
