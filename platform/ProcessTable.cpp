/*
 * Builds process records from the text files and links under /proc. The listing walks the numeric
 * directory names and resolves each exe link, while a start time combines two sources: the tick
 * count cut from a process's stat line and the boot time from /proc/stat. Failures come back as an
 * empty list, false or 0.
 */
#include "platform/ProcessTable.h"

#include <dirent.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/Bundle.h"
#include "platform/SmallFile.h"

namespace zn::platform {

namespace {

int64_t BootTimeSeconds() {
    std::string stat;
    if (ReadSmallFile("/proc/stat", &stat) != 0)
        return 0;
    // The leading newline ties the match to the start of a line. The 7 characters skipped below
    // are that newline, "btime" and the blank.
    size_t at = stat.find("\nbtime ");
    if (at == std::string::npos)
        return 0;
    return std::strtoll(stat.c_str() + at + 7, nullptr, 10);
}

}  // namespace

std::vector<RunningProcess> ListRunningProcesses() {
    std::vector<RunningProcess> list;
    DIR* dir = opendir("/proc");
    if (!dir)
        return list;
    while (struct dirent* e = readdir(dir)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        // Names such as "self" or "." convert to 0, and a name with anything after its digits
        // leaves `end` short of the terminator.
        if (pid <= 0 || *end != '\0')
            continue;
        char link[64];
        snprintf(link, sizeof link, "/proc/%ld/exe", pid);
        char target[PATH_MAX];
        // readlink adds no terminator, so the length `n` alone bounds the text.
        ssize_t n = readlink(link, target, sizeof target - 1);
        if (n <= 0)
            continue;  // kernel threads, other users' processes, vanished ones
        RunningProcess p;
        p.pid = static_cast<pid_t>(pid);
        p.executable.assign(target, static_cast<size_t>(n));
        p.bundleLocation = BundleOfExecutable(p.executable);
        if (p.bundleLocation.empty())
            p.bundleLocation = p.executable;
        list.push_back(std::move(p));
    }
    closedir(dir);
    return list;
}

bool ReadProcessStat(pid_t pid, ProcessStat* stat) {
    std::string text;
    if (pid <= 0 || ReadSmallFile("/proc/" + std::to_string(pid) + "/stat", &text) != 0)
        return false;
    // The command name may itself hold ')' or blanks: it runs from the first '('
    // to the last ')'.
    size_t open = text.find('(');
    size_t close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return false;
    std::string command = text.substr(open + 1, close - open - 1);
    // After ") " come state (field 3) ... starttime (field 22).
    const char* p = text.c_str() + close + 1;
    unsigned long long start = 0;
    // Each round skips blanks and then one field; field 22 is converted instead of skipped.
    for (int field = 3; field <= 22; ++field) {
        while (*p == ' ')
            ++p;
        if (!*p)
            return false;
        if (field == 22) {
            char* end = nullptr;
            errno = 0;
            start = std::strtoull(p, &end, 10);
            if (end == p || errno != 0)
                return false;
            break;
        }
        while (*p && *p != ' ')
            ++p;
    }
    stat->command = std::move(command);
    stat->startTicks = start;
    return true;
}

int64_t ProcessStartUnixSeconds(pid_t pid) {
    ProcessStat st;
    long ticks = sysconf(_SC_CLK_TCK);
    int64_t boot = BootTimeSeconds();
    if (ticks <= 0 || boot <= 0 || !ReadProcessStat(pid, &st))
        return 0;
    // Whole seconds: boot 1000 and 250 ticks at 100 per second give 1002.
    return boot + static_cast<int64_t>(st.startTicks / static_cast<uint64_t>(ticks));
}

bool ProcessAlive(pid_t pid) {
    // To kill, 0 and negative ids mean process groups, not one process.
    if (pid <= 0)
        return false;
    // Signal 0 only checks and delivers nothing. An exited child not yet waited for still counts
    // as alive.
    return kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace zn::platform
