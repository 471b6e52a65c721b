// The product's settings: the bundle's settings document ("Settings.json"),
// read once into one program-wide record, and AppInfo, the stateless front of
// named getters over it.
//
// The document is a JSON object in leaf form (the product's members) or in
// game-map form ("game_map": product UID -> settings object, the UID taken
// from the "game" option). Settings::Get loads it on first call; a load that
// fails leaves `Loaded` false and keeps whatever it had stored, so the next
// Get loads again, with its log lines. Loads are serialised by a lock; the
// record itself is written only by a load, which in the normal start-up
// completes on the main thread before any other thread reads it. AppInfo is
// made on first use and released by the Bootstrap's destructor.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <unordered_map>

#include "json/Elements.h"

namespace Bootstrapper {

struct Settings {
    std::string DefaultLocale;
    std::string DefaultRegion;
    std::string BaseSetupName;
    std::string ProductUid;
    std::string SetupProductCode;
    std::string ClientProductCode;
    std::string DetermineLocaleType;
    bool HasLocaleSpecificUid = false;
    bool HasInterstitialScreen = false;
    bool IsLanthorTool = false;
    bool HasGameMap = false;  // also marks the conversion variant
    bool IsLauncher = false;
    bool Loaded = false;
    std::unordered_map<std::string, std::string> ResourceMap;
    std::map<std::string, std::string> LaunchOptions;

    // The program-wide record, loaded from the main bundle when not yet loaded.
    static Settings& Get();
};

namespace internal {

// What a load reads besides the document: the "game" option and the resource
// check. Get passes the installer options and the main bundle.
struct SettingsSources {
    std::function<bool(std::string*)> loadDocument;
    std::function<bool(const std::string&)> hasJsonResource;
    std::string game;
};

// One load into `record`, with its log lines: true when it succeeded (and set
// `Loaded`). Throws only what is not a JSON error.
bool LoadSettings(Settings& record, const SettingsSources& sources);
// What Get does with the program's record: `record`, loaded first (under the
// load lock) unless already loaded.
Settings& GetLoaded(Settings& record, const SettingsSources& sources);
// Reads one settings object into `record`; false when a required member is
// missing or the game map does not hold the product. A member of the wrong
// kind throws json::Exception.
bool ParseSettings(Settings& record, const json::Object& object, const SettingsSources& sources);

}  // namespace internal

class AppInfo {
  public:
    static AppInfo& Get();
    static void Release();

    std::string GetProductUid() const { return Settings::Get().ProductUid; }
    std::string GetSetupProductCode() const { return Settings::Get().SetupProductCode; }
    std::string GetSetupAppName() const { return Settings::Get().BaseSetupName + ".app"; }
    bool HasLocaleSpecificUid() const { return Settings::Get().HasLocaleSpecificUid; }
    bool IsLanthorTool() const { return Settings::Get().IsLanthorTool; }
    bool HasInterstitialScreen() const { return Settings::Get().HasInterstitialScreen; }
    // The locale of the installed legacy game the settings name ("ew2" or
    // "hlm", exactly); false, with `locale` unchanged, otherwise.
    bool DetectGameLocale(const std::string& folder, std::string* locale) const;
    // Replaces `name` by its entry of the resource map; false, leaving it, when
    // the map has none.
    bool GetResource(std::string* name) const;
};

}  // namespace Bootstrapper
