/*
 * Counts cores by reading each CPU's topology files under /sys and collecting the distinct pairs
 * in a set; the logical count comes straight from sysconf.
 */
#include "platform/ProcessorCount.h"

#include <dirent.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "platform/SmallFile.h"

namespace zn::platform {
namespace {

bool ReadNumber(const std::string& path, long* value) {
    std::string text;
    if (ReadSmallFile(path, &text) != 0)
        return false;
    char* end = nullptr;
    *value = std::strtol(text.c_str(), &end, 10);
    // Without a single digit strtol leaves `end` at the start, which tells an unreadable text from
    // a real 0.
    return end != text.c_str();
}

}  // namespace

uint32_t PhysicalCoreCount() {
    const std::string root = "/sys/devices/system/cpu/";
    DIR* dir = opendir(root.c_str());
    if (!dir)
        return 0;
    std::set<std::pair<long, long>> cores;
    while (dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        // The digit test keeps cpu0 but drops neighbours such as cpufreq and cpuidle.
        if (strncmp(name, "cpu", 3) != 0 || !isdigit(static_cast<unsigned char>(name[3])))
            continue;
        const std::string topology = root + name + "/topology/";
        long package = 0, core = 0;
        // Core ids repeat between packages, hence the pair. Two hardware threads that both report
        // (0, 3) add one entry.
        if (ReadNumber(topology + "physical_package_id", &package) && ReadNumber(topology + "core_id", &core))
            cores.emplace(package, core);
    }
    closedir(dir);
    return static_cast<uint32_t>(cores.size());
}

uint32_t OnlineProcessorCount() {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<uint32_t>(n) : 0;
}

}  // namespace zn::platform
