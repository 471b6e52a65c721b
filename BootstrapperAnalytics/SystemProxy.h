// The proxy an analytics transfer goes through, from the system's proxy
// settings. On this platform those are the standard proxy variables
// (platform/ProxyVariables.h): http_proxy serves http URLs, https_proxy https
// URLs, and a host that no_proxy names (the same name, a domain below it, or
// "*") goes without. Read at each call; any thread may call it.
#pragma once

#include <string>
#include <vector>

namespace zta::analytics::http {

// Clears `proxies` and, when the settings name an HTTP or HTTPS proxy for
// `url`, appends it as "host:port" (port 8080 when the setting names none) and
// answers true. An empty URL or one that does not parse, an excluded host, a
// proxy of any other kind (socks, ...) and no proxy at all give false.
bool GetSystemProxy(const std::string& url, std::vector<std::string>& proxies);

}  // namespace zta::analytics::http
