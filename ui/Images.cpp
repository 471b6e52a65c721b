/*
 * Turns a resource name into a shared cairo surface. A JSON property passes through the asset
 * resolver to become a name, the name is looked up in a map, and a miss is decoded from disk and
 * stored, failures included. One lock covers lookup and store together.
 */
#include "ui/Images.h"

#include <cairo.h>

#include <map>
#include <string>

#include "agent/JsonGetters.h"
#include "core/thread/Lock.h"
#include "ui/Resolvers.h"
#include "ui/Resources.h"

namespace ui {
namespace {

Corvanth::Lock::LazyMutex cacheMutex;

// Under cacheMutex. Made on first use and kept to the end of the process, as
// are the images in it.
std::map<std::string, cairo_surface_t*>& Cache() {
    static auto* cache = new std::map<std::string, cairo_surface_t*>;
    return *cache;
}

cairo_surface_t* ReadImage(const std::string& name) {
    const size_t dot = name.rfind('.');
    const std::string base = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string type = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    const std::string path = FindResource(base, type);
    if (path.empty())
        return nullptr;
    cairo_surface_t* image = cairo_image_surface_create_from_png(path.c_str());
    // Cairo reports a failed load through an error surface, not a null pointer, so only the status
    // tells; callers get null instead and need one test.
    if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(image);
        return nullptr;
    }
    return image;
}

}  // namespace

cairo_surface_t* GetImage(const char* name) {
    // Held through the decode as well, so two threads asking for the same new name cannot both
    // load it.
    Corvanth::Lock::ScopedLock lock(Corvanth::Lock::GetLazyMutex(&cacheMutex));
    const std::string key = name != nullptr ? name : "";
    auto& cache = Cache();
    auto it = cache.find(key);
    if (it != cache.end())
        return it->second;
    cairo_surface_t* image = ReadImage(key);
    cache.emplace(key, image);
    return image;
}

cairo_surface_t* LoadImage(const json::Object& properties, const char* property) {
    std::string value;
    if (!JsonGetString(properties, property, value))
        return nullptr;
    const Resolver resolver = GetAssetResolver();
    return GetImage((resolver ? resolver(value) : value).c_str());
}

}  // namespace ui
