/*
 * Collects the method, headers and body of one HTTP exchange, passes them to PerformRequest and
 * wraps the resulting status in a response for the callback. Headers and body must be set before
 * Execute, which reads them directly from the request.
 */
#include "BootstrapperAnalytics/AnalyticsRequest.h"

#include <boost/make_shared.hpp>
#include <cstring>

#include "BootstrapperAnalytics/PerformRequest.h"

namespace zta::analytics::http {
namespace {

constexpr int kRedirectsWhenFollowing = 5;
constexpr int kAttempts = 1;

}  // namespace

const char* MethodText(int methodCode) {
    switch (methodCode) {
        case kMethodGet:
            return "GET";
        case kMethodPost:
            return "POST";
        default:
            return kUnknownMethod;
    }
}

AnalyticsRequest::AnalyticsRequest(const std::string& url, int methodCode)
    : url_(url), method_(MethodText(methodCode)) {}

void AnalyticsRequest::Prepare() {}

void AnalyticsRequest::DisableRedirects() {
    followRedirects_ = false;
}

void AnalyticsRequest::AddHeader(const std::string& name, const std::string& value) {
    headers_.emplace(name, value);
}

void AnalyticsRequest::SetBody(const char* data, int length) {
    // A negative length counts as 0, and then data is never read, so it may be null.
    const int32_t size = length > 0 ? length : 0;
    auto copy = std::make_unique<char[]>(static_cast<size_t>(size));
    if (size > 0)
        std::memcpy(copy.get(), data, static_cast<size_t>(size));
    body_ = std::move(copy);
    bodyLength_ = size;
    AddHeader("Content-Type", "text/plain");
}

void AnalyticsRequest::Execute(const ResponseCallback& callback) {
    // Only outcome.second, the status, reaches the callback; outcome.first is dropped. An empty
    // callback is allowed and discards the result.
    const std::pair<int, long> outcome =
        PerformRequest(url_, CurlSetupCallback(), method_, headers_, std::string(),
                       followRedirects_ ? kRedirectsWhenFollowing : 0, kAttempts, body_.get(), bodyLength_);
    if (callback)
        callback(boost::make_shared<AnalyticsResponse>(static_cast<int32_t>(outcome.second)));
}

}  // namespace zta::analytics::http
