#include "core/net/InitializeCurl.h"

#include <curl/curl.h>

#include "core/thread/Lock.h"

namespace Corvanth::URL {
namespace {

constinit Lock::OnceRecord gCurlOnce;
constinit bool gCurlReady = false;  // written once inside the once-only call

void SetUpCurl(void*) {
    gCurlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
}

}  // namespace

bool InitializeCurl() {
    Lock::CallOnce(&gCurlOnce, SetUpCurl, nullptr);
    return gCurlReady;
}

}  // namespace Corvanth::URL
