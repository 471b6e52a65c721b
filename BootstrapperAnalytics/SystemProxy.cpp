/*
 * Decides whether a URL goes through a proxy, using libcurl's URL parser for both the target and
 * the proxy setting. GetSystemProxy takes the target's scheme and host, lets IsExcluded compare
 * the host with the no_proxy list, and only then reads the variable for that scheme and has
 * ProxyEntry reduce it to "host:port". Each step that fails ends the search with false and an
 * empty list.
 */
#include "BootstrapperAnalytics/SystemProxy.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>

#include "platform/ProxyVariables.h"

namespace zta::analytics::http {
namespace {

constexpr char kDefaultProxyPort[] = "8080";

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Owns a string that curl_url_get allocates, which has to be released with curl_free; a null
// pointer is allowed there.
struct CurlText {
    char* text = nullptr;
    ~CurlText() { curl_free(text); }
};

// The lambda takes unsigned char because tolower is undefined for negative values, which a plain
// char can hold.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The part of a parsed URL, or nullopt when it has none.
std::optional<std::string> Part(CURLU* url, CURLUPart part) {
    CurlText value;
    if (curl_url_get(url, part, &value.text, 0) != CURLUE_OK || value.text == nullptr)
        return std::nullopt;
    return std::string(value.text);
}

// The flag lets schemes that libcurl does not support parse as well; the callers then turn them
// away by name.
UrlHandle Parse(const std::string& text) {
    UrlHandle url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return nullptr;
    return url;
}

// "[::1]" compares as "::1", as no_proxy writes it.
std::string Unbracketed(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2);
    return host;
}

// Whether the comma-separated `list` names `host`: "*", the same name, or a
// domain that `host` lies below (".example.test" and "example.test" alike).
bool IsExcluded(const std::string& host, const std::string& list) {
    // Expects `host` in lower case and without brackets; the entries are trimmed and lowered here.
    // For entry "example.test", host "a.example.test" matches because the character at 14 - 12 - 1
    // = 1 is a dot, while "myexample.test" has a "y" there and does not.
    size_t begin = 0;
    while (begin <= list.size()) {
        size_t end = list.find(',', begin);
        if (end == std::string::npos)
            end = list.size();
        std::string entry = list.substr(begin, end - begin);
        const size_t first = entry.find_first_not_of(" \t");
        const size_t last = entry.find_last_not_of(" \t");
        entry = first == std::string::npos ? "" : Lower(entry.substr(first, last - first + 1));
        if (entry == "*")
            return true;
        if (!entry.empty() && entry.front() == '.')
            entry.erase(0, 1);
        if (!entry.empty() && (host == entry || (host.size() > entry.size() && host.ends_with(entry) &&
                                                 host[host.size() - entry.size() - 1] == '.')))
            return true;
        begin = end + 1;
    }
    return false;
}

// "host:port" of an http:// or https:// proxy, or of one written without a scheme.
std::optional<std::string> ProxyEntry(const std::string& setting) {
    const std::string text = setting.find("://") == std::string::npos ? "http://" + setting : setting;
    UrlHandle proxy = Parse(text);
    if (!proxy)
        return std::nullopt;
    const std::optional<std::string> scheme = Part(proxy.get(), CURLUPART_SCHEME);
    const std::optional<std::string> host = Part(proxy.get(), CURLUPART_HOST);
    if (!scheme || (*scheme != "http" && *scheme != "https") || !host || host->empty())
        return std::nullopt;
    const std::optional<std::string> port = Part(proxy.get(), CURLUPART_PORT);
    return *host + ":" + port.value_or(kDefaultProxyPort);
}

}  // namespace

bool GetSystemProxy(const std::string& url, std::vector<std::string>& proxies) {
    proxies.clear();
    if (url.empty())
        return false;
    UrlHandle target = Parse(url);
    if (!target)
        return false;
    const std::optional<std::string> scheme = Part(target.get(), CURLUPART_SCHEME);
    const std::optional<std::string> host = Part(target.get(), CURLUPART_HOST);
    if (!scheme || !host)
        return false;
    zn::platform::ProxyScheme kind;
    if (*scheme == "http") {
        kind = zn::platform::ProxyScheme::kHttp;
    } else if (*scheme == "https") {
        kind = zn::platform::ProxyScheme::kHttps;
    } else {
        return false;
    }
    if (IsExcluded(Lower(Unbracketed(*host)), zn::platform::GetNoProxyVariable()))
        return false;
    const std::string setting = zn::platform::GetProxyVariable(kind);
    if (setting.empty())
        return false;
    const std::optional<std::string> entry = ProxyEntry(setting);
    if (!entry)
        return false;
    proxies.push_back(*entry);
    return true;
}

}  // namespace zta::analytics::http
