// HTTP requests described by a DownloadCallback, on libcurl.
//
// DownloadURL builds the request on the caller's thread from the callback's slots,
// then runs it synchronously on the caller's thread or hands it to the one shared
// download thread (created by the first call, running until the process ends),
// as IsSynchronous() chooses. Every request has an inactivity limit (TimeoutMs(),
// 0 meaning 60000 ms) for the connect and for the time without data; there is no
// limit on the whole transfer. Redirects are followed (http and https only); host
// names, connections and cookies are shared between requests; proxies come from
// the standard environment variables, except that a loopback host ("localhost",
// 127.0.0.0/8, [::1]) never goes through one. May be called from any thread,
// also by several at once.
#pragma once

#include "core/net/DownloadCallback.h"

namespace Corvanth::URL {

// Synchronous: true only when the request completed with DOWNLOAD_OK; OnComplete
// and then WaitForCompletion have run before it returns. Asynchronous: true once the
// request was handed to the download thread; every response slot follows there.
// False without calling any response slot when the request cannot be built (a URL
// that does not parse, a range that is inverted or open on one side, a CR or LF
// in the user agent, Authorization, cookie, If-Modified-Since or a name or value
// of Headers()).
bool DownloadURL(const char* url, DownloadCallback* callback);

// Opens the URL with the user's default application ("xdg-open <url>"); true when
// that started and exited 0, false also for a text that is no valid URL or that
// holds CR or LF. With effective uid 0 it starts nothing: false, and a warning
// in the application log.
bool OpenInBrowser(const char* url);

// Records that the shared URL cache was installed (nothing is ever cached).
void InstallURLCache();
bool IsURLCacheInstalled();

}  // namespace Corvanth::URL
