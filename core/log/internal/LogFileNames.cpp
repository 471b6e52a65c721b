#include "core/log/internal/LogFileNames.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <vector>

#include "core/file/Paths.h"

namespace zntv::log::internal {

std::string StampPath(const std::string& path, const boost::posix_time::ptime& time) {
    // to_iso_string gives "YYYYMMDDThhmmss" and ".ffffff" only for a non-zero
    // fraction.
    const std::string stamp = boost::posix_time::to_iso_string(time);
    const auto dot = path.rfind('.');
    if (dot == std::string::npos)
        return path + "-" + stamp;
    return path.substr(0, dot) + "-" + stamp + path.substr(dot);
}

std::string JoinLogPath(const std::string& folder, const std::string& name) {
    // Room for both parts, one separator and the terminator: the join is never cut.
    std::vector<char> joined(folder.size() + name.size() + 2);
    Corvanth::File::PathJoin(joined.data(), static_cast<int>(joined.size()), folder.c_str(), name.c_str());
    return joined.data();
}

}  // namespace zntv::log::internal
