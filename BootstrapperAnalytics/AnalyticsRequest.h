// The analytics library's request and response: one HTTP transfer through
// PerformRequest, made by AnalyticsEventProcessor::CreateRequest.
//
// A request starts without redirects, headers or body. SetBody copies the bytes
// into the request's own array, which lives as long as the request, so the
// transfer may use them without a copy. Execute performs the transfer once, on
// the calling thread (the sinks call it from a task on the "Analytics" thread),
// with no more than one attempt; a failed transfer still calls the callback,
// with whatever status arrived (0 when none). One thread at a time uses a request.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "BootstrapperAnalytics/Request.h"

namespace zta::analytics::http {

class AnalyticsResponse final : public Response {
  public:
    explicit AnalyticsResponse(int32_t resultCode) : resultCode_(resultCode) {}
    int GetResultCode() override { return resultCode_; }

  private:
    int32_t resultCode_;
};

class AnalyticsRequest final : public Request {
  public:
    AnalyticsRequest(const std::string& url, int methodCode);

    // Does nothing: the request needs no preparation.
    void Prepare() override;
    // Redirects are off from the start; this only keeps them off.
    void DisableRedirects() override;
    void AddHeader(const std::string& name, const std::string& value) override;
    // Replaces the body, and adds "Content-Type: text/plain" on every call (a
    // second call adds a second one). A length of 0 sends no body at all.
    void SetBody(const char* data, int length) override;
    void Execute(const ResponseCallback& callback) override;

  private:
    bool followRedirects_ = false;
    std::string url_;
    std::string method_;
    HeaderMap headers_;
    std::unique_ptr<char[]> body_;
    int32_t bodyLength_ = 0;
};

}  // namespace zta::analytics::http
