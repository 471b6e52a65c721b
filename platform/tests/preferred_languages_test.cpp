/*
 * Checks the two steps of choosing a language: turning the locale environment variables into an
 * ordered list of tags, and matching such a list against the available localizations. The first is
 * run in a child process per case, as it depends on the environment; the second is a plain
 * function of its arguments.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/PreferredLanguages.h"
#include "tools/testsupport/TestSupport.h"

namespace {

using zn::platform::PreferredLocalization;

TEST(PreferredLanguages, TheListComesFromLanguageElseTheFirstSetLocaleVariable) {
    struct Case {
        // A null pointer stands for an unset variable and "" for one set but empty; the third case
        // shows that both are passed over.
        const char* language;
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        std::vector<std::string> expected;
    } cases[] = {
        {"fr_CA:de:C", "ja_JP.UTF-8", nullptr, nullptr, {"fr-CA", "de"}},
        {nullptr, "pt_BR.UTF-8@euro", "de_DE", "en_US", {"pt-BR"}},
        {"", "", "de_DE.ISO-8859-1", "en_US", {"de-DE"}},
        {nullptr, nullptr, nullptr, "zh_TW.UTF-8", {"zh-Hant"}},
        {"zh_CN:zh_SG:zh_HK:zh", nullptr, nullptr, nullptr, {"zh-Hans", "zh-Hans", "zh-Hant", "zh"}},
        {nullptr, nullptr, nullptr, "C", {}},
        {nullptr, "POSIX", nullptr, "fr_FR", {}},  // the first set variable decides
        {nullptr, nullptr, nullptr, nullptr, {}},
    };
    for (const Case& c : cases) {
        // Changing the variables in a child keeps one case from affecting the next or the rest of
        // the test program. The result comes back as the exit code.
        zn::test::ChildStatus status = zn::test::RunInChild([&] {
            const std::pair<const char*, const char*> vars[] = {{"LANGUAGE", c.language},
                                                                {"LC_ALL", c.lcAll},
                                                                {"LC_MESSAGES", c.lcMessages},
                                                                {"LANG", c.lang}};
            for (const auto& [name, value] : vars) {
                // The child inherits the caller's environment, so variables not in the case have
                // to be removed, or the machine's own locale would decide.
                if (value != nullptr)
                    setenv(name, value, 1);
                else
                    unsetenv(name);
            }
            return zn::platform::PreferredLanguages() == c.expected ? 0 : 1;
        });
        EXPECT_TRUE(status.ExitedWith(0))
            << (c.language ? c.language : "-") << " " << (c.lang ? c.lang : "-");
    }
}

// A preference is shortened to the part before the hyphen if its exact tag is missing: "en-AU"
// gives "en". This happens before the next preference is tried, so "fr-CA" settles on "fr"
// although "en-GB" matches exactly. No match gives an empty string.
TEST(PreferredLanguages, EachPreferenceTriesItsExactTagBeforeItsLanguage) {
    const std::vector<std::string> tags = {"en", "en-GB", "fr", "pt-BR", "zh-Hans", "zh-Hant"};
    struct Case {
        std::vector<std::string> preferences;
        const char* chosen;
    } cases[] = {
        {{"en-GB"}, "en-GB"},
        {{"en-AU"}, "en"},
        {{"pt-PT", "fr"}, "fr"},  // no "pt" alone: the next preference
        {{"de", "zh-Hant"}, "zh-Hant"},
        {{"fr-CA", "en-GB"}, "fr"},  // the first preference that matches at all wins
        {{"EN"}, ""},                // tags compare exactly
        {{}, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PreferredLocalization(tags, c.preferences), c.chosen) << c.chosen;
}

}  // namespace
