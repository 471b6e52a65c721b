#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "core/system/Process.h"
#include "core/system/internal/LaunchServices.h"
#include "platform/Bundle.h"

namespace Corvanth::Process {

namespace {

constinit std::atomic<bool> gLaunchServices{false};

// A process serial number here is {0, process id}.
ProcessSerialNumber SerialNumberOf(pid_t pid) {
    return {0, static_cast<uint32_t>(pid)};
}

}  // namespace

namespace internal {

bool LaunchServicesAvailable() {
    return gLaunchServices.load(std::memory_order_acquire);
}

}  // namespace internal

void InitLaunchServices() {
    gLaunchServices.store(true, std::memory_order_release);
}

std::string GetLaunchArgumentsPath(const ProcessSerialNumber& psn) {
    std::string folder = internal::LaunchArgumentsFolder();
    if (folder.empty())
        return {};
    char name[64];
    snprintf(name, sizeof name, "com.corvanth.core.arguments-%08X%08X.plist", psn.high, psn.low);
    if (folder.back() != '/')
        folder += '/';
    return folder + name;
}

zn::platform::PlistValue& GetLaunchArgumentsDictionary() {
    // Kept for the process's life; never destroyed, so exit handlers may still use it.
    static zn::platform::PlistValue* dictionary = [] {
        auto* d = new zn::platform::PlistValue(zn::platform::PlistValue::MakeDict());
        d->dict().reserve(10);
        return d;
    }();
    return *dictionary;
}

}  // namespace Corvanth::Process

bool WriteLaunchArguments(const zn::platform::PlistValue& dictionary) {
    using namespace Corvanth::Process;
    std::string path = GetLaunchArgumentsPath(SerialNumberOf(getpid()));
    return !path.empty() && zn::platform::WritePlistFileAtomic(path, dictionary);
}

std::string ReadLaunchArguments() {
    using namespace Corvanth::Process;
    // Our launcher is our parent.
    std::string path = GetLaunchArgumentsPath(SerialNumberOf(getppid()));
    zn::platform::PlistValue dictionary;
    if (path.empty() || !zn::platform::ReadPlistFile(path, &dictionary))
        return {};
    std::string bundle = zn::platform::MainBundlePath();
    if (const auto* v = dictionary.Find(bundle); v && v->IsString())
        return v->string();
    char real[4096];
    if (realpath(bundle.c_str(), real)) {
        if (const auto* v = dictionary.Find(real); v && v->IsString())
            return v->string();
    }
    return {};
}
