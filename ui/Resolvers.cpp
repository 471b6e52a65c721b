#include "ui/Resolvers.h"

#include <mutex>

namespace ui {
namespace {

// Set by the controller before any screen exists, read by screens on the
// main thread; the mutex only keeps a late setter honest.
std::mutex resolverMutex;
Resolver textResolver;
Resolver assetResolver;
std::string defaultFace = kBuiltInFace;

}  // namespace

void SetTextResolver(Resolver resolver) {
    std::lock_guard lock(resolverMutex);
    textResolver = std::move(resolver);
}

void SetAssetResolver(Resolver resolver) {
    std::lock_guard lock(resolverMutex);
    assetResolver = std::move(resolver);
}

Resolver GetTextResolver() {
    std::lock_guard lock(resolverMutex);
    return textResolver;
}

Resolver GetAssetResolver() {
    std::lock_guard lock(resolverMutex);
    return assetResolver;
}

void ResolveInto(const Resolver& resolver, const std::string& key, std::string& target) {
    if (!key.empty())
        target = resolver ? resolver(key) : key;
}

void UpdateDefaultFace(const std::string& family) {
    std::lock_guard lock(resolverMutex);
    defaultFace = family.empty() ? kBuiltInFace : family;
}

std::string DefaultFace() {
    std::lock_guard lock(resolverMutex);
    return defaultFace;
}

}  // namespace ui
