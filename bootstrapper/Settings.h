// The product's settings and the stateless front of named getters over them.
//
// Until the bundle's settings document is read, the record holds fixed
// fixture values (the product "zntv", Setup mode, no game map); tests that run
// the worker in-process may change them before the Bootstrap is made. The
// record lives from first use to exit; it is filled before any other thread
// reads it, and nothing writes it after that. AppInfo is made on first use and
// released by the Bootstrap's destructor.
#pragma once

#include <string>

namespace Bootstrapper {

struct Settings {
    std::string ProductUid;
    std::string SetupProductCode;
    bool HasLocaleSpecificUid = false;
    bool HasGameMap = false;  // also marks the conversion variant
    bool IsLauncher = false;

    static Settings& Get();
};

class AppInfo {
  public:
    static AppInfo& Get();
    static void Release();

    std::string GetProductUid() const { return Settings::Get().ProductUid; }
    std::string GetSetupProductCode() const { return Settings::Get().SetupProductCode; }
    bool HasLocaleSpecificUid() const { return Settings::Get().HasLocaleSpecificUid; }
};

}  // namespace Bootstrapper
