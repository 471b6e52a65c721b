/*
 * Sets up a run's file logging and prunes the log folder. Pruning works in two phases: a listing
 * sorts matching files into expired ones and per-prefix groups, then deletion starts once the
 * listing has completed. Both phases share one list of doomed names, so age and count limits end
 * in the same removal loop.
 */
#include "core/log/LogFiles.h"

#include <algorithm>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <utility>

#include "core/log/Log.h"
#include "core/log/Sinks.h"
#include "core/log/internal/LogFileNames.h"

namespace zntv::log {

namespace {
constexpr int kMaxAgeDays = 14;
constexpr size_t kKeptPerPrefix = 15;

using Dated = std::pair<boost::posix_time::ptime, std::string>;  // (modified, name)
}  // namespace

void Initialize(const std::string& folder, const std::string& fileName) {
    // Enabled before the sink exists, because `ShutdownSinks` does nothing while logging is not
    // enabled and would leave the sink undeleted.
    EnableLogging();
    const std::string path = StampLogFileName(internal::JoinLogPath(folder, fileName));
    AddSink(new FileSink(path, false));
}

std::string StampLogFileName(const std::string& path) {
    return internal::StampPath(path, boost::posix_time::microsec_clock::universal_time());
}

void RemoveOldLogFiles(const std::string& folder, const std::vector<std::string>& prefixes) {
    namespace fs = boost::filesystem;
    // UTC on both sides: `from_time_t` below also yields UTC, so the local time zone never shifts
    // the limit.
    const boost::posix_time::ptime cutoff =
        boost::posix_time::microsec_clock::universal_time() - boost::gregorian::days(kMaxAgeDays);

    boost::system::error_code error;
    fs::directory_iterator it(fs::path(folder), error);
    if (error)
        return;
    std::vector<Dated> doomed;  // expired files, in listing order
    std::vector<std::vector<Dated>> groups(prefixes.size());
    for (const fs::directory_iterator end; it != end;) {
        const std::string name = it->path().filename().string();
        if (boost::algorithm::iends_with(name, ".log")) {
            const auto prefix = std::find_if(prefixes.begin(), prefixes.end(), [&](const std::string& p) {
                return boost::algorithm::istarts_with(name, p);
            });
            if (prefix != prefixes.end()) {
                boost::system::error_code timeError;
                const std::time_t modified = fs::last_write_time(it->path(), timeError);
                // A file whose time cannot be read joins neither list and so stays.
                if (!timeError) {
                    Dated file(boost::posix_time::from_time_t(modified), name);
                    // A file exactly at the cutoff is kept; expired files do not count towards
                    // their prefix's 15.
                    if (file.first >= cutoff)
                        groups[prefix - prefixes.begin()].push_back(std::move(file));
                    else
                        doomed.push_back(std::move(file));
                }
            }
        }
        it.increment(error);
        if (error)
            return;  // a listing that broke off part-way deletes nothing
    }
    for (auto& group : groups) {
        if (group.size() <= kKeptPerPrefix)
            continue;
        std::sort(group.begin(), group.end());  // oldest first, ties by name
        // With 17 files, the range covers the first two, the oldest. The size check above keeps
        // `end() - 15` inside the vector.
        doomed.insert(doomed.end(), group.begin(), group.end() - kKeptPerPrefix);
    }
    for (const auto& [modified, name] : doomed) {
        ZNTV_LOG(MainSource, kLevelDebug) << "Removing old/extra log file: " << name;
        // The same file the listing found: the folder and the name joined, whether
        // or not the folder ends with a separator.
        boost::system::error_code removeError;
        // A failed removal is ignored, and the loop goes on to the next name.
        fs::remove(fs::path(internal::JoinLogPath(folder, name)), removeError);
    }
}

}  // namespace zntv::log
