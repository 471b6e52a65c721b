// Pieces of the log-file naming, split out so that a fixed instant can be used.
// Pure functions; any thread.
#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <string>

namespace zntv::log::internal {

// `path` with the compact ISO form of `time` inserted before its last '.' (or
// appended with "-" when it has none).
std::string StampPath(const std::string& path, const boost::posix_time::ptime& time);

// `folder` joined with `name` by the core path join.
std::string JoinLogPath(const std::string& folder, const std::string& name);

}  // namespace zntv::log::internal
