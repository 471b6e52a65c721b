// The user's region and country as the geo-IP service sees them.
//
// One GET of "/geoip" on the redirect host (ZENTROVE_REDIRECT_HOST), which
// answers in its headers "X-Geoip-Region" and "X-Geoip-Country"; only a 204
// counts. The answer is cached for the process once it names a region; any
// failure answers region "US" with no country and is asked again next time.
// The transfer is the analytics one, with its connect and idle time limits.
//
// Any thread may call GetGeoIpInfo; one lock is held for the whole call, so
// callers that come together cause one request.
#pragma once

#include <cstddef>
#include <string>

namespace zta {

struct GeoIpInfo {
    std::string region;
    std::string country;
};

GeoIpInfo GetGeoIpInfo();

namespace internal {
// The response-header handler of the lookup: `count` pieces of one byte at
// `data` (libcurl's size is 1) read into `info`. 0 aborts: a piece holding a
// NUL byte.
size_t ReadGeoIpHeaders(const char* data, size_t count, GeoIpInfo* info);
}  // namespace internal

}  // namespace zta
