/*
 * Collects one event in named slots and, on Dispatch, turns it into a single form-encoded body
 * posted through the request processor. Write sorts a field by name and value type: known text
 * fields are stored raw and escaped in Serialize, while numbered dimensions and metrics become
 * finished "&cd" or "&cm" entries at once. Dispatch checks the enabled flag, the hit type and
 * Validate before it creates a request. The posted task holds the request and not the sink, so the
 * sink may go away once Dispatch returns.
 */
#include "BootstrapperAnalytics/SinkMP.h"

// Has to stand before pcre2.h, which uses it to map the generic pcre2_ names to the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <curl/curl.h>
#include <pcre2.h>
#include <strings.h>

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <memory>
#include <sstream>

#include "BootstrapperAnalytics/Request.h"
#include "BootstrapperAnalytics/RequestProcessor.h"
#include "core/log/Log.h"
#include "core/net/InitializeCurl.h"
#include "platform/Environment.h"

namespace zta::analytics {
namespace {

constinit const zntv::log::LogSource MpSource("Analytics_MP", zntv::log::kLevelInfo, 0);

constexpr char kDimensionPattern[] = "dimension([1-9]+)+";
constexpr char kMetricPattern[] = "metric([1-9]+)+";
constexpr char kDefaultRegion[] = "US";

// The number the next valid hit carries.
std::atomic<int> gHitCounter{1};

// Percent-encodes a value for the form body: "a b&c" becomes "a%20b%26c", so a value cannot start
// a parameter of its own. The text from libcurl is copied and then released with curl_free. A
// failed escape gives an empty string.
std::string Escape(const std::string& text) {
    Corvanth::URL::InitializeCurl();
    char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
    if (escaped == nullptr)
        return "";
    std::string out(escaped);
    curl_free(escaped);
    return out;
}

// The size check comes first, so a text shorter than the prefix never matches. "Dimension3"
// matches "dimension".
bool StartsWithNoCase(const std::string& text, const char* prefix) {
    const size_t length = std::char_traits<char>::length(prefix);
    return text.size() >= length && strncasecmp(text.data(), prefix, length) == 0;
}

// Tests ASCII ranges instead of isalpha, so the locale has no say. "us" passes and keeps its case;
// "USA" and "U1" do not.
bool IsRegion(const std::string& region) {
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    return region.size() == 2 && letter(region[0]) && letter(region[1]);
}

// The index a custom field's name gives, or 0 when the name does not match.
int CustomIndex(const char* pattern, const std::string& name) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // Compiled anew on each call and freed on every return path by the unique_ptr. PCRE2_CASELESS
    // agrees with the caseless prefix test the callers make first.
    std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)> code(
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, PCRE2_CASELESS, &error,
                      &offset, nullptr),
        &pcre2_code_free);
    if (!code)
        return 0;
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
        pcre2_match_data_create_from_pattern(code.get(), nullptr), &pcre2_match_data_free);
    // pcre2_match returns one more than the highest group that was set, so 2 means group 1 holds
    // the digits. No match and errors are negative and end here too.
    if (!match || pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(name.data()), name.size(), 0, 0,
                              match.get(), nullptr) < 2)
        return 0;
    // Offsets come in pairs, so at[2] and at[3] bound group 1. The array belongs to the match data
    // and is valid only as long as that lives.
    const PCRE2_SIZE* at = pcre2_get_ovector_pointer(match.get());
    // The group's greedy digits take every digit 1 to 9 in its first round.
    int index = 0;
    // For "dimension12" the index goes 1, then 1 * 10 + 2 = 12. The limit is tested before each
    // step, so the largest result is 99999999 * 10 + 9 = 999999999, which fits an int.
    for (size_t i = at[2]; i < at[3] && index < 100000000; ++i)
        index = index * 10 + (name[i] - '0');
    return index;
}

void Warn(const std::string& line) {
    ZNTV_LOG(MpSource, zntv::log::kLevelWarning) << line;
}

}  // namespace

SinkMP::SinkMP(const std::string& trackingId, const std::string& documentHost,
               const std::string& applicationName) {
    header_.trackingId = trackingId;
    header_.applicationName = applicationName;
    pageview_.host = documentHost;
}

std::string SinkMP::CollectUrl() {
    return "http://" + zn::platform::GetSetting(zn::platform::Setting::kAnalyticsCollectHost) + "/collect";
}

void SinkMP::ApplySettings(const AnalyticsSettings& settings) {
    settings_ = settings;
}

// An unknown type leaves the hit type as it was; on a new sink that is kNone, which Dispatch
// refuses.
void SinkMP::SetType(const std::string& type) {
    if (type == "pageview")
        hitType_ = kPageview;
    else if (type == "event")
        hitType_ = kEvent;
    else if (type == "screenview")
        hitType_ = kScreenview;
}

// Stores one custom entry under its index; the first value for an index wins. Nothing is escaped
// here, so a string value must arrive escaped. "dimension3" with true becomes "&cd3=1".
template <typename T>
void SinkMP::WriteFieldCustom(const char* pattern, const char* prefix, Writers& writers,
                              const std::string& name, const T& value) {
    const int index = CustomIndex(pattern, name);
    if (index == 0)
        return;
    auto existing = writers.find(index);
    if (existing != writers.end()) {
        // Only the writer is stored, so it is run into a string to get the text for the log, which
        // is the whole entry, such as "&cd3=1".
        std::ostringstream kept;
        existing->second(kept);
        Warn("A value is already set for dimension at index " + std::to_string(index) +
             ", keeping existing value. existing_value=" + kept.str());
        return;
    }
    std::string text;
    if constexpr (std::is_same_v<T, bool>)
        text = value ? "1" : "0";
    else if constexpr (std::is_same_v<T, int32_t>)
        text = std::to_string(value);
    else
        text = value;
    // The closure owns the finished text, so neither the name nor the value has to outlive this
    // call.
    writers.emplace(index, [entry = "&" + std::string(prefix) + std::to_string(index) + "=" +
                                    text](std::ostream& out) { out << entry; });
}

// Names other than "value" and the metrics are dropped. A written value of -1 equals the unset
// mark, so Serialize leaves it out.
void SinkMP::Write(const Field<int32_t>& field) {
    if (field.name == "value")
        event_.value = field.value;
    else if (StartsWithNoCase(field.name, "metric"))
        WriteFieldCustom(kMetricPattern, "cm", customMetrics_, field.name, field.value);
}

void SinkMP::Write(const Field<bool>& field) {
    if (StartsWithNoCase(field.name, "dimension"))
        WriteFieldCustom(kDimensionPattern, "cd", customDimensions_, field.name, field.value);
}

// The fixed names compare exactly, the dimension prefix without case. Only dimension values are
// escaped here, because their writers put out the stored text as it is; escaping the others here
// would encode them twice.
void SinkMP::Write(const Field<std::string>& field) {
    const std::string& name = field.name;
    if (name == "pageview")
        pageview_.page = field.value;
    else if (name == "title")
        pageview_.title = field.value;
    else if (name == "category")
        event_.category = field.value;
    else if (name == "action")
        event_.action = field.value;
    else if (name == "label")
        event_.label = field.value;
    else if (name == "screen")
        screen_ = field.value;
    else if (StartsWithNoCase(name, "dimension"))
        WriteFieldCustom(kDimensionPattern, "cd", customDimensions_, name, Escape(field.value));
    else if (name == "user_agent_override")
        header_.userAgentOverride = field.value;
}

void SinkMP::SetContext(const Context& context) {
    header_.userLanguage = context.locale;
    header_.applicationVersion = context.version;
    header_.clientId = context.client_id;
    // Account id 0 counts as no user: userId stays empty and Serialize sends no "uid".
    if (context.account_id != 0)
        header_.userId = std::to_string(context.account_id);
    pageview_.region = context.region;
}

// Tests the header first, then what the hit type needs, and stops at the first failure, so a hit
// gives at most one warning. An empty region fails a pageview, while a malformed one such as "USA"
// passes and is replaced in Serialize.
bool SinkMP::Validate() const {
    const char* failure = nullptr;
    if (header_.applicationName.empty()) {
        failure = "[Header] missing application name";
    } else if (header_.applicationVersion.empty()) {
        failure = "[Header] missing application version";
    } else if (header_.protocolVersion != "1") {
        // Warns on its own because the message carries the version, while `failure` holds fixed
        // texts only.
        Warn(
            "Pre-dispatch validation failed: [Header] protocol version invalid or unspecified. "
            "protocol_version=" +
            header_.protocolVersion);
        return false;
    } else if (header_.trackingId.empty()) {
        failure = "[Header] missing tracking id";
    } else if (header_.clientId.empty()) {
        failure = "[Header] missing client id";
    } else if (hitType_ == kEvent && event_.category.empty()) {
        failure = "[Event] missing category";
    } else if (hitType_ == kEvent && event_.action.empty()) {
        failure = "[Event] missing action";
    } else if (hitType_ == kPageview && pageview_.host.empty()) {
        failure = "[Pageview] missing host";
    } else if (hitType_ == kPageview && pageview_.page.empty()) {
        failure = "[Pageview] missing page";
    } else if (hitType_ == kPageview && pageview_.region.empty()) {
        failure = "[Pageview] missing region";
    } else if (hitType_ == kScreenview && screen_.empty()) {
        failure = "[Screenview] missing screen";
    }
    if (failure != nullptr) {
        Warn(std::string("Pre-dispatch validation failed: ") + failure);
        return false;
    }
    return true;
}

// Call it once per hit and only after Validate: although const, it advances the shared hit
// counter. Custom entries come out in the hash map's order, which does not matter as each names
// its own index.
void SinkMP::Serialize(std::ostream& out) const {
    out << "v=" << header_.protocolVersion << "&tid=" << header_.trackingId << "&cid=" << header_.clientId
        << "&z=" << gHitCounter.fetch_add(1) << "&an=" << Escape(header_.applicationName)
        << "&av=" << Escape(header_.applicationVersion) << "&ul=" << header_.userLanguage;
    if (!header_.userAgentOverride.empty())
        out << "&ua=" << Escape(header_.userAgentOverride);
    if (!header_.userId.empty())
        out << "&uid=" << Escape(header_.userId);
    for (const auto& [index, writer] : customDimensions_)
        writer(out);
    for (const auto& [index, writer] : customMetrics_)
        writer(out);
    switch (hitType_) {
        case kEvent:
            out << "&t=event&ec=" << Escape(event_.category) << "&ea=" << Escape(event_.action);
            if (!event_.label.empty())
                out << "&el=" << Escape(event_.label);
            // 0 is a real value and is sent as "&ev=0"; only -1 means not set.
            if (event_.value != -1)
                out << "&ev=" << event_.value;
            break;
        case kPageview:
            // The region becomes the first label of the host: "de" with "example.test" gives
            // "de.example.test", and "D1" gives "US.example.test".
            out << "&t=pageview&dh=" << (IsRegion(pageview_.region) ? pageview_.region : kDefaultRegion)
                << "." << pageview_.host << "&dp=" << Escape(pageview_.page);
            if (!pageview_.title.empty())
                out << "&dt=" << Escape(pageview_.title);
            break;
        case kScreenview:
            out << "&t=screenview&cd=" << Escape(screen_);
            break;
        default:
            break;
    }
}

void SinkMP::Dispatch(RequestProcessor* processor) {
    if (!settings_.enabled)
        return;
    if (hitType_ == kNone) {
        Warn("Pre-dispatch validation failed: no protocol has not been specified.");
        return;
    }
    if (!Validate())
        return;
    const std::string url = CollectUrl();
    const boost::shared_ptr<http::Request> request = processor->CreateRequest(url, http::kMethodPost);
    if (!settings_.logPacket)
        request->Prepare();
    std::ostringstream hit;
    Serialize(hit);
    const std::string body = hit.str();
    request->SetBody(body.data(), static_cast<int>(body.size()));
    // Stays empty when responses are not logged. The lambda copies the URL because it runs after
    // Dispatch has returned.
    http::ResponseCallback callback;
    if (settings_.logResponse) {
        callback = [url](boost::shared_ptr<http::Response> response) {
            ZNTV_LOG(MpSource, zntv::log::kLevelDebug)
                << "Analytics response received. result_code=" << response->GetResultCode()
                << ", url=" << url;
        };
    }
    // The task's copy of the shared pointer keeps the request alive until it has run.
    processor->Submit([request, callback] { request->Execute(callback); });
}

}  // namespace zta::analytics
