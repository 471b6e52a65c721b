/*
 * Checks how settings are looked up in environment variables, when they fall back to built-in
 * defaults, and that the README names them. Cases that change a variable run their body through
 * InChild, which hands back the body's result as an exit code: 0 for success, another number for a
 * check that failed. The parent then compares that code with 0. The checks on names, defaults and
 * the README run in the parent itself.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/Environment.h"
#include "tools/testsupport/TestSupport.h"

namespace {

using zn::platform::FindSetting;
using zn::platform::GetMillisecondsSetting;
using zn::platform::GetSetting;
using zn::platform::Setting;
using zn::platform::SettingDefault;
using zn::platform::SettingName;

// Every case runs in a child, so the test runner's environment stays as it is.
int InChild(const std::function<int()>& fn) {
    // The code is all that is passed on: a gtest failure noted inside the child would not count in
    // the parent, so bodies return numbers instead of using EXPECT.
    return zn::test::RunInChild(fn).code;
}

TEST(Settings, ValueIsReadAtEachCallNotCached) {
    EXPECT_EQ(InChild([] {
                  setenv("ZENTROVE_CONTROLLER_RECORD", "/first", 1);
                  if (GetSetting(Setting::kControllerRecord) != "/first")
                      return 1;
                  // The last argument 1 makes setenv replace the old value; with 0, "/first" would
                  // stay and the case would end with 2.
                  setenv("ZENTROVE_CONTROLLER_RECORD", "/second", 1);
                  if (GetSetting(Setting::kControllerRecord) != "/second")
                      return 2;
                  unsetenv("ZENTROVE_CONTROLLER_RECORD");
                  return GetSetting(Setting::kControllerRecord).empty() ? 0 : 3;
              }),
              0);
}

TEST(Settings, UnsetAndEmptyFallBackToTheDefaultButFindTellsThemApart) {
    EXPECT_EQ(InChild([] {
                  unsetenv("ZENTROVE_ELEVATION_HELPER");
                  if (FindSetting(Setting::kElevationHelper).has_value())
                      return 1;
                  if (GetSetting(Setting::kElevationHelper) != "pkexec")
                      return 2;
                  setenv("ZENTROVE_ELEVATION_HELPER", "", 1);
                  // An empty optional never equals a string, so this catches both a variable taken
                  // for unset and a wrong value.
                  if (FindSetting(Setting::kElevationHelper) != std::string())
                      return 3;
                  if (GetSetting(Setting::kElevationHelper) != "pkexec")
                      return 4;
                  setenv("ZENTROVE_ELEVATION_HELPER", "/opt/helper", 1);
                  return GetSetting(Setting::kElevationHelper) == "/opt/helper" ? 0 : 5;
              }),
              0);
}

// A value that is not valid as a whole is dropped for the default of 330, not read in part: "5ms"
// gives 330, not 5. The largest 32-bit number, 4294967295, still counts, and one more falls back.
// 0 is a real value, not a sign for unset.
TEST(Settings, MillisecondsAcceptOnlyDecimalDigitsWithin32Bits) {
    struct Case {
        const char* value;  // null: unset
        uint32_t expected;
    } cases[] = {
        {nullptr, 330},      {"", 330},   {"10", 10},  {"0", 0},    {"4294967295", 4294967295u},
        {"4294967296", 330}, {"-5", 330}, {"+5", 330}, {" 5", 330}, {"5ms", 330},
        {"0x10", 330},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(InChild([&] {
                      // The null case unsets the variable explicitly, since the child inherits the
                      // runner's environment.
                      if (c.value)
                          setenv("ZENTROVE_CONTROLLER_TICK_MS", c.value, 1);
                      else
                          unsetenv("ZENTROVE_CONTROLLER_TICK_MS");
                      // Compared in the child, because an exit code keeps only 8 bits: 330 would
                      // come back as 74.
                      return GetMillisecondsSetting(Setting::kControllerTickMs) == c.expected ? 0 : 1;
                  }),
                  0)
            << (c.value ? c.value : "(unset)");
    }
}

// Renaming a variable or changing a default has to be matched in this table. A new setting is
// checked here only once it has a row.
TEST(Settings, EverySettingHasAZentroveNameAndTheDocumentedDefault) {
    struct Case {
        Setting setting;
        const char* name;
        const char* fallback;
    } cases[] = {
        {Setting::kPlatformRoot, "ZENTROVE_PLATFORM_ROOT", ""},
        {Setting::kSharedUsersFolder, "ZENTROVE_SHARED_USERS_FOLDER", ""},
        {Setting::kElevationHelper, "ZENTROVE_ELEVATION_HELPER", "pkexec"},
        {Setting::kControllerTickMs, "ZENTROVE_CONTROLLER_TICK_MS", "330"},
        {Setting::kCrashDelayUnitMs, "ZENTROVE_CRASH_DELAY_UNIT_MS", "1000"},
        {Setting::kControllerRecord, "ZENTROVE_CONTROLLER_RECORD", ""},
        {Setting::kUserScript, "ZENTROVE_USER_SCRIPT", ""},
        {Setting::kAnalyticsBiHost, "ZENTROVE_ANALYTICS_BI_HOST", "bi.analytics.zentrove.net"},
        {Setting::kAnalyticsCollectHost, "ZENTROVE_ANALYTICS_COLLECT_HOST", "collect.analytics.zentrove.net"},
        {Setting::kAnalyticsPropertyId, "ZENTROVE_ANALYTICS_PROPERTY_ID", "ZN-00000000-1"},
        {Setting::kAnalyticsDocumentHost, "ZENTROVE_ANALYTICS_DOCUMENT_HOST", "setup.zentrove.net"},
        {Setting::kHelpHost, "ZENTROVE_HELP_HOST", "help.zentrove.net"},
        {Setting::kCrashParkTimeoutMs, "ZENTROVE_CRASH_PARK_TIMEOUT_MS", "100"},
        {Setting::kAnalyticsConnectTimeoutMs, "ZENTROVE_ANALYTICS_CONNECT_TIMEOUT_MS", "10000"},
        {Setting::kAnalyticsIdleTimeoutMs, "ZENTROVE_ANALYTICS_IDLE_TIMEOUT_MS", "30000"},
        {Setting::kStreamingServerWaitMs, "ZENTROVE_STREAMING_SERVER_WAIT_MS", "1000"},
        {Setting::kAgentConnectTimeoutMs, "ZENTROVE_AGENT_CONNECT_TIMEOUT_MS", "10000"},
        {Setting::kAgentIdleTimeoutMs, "ZENTROVE_AGENT_IDLE_TIMEOUT_MS", "60000"},
        {Setting::kStreamingFlushIntervalMs, "ZENTROVE_STREAMING_FLUSH_INTERVAL_MS", "28000"},
        {Setting::kRedirectHost, "ZENTROVE_REDIRECT_HOST", "redirect.zentrove.net"},
        {Setting::kAgentProbeTimeoutMs, "ZENTROVE_AGENT_PROBE_TIMEOUT_MS", "30000"},
        {Setting::kAgentLaunchWaitMs, "ZENTROVE_AGENT_LAUNCH_WAIT_MS", "30000"},
        {Setting::kCrashHangSpanMs, "ZENTROVE_CRASH_HANG_SPAN_MS", "1000"},
        {Setting::kCrashHangIntervalUs, "ZENTROVE_CRASH_HANG_INTERVAL_US", "1000"},
        {Setting::kErrorReporterRecord, "ZENTROVE_ERROR_REPORTER_RECORD", ""},
        {Setting::kPatchQueryTimeoutMs, "ZENTROVE_PATCH_QUERY_TIMEOUT_MS", "60000"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(SettingName(c.setting), c.name);
        EXPECT_STREQ(SettingDefault(c.setting), c.fallback) << c.name;
    }
}

// pkexec puts the caller's uid in PKEXEC_UID. Root's uid 0 is a valid answer, and the optional
// keeps it apart from none. A trailing space, a sign or a number past 32 bits gives none, not a
// partly read uid.
TEST(Settings, TheElevationRequesterIsADecimalUidOrNone) {
    struct Case {
        const char* value;  // null: unset
        std::optional<uint32_t> expected;
    } cases[] = {
        {nullptr, std::nullopt},
        {"", std::nullopt},
        {"1000", 1000u},
        {"0", 0u},
        {"-1", std::nullopt},
        {"65534 ", std::nullopt},
        {"4294967296", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(InChild([&] {
                      if (c.value)
                          setenv("PKEXEC_UID", c.value, 1);
                      else
                          unsetenv("PKEXEC_UID");
                      return zn::platform::GetElevationRequesterUid() == c.expected ? 0 : 1;
                  }),
                  0)
            << (c.value ? c.value : "(unset)");
    }
}

// platform/README.md lists every setting with its default.
TEST(Settings, ReadmeListsEverySetting) {
    std::string readme = zn::test::ReadFile(std::string(ZN_TEST_SOURCE_DIR) + "/platform/README.md");
    ASSERT_FALSE(readme.empty());
    // The loop counts from 0 and casts, so it relies on the enumerators having consecutive values
    // with kPatchQueryTimeoutMs as the last. An enumerator added after it is left out until this
    // bound moves.
    for (int i = 0; i <= static_cast<int>(Setting::kPatchQueryTimeoutMs); ++i) {
        Setting s = static_cast<Setting>(i);
        // The backticks on both sides keep a name from matching as part of a longer one.
        EXPECT_NE(readme.find(std::string("`") + SettingName(s) + "`"), std::string::npos) << SettingName(s);
    }
}

}  // namespace
