#include "bootstrapper/Settings.h"

namespace Bootstrapper {
namespace {

AppInfo* gAppInfo = nullptr;

Settings MakeFixture() {
    Settings s;
    s.ProductUid = "zntv";
    s.SetupProductCode = "ZNTVSETUP";
    return s;
}

}  // namespace

Settings& Settings::Get() {
    static Settings settings = MakeFixture();
    return settings;
}

AppInfo& AppInfo::Get() {
    if (gAppInfo == nullptr)
        gAppInfo = new AppInfo;
    return *gAppInfo;
}

void AppInfo::Release() {
    delete gAppInfo;
    gAppInfo = nullptr;
}

}  // namespace Bootstrapper
