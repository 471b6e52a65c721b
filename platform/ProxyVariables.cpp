#include "platform/ProxyVariables.h"

#include <cstdlib>

namespace zn::platform {
namespace {

// The lower-case name first: it is the one most programs agree on.
std::string FirstSet(const char* lower, const char* upper) {
    for (const char* name : {lower, upper}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0')
            return value;
    }
    return "";
}

}  // namespace

std::string GetProxyVariable(ProxyScheme scheme) {
    return scheme == ProxyScheme::kHttps ? FirstSet("https_proxy", "HTTPS_PROXY")
                                         : FirstSet("http_proxy", "HTTP_PROXY");
}

std::string GetNoProxyVariable() {
    return FirstSet("no_proxy", "NO_PROXY");
}

}  // namespace zn::platform
