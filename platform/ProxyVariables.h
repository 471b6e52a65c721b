// The system's proxy settings: on this platform, the standard proxy variables
// of the environment. Only the texts are read here; what they mean for a URL
// (the exclusions, the proxy's scheme and port) is decided by the caller.
//
// Values are read at each call, never cached. Any thread may call these, as
// long as nobody changes the environment at the same time.
#pragma once

#include <string>

namespace zn::platform {

enum class ProxyScheme { kHttp, kHttps };

// The proxy named for URLs of that scheme: `http_proxy`, else `HTTP_PROXY`
// (`https_proxy`, else `HTTPS_PROXY`); an empty variable counts as unset.
// "" when neither is set.
std::string GetProxyVariable(ProxyScheme scheme);

// The hosts that go without a proxy: `no_proxy`, else `NO_PROXY`, as written
// (a comma-separated list). "" when neither is set.
std::string GetNoProxyVariable();

}  // namespace zn::platform
