/*
 * Reads a JSON settings document into one program-wide Settings record and answers lookups from
 * it. Settings::Get gathers its sources and calls GetLoaded, which takes the load mutex and runs
 * LoadSettings only while Loaded is false. LoadSettings fetches the text, parses it and hands the
 * root object to ParseSettings, which calls itself on the chosen product's object when there is a
 * game map. DetectGameLocale and GetResource go through Settings::Get, so either may be the call
 * that triggers the load.
 */
#include "bootstrapper/Settings.h"

#include <mutex>

#include "bootstrapper/CommandLine.h"
#include "bootstrapper/GameLocale.h"
#include "core/log/Log.h"
#include "json/Exception.h"
#include "json/Reader.h"
#include "ui/Resources.h"

namespace Bootstrapper {
namespace {

using zntv::log::MainSource;

AppInfo* gAppInfo = nullptr;
std::mutex gLoadMutex;

constexpr char kInterstitialScreen[] = "screen.interstitial";
constexpr char kGameLocaleTypeEw2[] = "ew2";
constexpr char kGameLocaleTypeHlm[] = "hlm";

// Optional members count only when present and of their kind.
void ReadFlag(const json::Object& object, const char* name, bool* out) {
    // As gives null for a value of another kind, so such a member is passed over like an absent
    // one and *out keeps what it held.
    if (const json::UnknownElement* element = object.Find(name)) {
        if (const json::Boolean* value = element->As<json::Boolean>())
            *out = value->Value();
    }
}

void ReadText(const json::Object& object, const char* name, std::string* out) {
    if (const json::UnknownElement* element = object.Find(name)) {
        if (const json::String* value = element->As<json::String>())
            *out = value->Value();
    }
}

bool ReadRequiredText(const json::Object& object, const char* name, std::string* out) {
    if (const json::UnknownElement* element = object.Find(name)) {
        if (const json::String* value = element->As<json::String>()) {
            *out = value->Value();
            // An empty string counts as present, while a member of another kind falls through and
            // is logged as missing.
            return true;
        }
    }
    ZNTV_LOG(MainSource, zntv::log::kLevelInfo) << "Missing Setting: " << name;
    return false;
}

// Every member's value as a string; the wrong kind anywhere throws.
template <class Map>
void ReadTextMap(const json::Object& object, const char* name, Map* out) {
    const json::UnknownElement* element = object.Find(name);
    if (element == nullptr)
        return;
    // Get throws where As would give null. Entries are stored one by one, so those before a bad
    // value stay in the map.
    for (const json::Object::Member& member : element->Get<json::Object>())
        (*out)[member.name] = member.element.Get<json::String>().Value();
}

bool DetectEw2Locale(const std::string& folder, std::string* locale) {
    return DetectStrategyGameLocale(folder, *locale);
}
bool DetectHlmLocale(const std::string& folder, std::string* locale) {
    return DetectRolePlayingGameLocale(folder, *locale);
}

}  // namespace

namespace internal {

// Values go straight into the record, so a false result or an exception can leave it partly
// filled.
bool ParseSettings(Settings& record, const json::Object& object, const SettingsSources& sources) {
    if (const json::UnknownElement* mapElement = object.Find("game_map")) {
        const json::Object& map = mapElement->Get<json::Object>();
        record.HasGameMap = true;
        std::string uid = sources.game;
        // Only the last underscore cuts: "ab_cd_ef" gives "ab_cd", and a name without one is used
        // whole.
        if (size_t cut = uid.rfind('_'); cut != std::string::npos)
            uid.erase(cut);
        // With no game option the map's first product is taken. An empty map leaves nothing for
        // Find to match, so the result is false.
        if (sources.game.empty()) {
            ZNTV_LOG(MainSource, zntv::log::kLevelError) << "No required UID specified for settings";
            uid = map.empty() ? std::string() : map.begin()->name;
        }
        const json::UnknownElement* product = map.Find(uid);
        if (product == nullptr)
            return false;
        return ParseSettings(record, product->Get<json::Object>(), sources);
    }

    ReadFlag(object, "HasLocaleSpecificUid", &record.HasLocaleSpecificUid);
    ReadFlag(object, "IsLanthorTool", &record.IsLanthorTool);
    ReadFlag(object, "IsLauncher", &record.IsLauncher);
    ReadText(object, "DefaultLocale", &record.DefaultLocale);
    ReadText(object, "DefaultRegion", &record.DefaultRegion);
    ReadText(object, "DetermineLocaleType", &record.DetermineLocaleType);
    // The &= operator evaluates its right side even after a false, where && would stop, so one
    // load logs every missing member.
    bool complete = true;
    complete &= ReadRequiredText(object, "BaseSetupName", &record.BaseSetupName);
    complete &= ReadRequiredText(object, "ProductUid", &record.ProductUid);
    complete &= ReadRequiredText(object, "SetupProductCode", &record.SetupProductCode);
    complete &= ReadRequiredText(object, "ClientProductCode", &record.ClientProductCode);
    ReadTextMap(object, "resource_map", &record.ResourceMap);
    ReadTextMap(object, "launch_options", &record.LaunchOptions);
    // An unset function gives false here, since calling it would throw std::bad_function_call. The
    // answer has no effect on completeness.
    record.HasInterstitialScreen = sources.hasJsonResource && sources.hasJsonResource(kInterstitialScreen);
    return complete;
}

bool LoadSettings(Settings& record, const SettingsSources& sources) {
    ZNTV_LOG(MainSource, zntv::log::kLevelInfo) << "Initializing settings";
    std::string text;
    if (sources.loadDocument)
        sources.loadDocument(&text);
    bool parsed = false;
    // Exceptions other than JSON errors pass to the caller with Loaded still false, and the
    // lock_guard in GetLoaded frees the mutex on the way.
    try {
        json::Object document;
        json::Reader::Read(document, text);
        parsed = ParseSettings(record, document, sources);
    } catch (const json::Exception&) {
        parsed = false;
    }
    if (parsed) {
        record.Loaded = true;
        ZNTV_LOG(MainSource, zntv::log::kLevelInfo) << "Successfully initialized settings";
        return true;
    }
    ZNTV_LOG(MainSource, zntv::log::kLevelError) << "Failed to parse settings";
    return false;
}

// The mutex is not recursive, so the functions in sources must not call Settings::Get, or an
// AppInfo getter that does, during a load.
Settings& GetLoaded(Settings& record, const SettingsSources& sources) {
    // A failed load is repeated by whichever thread asks next.
    std::lock_guard lock(gLoadMutex);
    if (!record.Loaded)
        LoadSettings(record, sources);
    return record;
}

}  // namespace internal

Settings& Settings::Get() {
    static Settings settings;
    internal::SettingsSources sources;
    sources.loadDocument = [](std::string* text) { return ui::LoadSettingsResource(text); };
    sources.hasJsonResource = [](const std::string& name) { return ui::HasJsonResource(name); };
    sources.game = GetInstallerOptions().game;
    return internal::GetLoaded(settings, sources);
}

AppInfo& AppInfo::Get() {
    if (gAppInfo == nullptr)
        gAppInfo = new AppInfo;
    return *gAppInfo;
}

// References handed out by AppInfo::Get end here. Setting the pointer to null lets a later Get
// make a new object and makes a second Release harmless.
void AppInfo::Release() {
    delete gAppInfo;
    gAppInfo = nullptr;
}

bool AppInfo::DetectGameLocale(const std::string& folder, std::string* locale) const {
    const std::string& type = Settings::Get().DetermineLocaleType;
    if (type == kGameLocaleTypeEw2)
        return DetectEw2Locale(folder, locale);
    if (type == kGameLocaleTypeHlm)
        return DetectHlmLocale(folder, locale);
    return false;
}

bool AppInfo::GetResource(std::string* name) const {
    const auto& map = Settings::Get().ResourceMap;
    if (map.empty())
        return false;
    // The lookup is a single step: with entries a to b and b to c, the name "a" becomes "b", not
    // "c".
    auto found = map.find(*name);
    if (found == map.end())
        return false;
    *name = found->second;
    return true;
}

}  // namespace Bootstrapper
