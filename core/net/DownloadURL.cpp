#include "core/net/DownloadURL.h"

#include <curl/curl.h>
#include <errno.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/log/Log.h"
#include "core/net/InitializeCurl.h"
#include "core/thread/Lock.h"
#include "core/thread/Thread.h"
#include "platform/ProxyVariables.h"
#include "platform/Spawn.h"

namespace Corvanth::URL {
namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kDefaultTimeoutMs = 60000;
constexpr long kMaxRedirects = 16;
constexpr long kBufferSize = 256 * 1024;
constexpr int kSliceMs = 1000;  // the download thread never sleeps longer

constinit const zntv::log::LogSource kLog("URL", zntv::log::kLevelInfo, 0);

// ---- process-wide libcurl state -------------------------------------------------

// A share handle with one lock per kind of shared data.
struct Share {
    CURLSH* handle = nullptr;
    std::mutex locks[CURL_LOCK_DATA_LAST];

    explicit Share(bool cookies) {
        handle = curl_share_init();
        curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, &Share::LockData);
        curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &Share::UnlockData);
        curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
        curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        if (cookies)
            curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    }
    static void LockData(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<Share*>(self)->locks[data].lock();
    }
    static void UnlockData(CURL*, curl_lock_data data, void* self) {
        static_cast<Share*>(self)->locks[data].unlock();
    }
};

struct Transfer;

// The download thread's state. Made once and never destroyed: the thread runs
// until the process ends.
struct Loader {
    Share withCookies{true};
    Share withoutCookies{false};
    CURLM* multi = nullptr;
    std::mutex queueLock;
    std::deque<Transfer*> queue;  // requests handed over, not yet added to `multi`
};

constinit Lock::OnceRecord gLoaderOnce;
constinit Loader* gLoader = nullptr;
constinit std::atomic<bool> gCacheInstalled{false};

int32_t RunDownloadThread(void*);

void MakeLoader(void*) {
    InitializeCurl();
    auto* loader = new Loader;
    loader->multi = curl_multi_init();
    gLoader = loader;
    // Unnamed, in the system's thread list, never ended.
    Thread::CreateDetached(RunDownloadThread, nullptr, nullptr);
}

Loader& GetLoader() {
    Lock::CallOnce(&gLoaderOnce, MakeLoader, nullptr);
    return *gLoader;
}

// ---- one request -----------------------------------------------------------------

bool EqualNoCase(const std::string& a, const char* b) {
    return strcasecmp(a.c_str(), b) == 0;
}

// Reads a header value as a signed 32-bit number, saturating at its limits:
// leading blanks, an optional sign, then digits; anything else ends the number.
int64_t ParseInt32Saturating(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > int64_t{INT32_MAX} + 1)
            value = int64_t{INT32_MAX} + 1;
    }
    if (negative)
        return -value < INT32_MIN ? INT32_MIN : -value;
    return value > INT32_MAX ? INT32_MAX : value;
}

int ResultOfStatus(long status) {
    switch (status) {
        case 304:
            return DOWNLOAD_NOT_MODIFIED;
        case 400:
            return DOWNLOAD_BAD_REQUEST;
        case 403:
            return DOWNLOAD_FORBIDDEN;
        case 404:
            return DOWNLOAD_NOT_FOUND;
        default:
            return DOWNLOAD_FAILED;
    }
}

// libcurl's failure of an asynchronous request as a result code.
int ResultOfError(CURLcode code, CURL* easy) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return DOWNLOAD_TIMEOUT;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return DOWNLOAD_HOST_LOOKUP;
        case CURLE_COULDNT_CONNECT: {
            long osError = 0;
            curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osError);
            // An unreachable network is "not connected"; a refusal is a plain failure.
            return osError == ENETUNREACH ? DOWNLOAD_CONNECTION : DOWNLOAD_FAILED;
        }
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
            return DOWNLOAD_CONNECTION;
        case CURLE_FILE_COULDNT_READ_FILE:
            return DOWNLOAD_FORBIDDEN;
        default:
            return DOWNLOAD_FAILED;
    }
}

struct Transfer {
    DownloadCallback* callback = nullptr;
    bool synchronous = false;
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    unsigned timeoutMs = kDefaultTimeoutMs;

    // The response being received; a new status line starts a new one (1xx,
    // followed redirects).
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    bool classified = false;
    bool finished = false;  // OnComplete has run
    bool receivedData = false;
    std::string body;  // synchronous requests collect the whole body

    Clock::time_point lastActivity;
    curl_off_t lastDown = 0, lastUp = 0;

    ~Transfer() {
        if (easy)
            curl_easy_cleanup(easy);
        curl_slist_free_all(headerList);
    }

    void Finish(int result) {
        if (finished)
            return;  // the first terminal result wins
        finished = true;
        callback->OnComplete(result);
    }

    // Reports the final response's status and headers. False means stop: the
    // callback has had its OnComplete.
    bool Classify() {
        classified = true;
        if (status <= 0) {
            callback->OnStatusCode(-1);
            Finish(DOWNLOAD_FAILED);
            return false;
        }
        callback->OnStatusCode(static_cast<int>(status));
        if (status >= 200 && status <= 299) {
            callback->OnResponseOk();
            for (const auto& [name, value] : headers) {
                if (EqualNoCase(name, "Last-Modified"))
                    callback->OnLastModified(value.c_str());
                else if (EqualNoCase(name, "Content-Length"))
                    callback->OnContentLength(ParseInt32Saturating(value));
            }
            return true;
        }
        Finish(ResultOfStatus(status));
        return false;
    }

    bool IsRedirect() const {
        if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308)
            return false;
        for (const auto& h : headers) {
            if (EqualNoCase(h.first, "Location"))
                return true;
        }
        return false;
    }

    // The headers of one response are complete (asynchronous requests).
    bool HeadersDone() {
        if (status >= 100 && status <= 199)
            return true;  // an interim answer; the real one follows
        if (IsRedirect()) {
            if (receivedData)
                std::fputs("ERROR: URL redirected after some data was received!\n", stderr);
            return true;  // libcurl follows it
        }
        return Classify();
    }

    static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
        const size_t n = size * count;
        t->lastActivity = Clock::now();
        std::string line(data, n);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        if (line.rfind("HTTP/", 0) == 0) {
            t->headers.clear();
            const size_t space = line.find(' ');
            t->status = space == std::string::npos ? 0 : std::strtol(line.c_str() + space + 1, nullptr, 10);
        } else if (line.empty()) {
            if (!t->synchronous && !t->HeadersDone())
                return 0;  // ends the transfer; OnComplete has run
        } else if (line[0] != ' ' && line[0] != '\t') {
            const size_t colon = line.find(':');
            if (colon != std::string::npos) {
                size_t v = colon + 1;
                while (v < line.size() && (line[v] == ' ' || line[v] == '\t'))
                    ++v;
                t->headers.emplace_back(line.substr(0, colon), line.substr(v));
            }
        }
        return n;
    }

    static size_t OnBody(char* data, size_t size, size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
        const size_t n = size * count;
        t->lastActivity = Clock::now();
        if (t->synchronous) {
            t->body.append(data, n);
            return n;
        }
        if (!t->classified && !t->Classify())
            return 0;
        t->receivedData = true;
        const bool accepted = t->callback->OnData(data, static_cast<int>(n));
        if (t->callback->IsCancelled()) {
            t->Finish(DOWNLOAD_CANCELLED);
            return 0;
        }
        if (!accepted) {
            t->Finish(DOWNLOAD_REFUSED);
            return 0;
        }
        return n;
    }

    static int OnProgress(void* self, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
        auto* t = static_cast<Transfer*>(self);
        if (down != t->lastDown || up != t->lastUp) {
            t->lastDown = down;
            t->lastUp = up;
            t->lastActivity = Clock::now();
        }
        return 0;
    }

    Clock::time_point Deadline() const { return lastActivity + std::chrono::milliseconds(timeoutMs); }

    // The asynchronous request ended inside libcurl with `code`.
    void Ended(CURLcode code) {
        if (finished)
            return;
        if (code != CURLE_OK) {
            Finish(ResultOfError(code, easy));
        } else if (classified || Classify()) {
            Finish(DOWNLOAD_OK);
        }
    }
};

// ---- request building ---------------------------------------------------------

// Escapes what may not appear in a URL; reserved characters and '%' stay.
std::string EscapeURL(const char* text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        const unsigned char c = *p;
        if (c <= 0x20 || c >= 0x7f || std::strchr("\"<>\\^`{|}", c)) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The URL after escaping, as libcurl parsed it; "" when it does not parse.
std::string ParseURL(const char* text, bool anyScheme) {
    if (!text)
        return "";
    CURLU* u = curl_url();
    std::string result;
    const std::string escaped = EscapeURL(text);
    if (curl_url_set(u, CURLUPART_URL, escaped.c_str(), anyScheme ? CURLU_NON_SUPPORT_SCHEME : 0) ==
        CURLUE_OK) {
        char* full = nullptr;
        if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK && full)
            result = full;
        curl_free(full);
    }
    curl_url_cleanup(u);
    return result;
}

// A CR or LF in a header text would end its line on the wire and start a
// header of the caller's making.
bool HasLineBreak(const char* text) {
    return text && std::strpbrk(text, "\r\n");
}

// Request headers with replace semantics: a later value of a name (compared
// without case) replaces the earlier one.
class HeaderSet {
  public:
    void Set(const std::string& name, const std::string& value) { Put(name, value, false); }
    // Keeps libcurl from sending a header of its own of that name.
    void Suppress(const std::string& name) { Put(name, "", true); }

    curl_slist* ToList() const {
        curl_slist* list = nullptr;
        for (const Item& h : items_) {
            // "Name:" suppresses a header; "Name;" is libcurl's form of an empty value.
            const std::string line = h.suppress        ? h.name + ":"
                                     : h.value.empty() ? h.name + ";"
                                                       : h.name + ": " + h.value;
            list = curl_slist_append(list, line.c_str());
        }
        return list;
    }

  private:
    struct Item {
        std::string name, value;
        bool suppress = false;
    };
    void Put(const std::string& name, const std::string& value, bool suppress) {
        for (Item& h : items_) {
            if (strcasecmp(h.name.c_str(), name.c_str()) == 0) {
                h = Item{name, value, suppress};
                return;
            }
        }
        items_.push_back(Item{name, value, suppress});
    }
    std::vector<Item> items_;
};

// The hosts that go without a proxy: the environment's list, and always this
// machine's own loopback names and addresses. A proxy set for the user's
// network cannot reach a service on this machine (the local Agent among them),
// and libcurl would send even 127.0.0.1 to it. Setting the list replaces the
// environment's, so that one is carried over; "*" already names every host.
std::string HostsWithoutProxy() {
    std::string hosts = zn::platform::GetNoProxyVariable();
    if (hosts == "*")
        return hosts;
    if (!hosts.empty())
        hosts += ',';
    hosts += "localhost,127.0.0.0/8,::1";
    return hosts;
}

// Builds the request from the callback's slots. Null when it cannot be built.
Transfer* BuildRequest(const char* url, DownloadCallback* cb) {
    Loader& loader = GetLoader();
    const std::string parsed = ParseURL(url, false);
    if (parsed.empty())
        return nullptr;
    auto* t = new Transfer;
    t->callback = cb;
    t->timeoutMs = cb->TimeoutMs();
    if (t->timeoutMs == 0)
        t->timeoutMs = kDefaultTimeoutMs;
    CURL* e = t->easy = curl_easy_init();
    if (!e) {
        delete t;
        return nullptr;
    }
    curl_easy_setopt(e, CURLOPT_URL, parsed.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https,file");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t->timeoutMs));
    curl_easy_setopt(e, CURLOPT_NOPROXY, HostsWithoutProxy().c_str());
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kBufferSize);
    curl_easy_setopt(e, CURLOPT_PRIVATE, t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, t);

    HeaderSet headers;
    // An empty "Expect:": a body goes out at once instead of waiting for "100 Continue".
    headers.Suppress("Expect");

    const char* method = cb->Method();
    const char* postData = cb->PostData();
    const bool withBody = method && (std::strcmp(method, "POST") == 0 || std::strcmp(method, "PUT") == 0);
    if (!method || std::strcmp(method, "GET") == 0) {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (std::strcmp(method, "HEAD") == 0) {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (withBody) {
        const std::string body = postData ? std::string(postData) + "\r\n" : std::string();
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, body.c_str());
        if (std::strcmp(method, "PUT") == 0)
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "PUT");
        if (postData) {
            const char* type = cb->ContentType();
            headers.Set("Content-type", type ? type : "text/html");
        } else {
            headers.Suppress("Content-Type");  // no form type for an empty body
        }
    } else {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method);
    }

    bool lineBreak = false;  // a header text that would add lines: the request is refused
    if (const char* since = cb->IfModifiedSince()) {
        lineBreak |= HasLineBreak(since);
        headers.Set("If-Modified-Since", since);
    }
    const DownloadRange range = cb->Range();
    if (range.first != -1 || range.last != -1) {
        // A range open on one side would go out as a malformed "bytes=-1-n".
        if (range.first > range.last || range.first < 0 || range.last < 0) {
            delete t;
            return nullptr;
        }
        char text[64];
        std::snprintf(text, sizeof text, "bytes=%lld-%lld", static_cast<long long>(range.first),
                      static_cast<long long>(range.last));
        headers.Set("Range", text);
    }
    const DownloadCookie cookie = cb->Cookie();
    if (cookie.name && cookie.value) {
        lineBreak |= HasLineBreak(cookie.name) || HasLineBreak(cookie.value);
        headers.Set("Cookie", std::string(cookie.name) + "=" + cookie.value);
    }
    if (cb->DisableCookies()) {
        curl_easy_setopt(e, CURLOPT_SHARE, loader.withoutCookies.handle);
    } else {
        curl_easy_setopt(e, CURLOPT_SHARE, loader.withCookies.handle);
        curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");  // the cookie engine, in memory only
    }
    if (const char* agent = cb->UserAgent()) {
        lineBreak |= HasLineBreak(agent);
        headers.Set("User-Agent", agent);
    }
    if (const char* auth = cb->Authorization(); auth && *auth) {
        lineBreak |= HasLineBreak(auth);
        headers.Set("Authorization", auth);
    }
    if (auto* map = cb->Headers()) {
        for (const auto& [name, value] : *map) {
            lineBreak |= HasLineBreak(name.c_str()) || HasLineBreak(value.c_str());
            headers.Set(name, value);
        }
    }
    if (lineBreak) {
        delete t;
        return nullptr;
    }
    t->headerList = headers.ToList();
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headerList);
    t->synchronous = cb->IsSynchronous();
    return t;
}

// ---- running requests ---------------------------------------------------------

// Milliseconds until the earliest deadline, at most `cap`.
int WaitMs(const std::vector<Transfer*>& active, int cap) {
    const auto now = Clock::now();
    int wait = cap;
    for (const Transfer* t : active) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(t->Deadline() - now).count();
        wait = static_cast<int>(std::clamp<int64_t>(left, 0, wait));
    }
    return wait;
}

int32_t RunDownloadThread(void*) {
    Loader& loader = *gLoader;
    std::vector<Transfer*> active;
    for (;;) {
        {
            std::lock_guard lock(loader.queueLock);
            while (!loader.queue.empty()) {
                Transfer* t = loader.queue.front();
                loader.queue.pop_front();
                t->lastActivity = Clock::now();
                if (curl_multi_add_handle(loader.multi, t->easy) != CURLM_OK) {
                    t->Finish(DOWNLOAD_FAILED);
                    delete t;
                    continue;
                }
                active.push_back(t);
            }
        }
        int running = 0;
        curl_multi_perform(loader.multi, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(loader.multi, &left)) {
            if (msg->msg != CURLMSG_DONE)
                continue;
            Transfer* t = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
            const CURLcode code = msg->data.result;
            curl_multi_remove_handle(loader.multi, t->easy);
            active.erase(std::find(active.begin(), active.end(), t));
            t->Ended(code);
            delete t;
        }
        // Requests without data for their limit end as timed out.
        const auto now = Clock::now();
        for (size_t i = 0; i < active.size();) {
            Transfer* t = active[i];
            if (now < t->Deadline()) {
                ++i;
                continue;
            }
            curl_multi_remove_handle(loader.multi, t->easy);
            active.erase(active.begin() + static_cast<std::ptrdiff_t>(i));
            t->Finish(DOWNLOAD_TIMEOUT);
            delete t;
        }
        curl_multi_poll(loader.multi, nullptr, 0, WaitMs(active, kSliceMs), nullptr);
    }
}

// Runs one synchronous request on the caller's thread; the answer is libcurl's
// result, with an inactivity timeout reported as CURLE_OPERATION_TIMEDOUT.
CURLcode RunHere(Transfer* t) {
    CURLM* multi = curl_multi_init();
    t->lastActivity = Clock::now();
    CURLcode result = CURLE_FAILED_INIT;
    if (curl_multi_add_handle(multi, t->easy) == CURLM_OK) {
        for (;;) {
            int running = 0;
            curl_multi_perform(multi, &running);
            int left = 0;
            CURLMsg* msg = curl_multi_info_read(multi, &left);
            if (msg && msg->msg == CURLMSG_DONE) {
                result = msg->data.result;
                break;
            }
            if (Clock::now() >= t->Deadline()) {
                result = CURLE_OPERATION_TIMEDOUT;
                break;
            }
            curl_multi_poll(multi, nullptr, 0, WaitMs({t}, kSliceMs), nullptr);
        }
        curl_multi_remove_handle(multi, t->easy);
    }
    curl_multi_cleanup(multi);
    return result;
}

}  // namespace

bool DownloadURL(const char* url, DownloadCallback* callback) {
    Transfer* t = BuildRequest(url, callback);
    if (!t)
        return false;
    if (!t->synchronous) {
        Loader& loader = *gLoader;
        {
            std::lock_guard lock(loader.queueLock);
            loader.queue.push_back(t);
        }
        curl_multi_wakeup(loader.multi);
        return true;
    }
    const CURLcode code = RunHere(t);
    bool ok = false;
    if (code != CURLE_OK) {
        callback->OnComplete(DOWNLOAD_CONNECTION);
    } else if (t->Classify()) {
        if (callback->OnData(t->body.data(), static_cast<int>(t->body.size()))) {
            callback->OnComplete(DOWNLOAD_OK);
            ok = true;
        } else {
            callback->OnComplete(DOWNLOAD_REFUSED);
        }
    }
    delete t;
    callback->WaitForCompletion();
    return ok;
}

bool OpenInBrowser(const char* url) {
    // The text goes to the opener unescaped as its one argument, so a line
    // break in it is refused.
    if (HasLineBreak(url) || ParseURL(url, true).empty())
        return false;
    // The opener lies outside the bundle, so root may not start it; nor should
    // a browser run as root.
    if (geteuid() == 0) {
        ZNTV_LOG(kLog, zntv::log::kLevelWarning)
            << "Not opening a URL in the browser: the process runs as root";
        return false;
    }
    zn::platform::SpawnRequest request;
    request.path = "xdg-open";
    request.argv = {"xdg-open", url};
    request.searchPath = true;
    request.nullInput = true;
    zn::platform::SpawnedChild child;
    if (zn::platform::Spawn(request, &child) != 0)
        return false;
    int status = -1;
    const bool ended =
        zn::platform::WaitForExit(child.pidfd, -1) && zn::platform::ReapExited(child.pidfd, &status);
    ::close(child.pidfd);
    return ended && status == 0;
}

void InstallURLCache() {
    gCacheInstalled.store(true);
}

bool IsURLCacheInstalled() {
    return gCacheInstalled.load();
}

}  // namespace Corvanth::URL
