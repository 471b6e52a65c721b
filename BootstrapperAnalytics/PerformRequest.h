// One synchronous HTTP transfer on libcurl's easy interface: the transport of
// every analytics request, and the bootstrap controller's geo-IP lookup, which
// passes its own set-up callback (a response-header handler).
//
// Every transfer is bounded: it may take ZENTROVE_ANALYTICS_CONNECT_TIMEOUT_MS
// to connect, and it is given up when no byte has moved for
// ZENTROVE_ANALYTICS_IDLE_TIMEOUT_MS (both read when the transfer starts; the
// idleness is looked at whenever libcurl reports progress, at least about once a
// second). The whole transfer has no limit. A response body is read and
// dropped, never written to the program's output. The proxy is the one
// GetSystemProxy (SystemProxy.h) names for the URL, if any. The set-up callback runs after every
// option is set, so it may replace any of them (the body handler too).
//
// The caller's strings, map and body are only read, and only during the call;
// the body is not copied. Any thread may call it, several at once.
#pragma once

#include <curl/curl.h>

#include <boost/function.hpp>
#include <string>
#include <utility>

#include "BootstrapperAnalytics/Request.h"

namespace zta::analytics::http {

// Called with the easy handle once every option of PerformRequest is set.
using CurlSetupCallback = boost::function<void(CURL*)>;

// The result when no transfer was performed (tries of 0): one past the last
// libcurl result code of the version the system was written against.
inline constexpr int kNoTransferResult = 92;

// The user agent sent when the caller gives none.
inline constexpr char kDefaultUserAgentProduct[] = "Bootstrapper/";
inline constexpr char kApplicationVersion[] = "1.0.0.2696";

// Performs the transfer at most `tries` times, back to back, and stops at the
// first that succeeds. Returns (libcurl result of the last attempt, HTTP status
// received, 0 when none). A transfer given up for idleness answers
// CURLE_OPERATION_TIMEDOUT. Redirects are followed only when `maxRedirects` > 0,
// at most that many. A `bodyLength` of 0 sends no body and no Content-Length;
// otherwise the `bodyLength` bytes at `body` go out as they are. HTTP error
// statuses are ordinary outcomes.
std::pair<int, long> PerformRequest(const std::string& url, const CurlSetupCallback& setup,
                                    const std::string& method, const HeaderMap& headers,
                                    const std::string& userAgent, int maxRedirects, int tries,
                                    const char* body, int bodyLength);

}  // namespace zta::analytics::http
