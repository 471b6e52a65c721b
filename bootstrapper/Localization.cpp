#include "bootstrapper/Localization.h"

#include <mutex>

namespace Bootstrapper {
namespace {

std::mutex gMutex;
std::string gLocale = "enUS";

}  // namespace

std::string Localization::GetLocale() {
    std::lock_guard lock(gMutex);
    return gLocale;
}

bool Localization::SetLocale(const std::string& code) {
    if (code.empty())
        return false;
    std::lock_guard lock(gMutex);
    gLocale = code;
    return true;
}

}  // namespace Bootstrapper
