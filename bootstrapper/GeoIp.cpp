/*
 * Looks up the user's region and country and keeps the answer for later calls. GetGeoIpInfo starts
 * the request with OnHeader as the header callback and gCache as its target; ReadGeoIpHeaders
 * splits each piece into lines and ReadLine fills the two fields from them. OnHeader writes to
 * gCache without taking gMutex itself, so the request may run only while GetGeoIpInfo holds that
 * lock.
 */
#include "bootstrapper/GeoIp.h"

#include <curl/curl.h>

#include <cstring>
#include <mutex>

#include "BootstrapperAnalytics/PerformRequest.h"
#include "platform/Environment.h"

namespace zta {
namespace {

constexpr char kPath[] = "/geoip";
constexpr char kRegionHeader[] = "X-Geoip-Region";
constexpr char kCountryHeader[] = "X-Geoip-Country";
constexpr char kFallbackRegion[] = "US";
constexpr char kChina[] = "CN";
constexpr char kSoutheastAsia[] = "SEA";
constexpr char kSingapore[] = "SG";
constexpr int kMaxRedirects = 5;
constexpr int kAttempts = 1;
constexpr long kNoContent = 204;

std::mutex gMutex;
GeoIpInfo gCache;  // guarded by gMutex

// Changes ASCII letters only, whatever the C locale: " sea\r" gives "SEA", and a value of blanks
// gives an empty string.
std::string TrimmedUpper(const std::string& text) {
    const char* space = " \t\r\n\f\v";
    const size_t first = text.find_first_not_of(space);
    if (first == std::string::npos)
        return "";
    std::string value = text.substr(first, text.find_last_not_of(space) - first + 1);
    for (char& c : value) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return value;
}

void ReadLine(const std::string& line, GeoIpInfo* info) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos)
        return;
    const std::string name = line.substr(0, colon);
    const std::string value = TrimmedUpper(line.substr(colon + 1));
    // Country CN sets the region even over one already read. Otherwise the first non-empty region
    // stays, so CN followed by region SEA remains CN, while SEA alone is stored as SG.
    if (name == kCountryHeader) {
        info->country = value;
        if (value == kChina)
            info->region = kChina;  // the country decides, whatever came first
    } else if (info->region.empty() && name == kRegionHeader) {
        info->region = value == kSoutheastAsia ? kSingapore : value;
    }
}

size_t OnHeader(char* data, size_t size, size_t count, void* cache) {
    const size_t length = size * count;
    // libcurl aborts the transfer when the callback returns anything but the length it passed, so
    // 0 turns a refused piece into a failed request.
    return internal::ReadGeoIpHeaders(data, length, static_cast<GeoIpInfo*>(cache)) == 0 ? 0 : length;
}

}  // namespace

namespace internal {

size_t ReadGeoIpHeaders(const char* data, size_t count, GeoIpInfo* info) {
    if (count == 0)
        return count;
    if (std::memchr(data, '\0', count) != nullptr)
        return 0;
    const std::string piece(data, count);
    for (size_t at = 0; at < piece.size();) {
        size_t end = piece.find('\n', at);
        std::string line = piece.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (end != std::string::npos && !line.empty() && line.back() == '\r')
            line.pop_back();
        ReadLine(line, info);
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return count;
}

}  // namespace internal

GeoIpInfo GetGeoIpInfo() {
    std::lock_guard lock(gMutex);
    if (!gCache.region.empty())
        return gCache;
    const std::string url =
        "http://" + zn::platform::GetSetting(zn::platform::Setting::kRedirectHost) + kPath;
    const auto [result, status] = analytics::http::PerformRequest(
        url,
        [](CURL* handle) {
            curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &OnHeader);
            curl_easy_setopt(handle, CURLOPT_HEADERDATA, &gCache);
        },
        "GET", {}, "", kMaxRedirects, kAttempts, nullptr, 0);
    if (result == CURLE_OK && status == kNoContent)
        return gCache;
    // Headers of a failed request may already have filled gCache; without this reset a region
    // among them would be returned as the cached answer next time.
    gCache = GeoIpInfo();
    return GeoIpInfo{kFallbackRegion, ""};
}

}  // namespace zta
