#include "BootstrapperAnalytics/PerformRequest.h"

#include <chrono>
#include <cstdint>
#include <vector>

#include "BootstrapperAnalytics/SystemProxy.h"
#include "core/net/InitializeCurl.h"
#include "platform/Environment.h"

namespace zta::analytics::http {
namespace {

using Clock = std::chrono::steady_clock;

// The answer is read to its end and dropped: without a body handler libcurl
// would write it to standard output, where a full pipe would stall the thread.
size_t DiscardBody(char*, size_t size, size_t count, void*) {
    return size * count;
}

// Ends a transfer when no byte has moved, either way, for `limit`. libcurl's own
// low-speed limit counts whole seconds only, so the clock is ours.
struct IdleWatch {
    explicit IdleWatch(uint32_t limitMs) : limit(limitMs) {}

    std::chrono::milliseconds limit;
    Clock::time_point lastMove;
    curl_off_t down = 0;
    curl_off_t up = 0;
    bool expired = false;

    void Start() {
        lastMove = Clock::now();
        down = up = 0;
        expired = false;
    }

    static int OnProgress(void* self, curl_off_t, curl_off_t downNow, curl_off_t, curl_off_t upNow) {
        auto* watch = static_cast<IdleWatch*>(self);
        const Clock::time_point now = Clock::now();
        if (downNow != watch->down || upNow != watch->up) {
            watch->down = downNow;
            watch->up = upNow;
            watch->lastMove = now;
            return 0;
        }
        if (now - watch->lastMove < watch->limit)
            return 0;
        watch->expired = true;
        return 1;  // aborts the transfer
    }
};

const std::string& DefaultUserAgent() {
    static const std::string agent = std::string(kDefaultUserAgentProduct) + kApplicationVersion;
    return agent;
}

}  // namespace

std::pair<int, long> PerformRequest(const std::string& url, const CurlSetupCallback& setup,
                                    const std::string& method, const HeaderMap& headers,
                                    const std::string& userAgent, int maxRedirects, int tries,
                                    const char* body, int bodyLength) {
    const std::string& defaultAgent = DefaultUserAgent();
    Corvanth::URL::InitializeCurl();
    CURL* handle = curl_easy_init();

    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());

    curl_slist* headerList = nullptr;
    for (const auto& [name, value] : headers)
        headerList = curl_slist_append(headerList, (name + ": " + value).c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headerList);

    curl_easy_setopt(handle, CURLOPT_USERAGENT, userAgent.empty() ? defaultAgent.c_str() : userAgent.c_str());

    std::vector<std::string> proxies;
    if (GetSystemProxy(std::string(url), proxies) && !proxies.empty())
        curl_easy_setopt(handle, CURLOPT_PROXY, proxies.front().c_str());

    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, maxRedirects > 0 ? 1L : 0L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, static_cast<long>(maxRedirects));
    curl_easy_setopt(handle, CURLOPT_FAILONERROR, 0L);

    if (bodyLength != 0) {
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body);
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(bodyLength));
    }

    // The bounds and the body handler come before the caller's set-up, which may replace them.
    IdleWatch idle(zn::platform::GetMillisecondsSetting(zn::platform::Setting::kAnalyticsIdleTimeoutMs));
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &DiscardBody);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(zn::platform::GetMillisecondsSetting(
                         zn::platform::Setting::kAnalyticsConnectTimeoutMs)));
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &IdleWatch::OnProgress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &idle);
    // Transfers run off the main thread: libcurl must not use signals for its timeouts.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);

    if (setup)
        setup(handle);

    int result = kNoTransferResult;
    for (int attempt = 0; attempt < tries; ++attempt) {
        idle.Start();
        result = curl_easy_perform(handle);
        if (result == CURLE_ABORTED_BY_CALLBACK && idle.expired)
            result = CURLE_OPERATION_TIMEDOUT;
        if (result == CURLE_OK)
            break;
    }

    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);

    curl_slist_free_all(headerList);
    curl_easy_cleanup(handle);
    return {result, status};
}

}  // namespace zta::analytics::http
