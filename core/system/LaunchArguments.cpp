/*
 * Passes launch arguments from a launcher to its child through a property list file named after
 * the launcher's process id. The launcher fills one process-wide dictionary, keyed by bundle path,
 * and changes reach the file only when it is written out. The child looks up its parent's file and
 * takes the entry for its own bundle, so the two meet only while the writer is the reader's direct
 * parent. A separate flag tells the launch code whether it can pass arguments on the command line
 * instead.
 */
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "core/system/Process.h"
#include "core/system/internal/LaunchServices.h"
#include "platform/Bundle.h"
#include "platform/PropertyList.h"

namespace Corvanth::Process {

namespace {

// Starts false and is only ever raised here; until then a plain launch passes no arguments.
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
    // Process id 4660 is 0x1234, so the digits read 0000000000001234.
    snprintf(name, sizeof name, "com.corvanth.core.arguments-%08X%08X.plist", psn.high, psn.low);
    if (folder.back() != '/')
        folder += '/';
    return folder + name;
}

// Replacing in place keeps one entry per path, which lets Erase stop at its first match.
void LaunchArgumentsDictionary::Set(std::string bundlePath, std::string lines) {
    for (auto& entry : entries_) {
        if (entry.first == bundlePath) {
            entry.second = std::move(lines);
            return;
        }
    }
    entries_.emplace_back(std::move(bundlePath), std::move(lines));
}

bool LaunchArgumentsDictionary::Erase(std::string_view bundlePath) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->first == bundlePath) {
            entries_.erase(it);
            return true;
        }
    }
    return false;
}

LaunchArgumentsDictionary& GetLaunchArgumentsDictionary() {
    // Kept for the process's life; never destroyed, so exit handlers may still use it.
    static auto* dictionary = new LaunchArgumentsDictionary(10);
    return *dictionary;
}

}  // namespace Corvanth::Process

// Writes the full dictionary, so an erased entry is absent from the new contents.
bool WriteLaunchArguments(const Corvanth::Process::LaunchArgumentsDictionary& dictionary) {
    using namespace Corvanth::Process;
    std::string path = GetLaunchArgumentsPath(SerialNumberOf(getpid()));
    if (path.empty())
        return false;
    zn::platform::PlistValue::Dict entries;
    entries.reserve(dictionary.entries().size());
    for (const auto& [bundle, lines] : dictionary.entries())
        entries.emplace_back(bundle, zn::platform::PlistValue::String(lines));
    return zn::platform::WritePlistFileAtomic(path, zn::platform::PlistValue::MakeDict(std::move(entries)));
}

std::string ReadLaunchArguments() {
    using namespace Corvanth::Process;
    // Our launcher is our parent.
    std::string path = GetLaunchArgumentsPath(SerialNumberOf(getppid()));
    zn::platform::PlistValue dictionary;
    if (path.empty() || !zn::platform::ReadPlistFile(path, &dictionary))
        return {};
    std::string bundle = zn::platform::MainBundlePath();
    // An entry that isn't a string counts as missing and falls through to the resolved path.
    if (const auto* v = dictionary.Find(bundle); v && v->IsString())
        return v->string();
    char real[4096];
    // Catches a launcher that stored the path with symbolic links resolved.
    if (realpath(bundle.c_str(), real)) {
        if (const auto* v = dictionary.Find(real); v && v->IsString())
            return v->string();
    }
    return {};
}
