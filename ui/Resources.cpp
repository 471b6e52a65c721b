#include "ui/Resources.h"

#include <fontconfig/fontconfig.h>
#include <glib-object.h>
#include <glib.h>
#include <pango/pangocairo.h>
#include <sys/stat.h>

#include <mutex>
#include <set>

#include "platform/Bundle.h"
#include "platform/SmallFile.h"

namespace ui {
namespace {

constexpr char kSettingsName[] = "Settings";
constexpr char kStringsName[] = "Strings";
constexpr char kJsonType[] = "json";
constexpr char kBinType[] = "bin";
constexpr char kFontConfigName[] = "fonts";
constexpr char kFontConfigType[] = "conf";

bool IsRegularFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::mutex locatorMutex;
BundleLocator* locator = nullptr;  // made on first set, never freed

std::string MainBundle() {
    BundleLocator current;
    {
        std::lock_guard lock(locatorMutex);
        if (locator != nullptr)
            current = *locator;
    }
    return current ? current() : zn::platform::MainBundlePath();
}

// The families of the pango font map over fontconfig. The bundle's own
// configuration goes into fontconfig first: the map reads it when it is made.
std::set<std::string> ListFamilies() {
    const std::string bundle = MainBundle();
    if (!bundle.empty()) {
        const std::string conf = BundleResourcePath(bundle, kFontConfigName, kFontConfigType);
        if (IsRegularFile(conf)) {
            FcConfig* config = FcConfigGetCurrent();
            FcConfigParseAndLoad(config, reinterpret_cast<const FcChar8*>(conf.c_str()), FcFalse);
        }
    }
    std::set<std::string> names;
    PangoFontMap* map = pango_cairo_font_map_new();
    if (map == nullptr)
        return names;
    PangoFontFamily** families = nullptr;
    int count = 0;
    pango_font_map_list_families(map, &families, &count);
    for (int i = 0; i < count; ++i) {
        if (const char* name = pango_font_family_get_name(families[i]))
            names.insert(name);
    }
    g_free(families);
    g_object_unref(map);
    return names;
}

}  // namespace

#if defined(ZN_SANITIZER_ADDRESS)
// Fontconfig keeps what a font listing builds to the end of the process, behind
// pointers the leak checker cannot follow; that is its own, not a leak of ours.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
#endif

#if defined(ZN_SANITIZER_THREAD)
// Pango loads fontconfig on a thread of its own and hands the result over
// through GLib, whose synchronisation the race checker cannot see; the
// accesses it reports are all inside those libraries, never ours.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libfontconfig.so\nrace:libglib-2.0.so\nrace:libpango-1.0.so\n";
}
#endif

std::string BundleResourcePath(const std::string& bundle, const std::string& name, const std::string& type) {
    std::string path = zn::platform::BundleResourcesPath(bundle) + "/" + name;
    if (!type.empty())
        path += "." + type;
    return path;
}

bool ReadResourceIn(const std::string& bundle, const std::string& name, const std::string& type,
                    std::string* out) {
    if (bundle.empty())
        return false;
    const std::string path = BundleResourcePath(bundle, name, type);
    if (!IsRegularFile(path))
        return false;
    std::string data;
    if (zn::platform::ReadSmallFile(path, &data) != 0)
        return false;
    *out = std::move(data);
    return true;
}

bool HasResourceIn(const std::string& bundle, const std::string& name, const std::string& type) {
    return !bundle.empty() && IsRegularFile(BundleResourcePath(bundle, name, type));
}

void SetMainBundleLocator(BundleLocator replacement) {
    std::lock_guard lock(locatorMutex);
    if (locator == nullptr)
        locator = new BundleLocator;
    *locator = std::move(replacement);
}

std::string FindResource(const std::string& name, const std::string& type) {
    const std::string bundle = MainBundle();
    if (bundle.empty())
        return {};
    std::string path = BundleResourcePath(bundle, name, type);
    return IsRegularFile(path) ? path : std::string();
}

bool LoadSettingsResource(std::string* text) {
    return ReadResourceIn(MainBundle(), kSettingsName, kJsonType, text);
}

bool HasJsonResource(const std::string& name) {
    return HasResourceIn(MainBundle(), name, kJsonType);
}

void LoadJsonResource(const char* name, std::string& text) {
    std::string data;
    if (name == nullptr || !ReadResourceIn(MainBundle(), name, kJsonType, &data) ||
        !g_utf8_validate(data.data(), static_cast<gssize>(data.size()), nullptr))
        data.clear();
    text = std::move(data);
}

bool LoadStringsResource(std::string* data) {
    return ReadResourceIn(MainBundle(), kStringsName, kBinType, data);
}

bool IsFontFamilyAvailable(const std::string& family) {
    static std::once_flag once;
    static const std::set<std::string>* families = nullptr;
    std::call_once(once, [] { families = new std::set<std::string>(ListFamilies()); });
    return families->count(family) != 0;
}

}  // namespace ui
