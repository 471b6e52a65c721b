// The program's settings: every ZENTROVE_* environment variable, read here and
// nowhere else. Each setting has one name and one default (platform/README.md
// lists them with their meaning); tests and the demo set them for the
// processes they start.
//
// Values are read from the environment at each call, never cached, so a test
// may change a variable between cases. Any thread may call these, as long as
// nobody changes the environment at the same time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zn::platform {

enum class Setting {
    kPlatformRoot,               // ZENTROVE_PLATFORM_ROOT
    kSharedUsersFolder,          // ZENTROVE_SHARED_USERS_FOLDER
    kElevationHelper,            // ZENTROVE_ELEVATION_HELPER
    kControllerTickMs,           // ZENTROVE_CONTROLLER_TICK_MS
    kCrashDelayUnitMs,           // ZENTROVE_CRASH_DELAY_UNIT_MS
    kControllerRecord,           // ZENTROVE_CONTROLLER_RECORD
    kUserScript,                 // ZENTROVE_USER_SCRIPT
    kAnalyticsBiHost,            // ZENTROVE_ANALYTICS_BI_HOST
    kAnalyticsCollectHost,       // ZENTROVE_ANALYTICS_COLLECT_HOST
    kAnalyticsPropertyId,        // ZENTROVE_ANALYTICS_PROPERTY_ID
    kAnalyticsDocumentHost,      // ZENTROVE_ANALYTICS_DOCUMENT_HOST
    kHelpHost,                   // ZENTROVE_HELP_HOST
    kCrashParkTimeoutMs,         // ZENTROVE_CRASH_PARK_TIMEOUT_MS
    kAnalyticsConnectTimeoutMs,  // ZENTROVE_ANALYTICS_CONNECT_TIMEOUT_MS
    kAnalyticsIdleTimeoutMs,     // ZENTROVE_ANALYTICS_IDLE_TIMEOUT_MS
    kStreamingServerWaitMs,      // ZENTROVE_STREAMING_SERVER_WAIT_MS
    kAgentConnectTimeoutMs,      // ZENTROVE_AGENT_CONNECT_TIMEOUT_MS
    kAgentIdleTimeoutMs,         // ZENTROVE_AGENT_IDLE_TIMEOUT_MS
    kStreamingFlushIntervalMs,   // ZENTROVE_STREAMING_FLUSH_INTERVAL_MS
    kRedirectHost,               // ZENTROVE_REDIRECT_HOST
    kAgentProbeTimeoutMs,        // ZENTROVE_AGENT_PROBE_TIMEOUT_MS
    kAgentLaunchWaitMs,          // ZENTROVE_AGENT_LAUNCH_WAIT_MS
    kCrashHangSpanMs,            // ZENTROVE_CRASH_HANG_SPAN_MS
    kCrashHangIntervalUs,        // ZENTROVE_CRASH_HANG_INTERVAL_US
    kErrorReporterRecord,        // ZENTROVE_ERROR_REPORTER_RECORD
    kPatchQueryTimeoutMs,        // ZENTROVE_PATCH_QUERY_TIMEOUT_MS
    kAgentResendBackoffMs,       // ZENTROVE_AGENT_RESEND_BACKOFF_MS
    kAgentResendLimit,           // ZENTROVE_AGENT_RESEND_LIMIT
    kCxxfiltTimeoutMs,           // ZENTROVE_CXXFILT_TIMEOUT_MS
    kUiBackend,                  // ZENTROVE_UI_BACKEND
    kBootstrapStandinScript,     // ZENTROVE_BOOTSTRAP_STANDIN_SCRIPT
    kBootstrapStandinRecord,     // ZENTROVE_BOOTSTRAP_STANDIN_RECORD
    kPatchHostSuffix,            // ZENTROVE_PATCH_HOST_SUFFIX
};

// The variable's name, "ZENTROVE_..." .
const char* SettingName(Setting setting);
// The built-in default ("" for the settings that have none).
const char* SettingDefault(Setting setting);

// The value the environment gives, also an empty one; nullopt when unset.
std::optional<std::string> FindSetting(Setting setting);
// The value, or the default when the variable is unset or empty.
std::string GetSetting(Setting setting);
// A duration in milliseconds: the value when it is decimal digits only and
// fits 32 bits, else the default.
uint32_t GetMillisecondsSetting(Setting setting);

// The user who asked for this process's elevation, as the elevation helper
// names it (`PKEXEC_UID`, decimal digits that fit 32 bits); nullopt when it is
// unset or anything else. It is the helper's variable, not a setting.
std::optional<uint32_t> GetElevationRequesterUid();

}  // namespace zn::platform
