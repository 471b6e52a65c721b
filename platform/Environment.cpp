/*
 * Looks settings up in a constant table indexed by the enumeration. Their values come from the
 * environment through FindSetting, and the two getters on top of it decide when the table's
 * fallback applies: GetSetting for unset or empty values, GetMillisecondsSetting also for text
 * that is not a number.
 */
#include "platform/Environment.h"

#include <charconv>
#include <cstdlib>

namespace zn::platform {
namespace {

struct Entry {
    const char* name;
    const char* fallback;
};

// In the order of the enumeration.
constexpr Entry kSettings[] = {
    {"ZENTROVE_PLATFORM_ROOT", ""},
    {"ZENTROVE_SHARED_USERS_FOLDER", ""},
    {"ZENTROVE_ELEVATION_HELPER", "pkexec"},
    {"ZENTROVE_CONTROLLER_TICK_MS", "330"},
    {"ZENTROVE_CRASH_DELAY_UNIT_MS", "1000"},
    {"ZENTROVE_CONTROLLER_RECORD", ""},
    {"ZENTROVE_USER_SCRIPT", ""},
    {"ZENTROVE_ANALYTICS_BI_HOST", "bi.analytics.zentrove.net"},
    {"ZENTROVE_ANALYTICS_COLLECT_HOST", "collect.analytics.zentrove.net"},
    {"ZENTROVE_ANALYTICS_PROPERTY_ID", "ZN-00000000-1"},
    {"ZENTROVE_ANALYTICS_DOCUMENT_HOST", "setup.zentrove.net"},
    {"ZENTROVE_HELP_HOST", "help.zentrove.net"},
    {"ZENTROVE_CRASH_PARK_TIMEOUT_MS", "100"},
    {"ZENTROVE_ANALYTICS_CONNECT_TIMEOUT_MS", "10000"},
    {"ZENTROVE_ANALYTICS_IDLE_TIMEOUT_MS", "30000"},
    {"ZENTROVE_STREAMING_SERVER_WAIT_MS", "1000"},
    {"ZENTROVE_AGENT_CONNECT_TIMEOUT_MS", "10000"},
    {"ZENTROVE_AGENT_IDLE_TIMEOUT_MS", "60000"},
    {"ZENTROVE_STREAMING_FLUSH_INTERVAL_MS", "28000"},
    {"ZENTROVE_REDIRECT_HOST", "redirect.zentrove.net"},
    {"ZENTROVE_AGENT_PROBE_TIMEOUT_MS", "30000"},
    {"ZENTROVE_AGENT_LAUNCH_WAIT_MS", "30000"},
    {"ZENTROVE_CRASH_HANG_SPAN_MS", "1000"},
    {"ZENTROVE_CRASH_HANG_INTERVAL_US", "1000"},
    {"ZENTROVE_ERROR_REPORTER_RECORD", ""},
    {"ZENTROVE_PATCH_QUERY_TIMEOUT_MS", "60000"},
    {"ZENTROVE_AGENT_RESEND_BACKOFF_MS", "100"},
    {"ZENTROVE_AGENT_RESEND_LIMIT", "5"},
    {"ZENTROVE_CXXFILT_TIMEOUT_MS", "5000"},
    {"ZENTROVE_UI_BACKEND", ""},
    {"ZENTROVE_BOOTSTRAP_STANDIN_SCRIPT", ""},
    {"ZENTROVE_BOOTSTRAP_STANDIN_RECORD", ""},
    {"ZENTROVE_PATCH_HOST_SUFFIX", ".patch.zentrove.net"},
};
// Ties the row count to the last enumerator, so a setting added at the end must be named here too.
// The order of the rows is not checked and has to be kept by hand.
static_assert(sizeof kSettings / sizeof kSettings[0] == static_cast<size_t>(Setting::kPatchHostSuffix) + 1);

const Entry& EntryOf(Setting setting) {
    return kSettings[static_cast<size_t>(setting)];
}

// Digits only, so "-5", " 5" and "5ms" are refused. "4294967296" passes that check but overflows
// in from_chars, which reports an error and leaves *out as it was.
bool ParseMilliseconds(const std::string& text, uint32_t* out) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *out);
    return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

const char* SettingName(Setting setting) {
    return EntryOf(setting).name;
}

const char* SettingDefault(Setting setting) {
    return EntryOf(setting).fallback;
}

std::optional<std::string> FindSetting(Setting setting) {
    const char* value = std::getenv(EntryOf(setting).name);
    if (value == nullptr) {
        return std::nullopt;
    }
    // Copied at once, since a later change to the environment may invalidate the pointer from
    // getenv.
    return std::string(value);
}

std::string GetSetting(Setting setting) {
    std::optional<std::string> value = FindSetting(setting);
    return value && !value->empty() ? *value : std::string(EntryOf(setting).fallback);
}

uint32_t GetMillisecondsSetting(Setting setting) {
    // A value of "0" is valid and gives 0, not the default. The same 0 results when neither the
    // value nor the fallback is a number.
    uint32_t ms = 0;
    if (std::optional<std::string> value = FindSetting(setting); value && ParseMilliseconds(*value, &ms)) {
        return ms;
    }
    ParseMilliseconds(EntryOf(setting).fallback, &ms);
    return ms;
}

// Shares the digit parser, but has no default: uid 0 is root, so an unreadable value must stay
// distinct from it.
std::optional<uint32_t> GetElevationRequesterUid() {
    const char* value = std::getenv("PKEXEC_UID");
    uint32_t uid = 0;
    if (value == nullptr || !ParseMilliseconds(value, &uid)) {
        return std::nullopt;
    }
    return uid;
}

}  // namespace zn::platform
