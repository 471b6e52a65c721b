/*
 * Downloads a path from the highest-ranked of several equivalent servers and moves on when one
 * stays silent. DownloadFromServers sorts the list, copies its order and makes one
 * MultiServerCallback per attempt; the request calls that wrapper, which passes calls on to the
 * caller's callback and books latency, throughput and failures on the server's entry. Those
 * figures feed ServerScore at later sorts. The loop and the request meet in `event_`, which ends
 * the timed wait, and `forward_`, which settles whether an answer or a detach comes first.
 * Wrappers look their entry up by name under the list mutex, since a sort or clear may move or
 * remove it.
 */
#include "core/net/ServerList.h"

#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/base/Time.h"
#include "core/file/Paths.h"
#include "core/net/DownloadURL.h"
#include "core/util/StringUtil.h"

namespace Corvanth::URL {

using ::Corvanth::Lock::ScopedLock;

// The slots form a ring: the 21st sample finds `count` at 20 and overwrites slot 0, the oldest.
// The mean is summed afresh from the kept slots, so no rounding error builds up, and `kept` is at
// least 1 because `count` has already grown.
void RunningAverage::Add(double sample) {
    samples[count % capacity] = sample;
    ++count;
    const int kept = std::min(count, capacity);
    double sum = 0.0;
    for (int i = 0; i < kept; ++i)
        sum += samples[i];
    average = sum / kept;
}

double ServerScore(const ServerEntry& e, double best, double waitMs) {
    // An untried server gets 146.41, just what zero latency, no failures, no time-outs and the
    // best throughput would earn, so it competes at the top. Returning here also keeps the
    // divisions by `attempts` below away from zero.
    if (e.attempts == 0.0)
        return (1.1 * 100.0) * 1.1 * 1.1 * 1.1;
    const double waitNs = waitMs * 1000000.0;
    const double latency = e.latency.average > waitNs ? 1.0 : e.latency.average / waitNs;
    double s = (1.1 - latency) * 100.0;
    s = (1.1 - e.failures / e.attempts) * s;
    s = (1.1 - e.timeouts / e.attempts) * s;
    double t;
    // Without a throughput sample the factor is 1.1, the same as for the list's fastest server, so
    // missing data does not count against an entry.
    if (e.throughput.average == 0.0)
        t = 1.1;
    else if (best == 0.0)
        t = 0.1;
    else
        t = e.throughput.average / best + 0.1;
    return s * t;
}

// ---- ServerList -------------------------------------------------------------------

ServerList::ServerList() = default;

void ServerList::Add(const char* name) {
    ScopedLock lock(mutex_);
    if (!name || FindServer(name) != servers_.end())
        return;
    ServerEntry entry;
    entry.name = name;
    servers_.push_back(std::move(entry));
}

ServerList::Iterator ServerList::FindServer(const char* name) {
    return std::find_if(servers_.begin(), servers_.end(),
                        [&](const ServerEntry& e) { return e.name == name; });
}

void ServerList::Sort() {
    if (!::Corvanth::Lock::TryLockMutex(mutex_.Native()))
        return;
    // The weights are drawn before the sort so that a pair compares the same way throughout;
    // drawing them inside the comparison would break the strict ordering std::sort needs. A weight
    // of 0 makes the product 0 whatever the score.
    for (ServerEntry& e : servers_)
        e.weight = std::rand() % 100;
    const double best = bestThroughput_, wait = waitMs_;
    std::sort(servers_.begin(), servers_.end(), [&](const ServerEntry& a, const ServerEntry& b) {
        return a.weight * ServerScore(a, best, wait) > b.weight * ServerScore(b, best, wait);
    });
    mutex_.Unlock();
}

void ServerList::Clear() {
    ScopedLock lock(mutex_);
    servers_.clear();
    bestThroughput_ = 0.0;
}

const char* ServerList::StripServerPrefix(const char* url) {
    ScopedLock lock(mutex_);
    // Entries are tried in their current order, so when several names occur in `url` the last sort
    // decides which one is stripped.
    for (const ServerEntry& e : servers_) {
        if (const char* hit = Util::StrFind(url, e.name.c_str(), INT_MAX))
            return hit + e.name.size();
    }
    return url;
}

void ServerList::RaiseBestThroughput(double value) {
    ScopedLock lock(mutex_);
    bestThroughput_ = std::max(bestThroughput_, value);
}

void ServerList::SetWaitMs(double value) {
    ScopedLock lock(mutex_);
    waitMs_ = value;
}

double ServerList::BestThroughput() {
    ScopedLock lock(mutex_);
    return bestThroughput_;
}

double ServerList::WaitMs() {
    ScopedLock lock(mutex_);
    return waitMs_;
}

// ---- MultiServerCallback ----------------------------------------------------------

MultiServerCallback::MultiServerCallback(DownloadCallback* wrapped, const std::string& serverName,
                                         const std::string& hostHeader, ServerList* list)
    : wrapped_(wrapped), serverName_(serverName), hostHeader_(hostHeader), list_(list) {
    event_.Create();
    // Copied because UserAgent() answers without the forward lock and must still work after a
    // detach has cleared `wrapped_`.
    if (const char* agent = wrapped->UserAgent()) {
        userAgent_ = agent;
        hasUserAgent_ = true;
    }
    startTime_ = Time::NanosecondsSinceBoot();
    list_->AddRef();
}

MultiServerCallback::~MultiServerCallback() {
    list_->Release();
}

bool MultiServerCallback::WaitForCompletion(unsigned timeoutMs) {
    // A non-zero result means that OnResponseOk or OnComplete signalled the event. Forwarded
    // status or header calls do not signal it, so the time can run out on a server that has begun
    // to answer; DetachUnlessAnswered settles that case.
    if (::Corvanth::Lock::WaitSemaphore(timeoutMs, &event_))
        return false;
    list_->Lock();
    auto it = list_->FindServer(serverName_.c_str());
    if (it != list_->End())
        it->timeouts += 1.0;
    list_->Unlock();
    return true;
}

bool MultiServerCallback::DetachUnlessAnswered() {
    // The forwarding calls set `answered_` under this same lock. Either an answer gets through
    // first and the detach is refused, or the detach comes first and the answer is dropped; the
    // caller cannot hear from two servers.
    std::lock_guard lock(forward_);
    if (answered_)
        return false;
    active_ = false;
    wrapped_ = nullptr;
    return true;
}

bool MultiServerCallback::IsAttached() {
    std::lock_guard lock(forward_);
    return active_ && wrapped_;
}

void MultiServerCallback::Release() {
    if (references_.fetch_sub(1) == 1)
        delete this;
}

// Forwards `call` to the wrapped callback while attached, else answers `detached`.
// The forward lock keeps the loop from detaching in between.
#define ZN_FORWARD(detached, call, answers) \
    std::lock_guard lock(forward_);         \
    if (!active_ || !wrapped_)              \
        return detached;                    \
    if (answers)                            \
        answered_ = true;                   \
    return wrapped_->call

const char* MultiServerCallback::IfModifiedSince() {
    ZN_FORWARD(nullptr, IfModifiedSince(), false);
}
bool MultiServerCallback::WantsBody() {
    ZN_FORWARD(false, WantsBody(), false);
}
void MultiServerCallback::OnLastModified(const char* value) {
    ZN_FORWARD(, OnLastModified(value), true);
}
void MultiServerCallback::OnContentLength(int64_t length) {
    ZN_FORWARD(, OnContentLength(length), true);
}
void MultiServerCallback::OnStatusCode(int status) {
    ZN_FORWARD(, OnStatusCode(status), true);
}
unsigned MultiServerCallback::TimeoutMs() {
    ZN_FORWARD(60000u, TimeoutMs(), false);
}
DownloadRange MultiServerCallback::Range() {
    ZN_FORWARD(DownloadRange{}, Range(), false);
}
const char* MultiServerCallback::Authorization() {
    ZN_FORWARD(nullptr, Authorization(), false);
}
bool MultiServerCallback::IsCancelled() {
    ZN_FORWARD(true, IsCancelled(), true);
}
void MultiServerCallback::WaitForCompletion() {
    // Not under the forward lock: the caller's wait ends only when its OnComplete,
    // forwarded under that lock, has run.
    DownloadCallback* wrapped = nullptr;
    {
        std::lock_guard lock(forward_);
        if (active_)
            wrapped = wrapped_;
    }
    if (wrapped)
        wrapped->WaitForCompletion();
}
const char* MultiServerCallback::PostData() {
    ZN_FORWARD(nullptr, PostData(), false);
}
const char* MultiServerCallback::ContentType() {
    ZN_FORWARD(nullptr, ContentType(), false);
}
bool MultiServerCallback::ReservedFlag() {
    ZN_FORWARD(true, ReservedFlag(), false);
}
DownloadCookie MultiServerCallback::Cookie() {
    ZN_FORWARD(DownloadCookie{}, Cookie(), false);
}
bool MultiServerCallback::DisableCookies() {
    ZN_FORWARD(true, DisableCookies(), false);
}

#undef ZN_FORWARD

const char* MultiServerCallback::Method() {
    std::lock_guard lock(forward_);
    if (active_ && wrapped_)
        return wrapped_->Method();
    return DownloadCallback::Method();  // from this wrapper's own detached slots: "HEAD"
}

std::map<std::string, std::string>* MultiServerCallback::Headers() {
    std::lock_guard lock(forward_);
    // Built on first use and then kept, so the returned pointer stays valid as long as the wrapper
    // does, even after a detach. A "Host" the caller supplied wins over the server's own.
    if (headers_.empty()) {
        if (active_ && wrapped_) {
            if (auto* theirs = wrapped_->Headers())
                headers_ = *theirs;
        }
        if (!hostHeader_.empty() && !headers_.count("Host"))
            headers_["Host"] = hostHeader_;
    }
    return &headers_;
}

void MultiServerCallback::OnResponseOk() {
    list_->Lock();
    auto it = list_->FindServer(serverName_.c_str());
    if (it != list_->End()) {
        // Recorded even for a detached attempt, so a slow server's real latency still lowers its
        // score. The added 1 keeps the elapsed time above zero.
        it->latency.Add(static_cast<double>(Time::NanosecondsSinceBoot() - startTime_ + 1));
        it->maxLatency = std::max(it->maxLatency, it->latency.average);
    }
    list_->Unlock();
    // Taken only after the list lock has been let go, so this method never holds both locks and
    // cannot deadlock with a thread taking them the other way round.
    std::lock_guard lock(forward_);
    if (active_ && wrapped_) {
        answered_ = true;
        event_.Signal();
        wrapped_->OnResponseOk();
    }
}

bool MultiServerCallback::OnData(const char* data, int length) {
    std::lock_guard lock(forward_);
    // Counted before the attachment test, because OnComplete derives the throughput from this
    // total.
    bytesReceived_ += length;
    if (!active_ || !wrapped_)
        return false;  // the loader ends a detached attempt here
    answered_ = true;
    return wrapped_->OnData(data, length);
}

void MultiServerCallback::OnComplete(int result) {
    list_->Lock();
    auto it = list_->FindServer(serverName_.c_str());
    if (it != list_->End()) {
        switch (result) {
            case DOWNLOAD_FAILED:
            case DOWNLOAD_TIMEOUT:
            case DOWNLOAD_NOT_FOUND:
            case DOWNLOAD_FORBIDDEN:
            case DOWNLOAD_HOST_LOOKUP:
            case DOWNLOAD_CONNECTION:
                it->failures += 1.0;
                break;
            case DOWNLOAD_OK: {
                const double elapsed = static_cast<double>(Time::NanosecondsSinceBoot() - startTime_ + 1);
                // Bytes per second from nanoseconds: 3000000 bytes in 2000000000 ns give 1500000.
                it->throughput.Add(static_cast<double>(bytesReceived_) * 1000000000.0 / elapsed);
                it->maxThroughput = std::max(it->maxThroughput, it->throughput.average);
                // Locks the list mutex again while this thread already holds it, so the mutex must
                // stay one its owner can re-enter.
                list_->RaiseBestThroughput(it->throughput.average);
                break;
            }
            default:
                break;
        }
    }
    list_->Unlock();
    {
        std::lock_guard lock(forward_);
        if (active_ && wrapped_) {
            // A failure counts as an answer too: the caller hears of it and the walk ends here.
            // Signalling only after the forwarded call means a loop woken by it finds the caller
            // already informed.
            answered_ = true;
            wrapped_->OnComplete(result);
            event_.Signal();
        }
    }
    // Drops the request's reference and may delete the object, so nothing may follow it. The block
    // above ends first because `forward_` must be unlocked before it is destroyed.
    Release();
}

// ---- downloads over a list -----------------------------------------------------

namespace {

bool IsAbsoluteURL(const char* path) {
    return strncasecmp(path, "http://", 7) == 0 || strncasecmp(path, "https://", 8) == 0;
}

}  // namespace

bool DownloadFromServers(ServerList* list, const char* path, DownloadCallback* callback,
                         std::set<std::string>* tried, unsigned waitMs) {
    if (!path)
        path = "";
    bool empty = true;
    if (list) {
        list->Lock();
        empty = list->Servers().empty();
        list->Unlock();
    }
    if (empty || IsAbsoluteURL(path))
        return DownloadURL(path, callback);

    list->AddRef();
    list->Sort();
    list->SetWaitMs(waitMs);
    // The walk uses its own copy of the order: other downloads over the list may
    // sort, add or clear meanwhile.
    std::vector<std::pair<std::string, std::string>> order;
    list->Lock();
    for (const ServerEntry& e : list->Servers())
        order.emplace_back(e.name, e.hostHeader);
    list->Unlock();
    if (order.empty()) {  // cleared meanwhile
        list->Release();
        return DownloadURL(path, callback);
    }

    size_t at = 0;
    // Only the starting point looks at `tried`. With the order A, B, C and A and B already tried,
    // the walk starts at C and has no server left to move on to; with all three tried it starts
    // again at A.
    while (at < order.size() && tried && tried->count(order[at].first))
        ++at;
    if (at == order.size())
        at = 0;

    bool ok = false;
    MultiServerCallback* wrapper = nullptr;
    auto attempt = [&](bool first) {
        const auto& [name, host] = order[at];
        wrapper = new MultiServerCallback(callback, name, host, list);
        list->Lock();
        auto it = list->FindServer(name.c_str());
        if (it != list->End())
            it->attempts += 1.0;
        list->Unlock();
        if (tried)
            tried->insert(name);
        std::string url;
        if (first) {
            char joined[5000];
            File::PathJoin(joined, sizeof joined, name.c_str(), path);
            url = joined;
        } else {
            url = name + path;
        }
        ok = DownloadURL(url.c_str(), wrapper);
        // A wrapper starts with two references. Once the request is handed over, OnComplete drops
        // the second; when DownloadURL refuses, it has to be dropped here or the wrapper would
        // leak.
        if (!ok)
            wrapper->Release();  // the request's reference
    };

    attempt(true);
    // The last server gets no timed wait: there is nothing to move on to, so it keeps the request
    // however long it takes.
    while (at + 1 < order.size()) {
        if (!wrapper->WaitForCompletion(waitMs))
            break;  // this server answered in time
        // Too late, unless it has begun to answer meanwhile: then it stays the one.
        if (!wrapper->DetachUnlessAnswered())
            break;
        // Drops only the loop's reference; a request still running keeps the detached wrapper
        // alive until its OnComplete.
        wrapper->Release();
        ++at;
        attempt(false);
    }
    // The wrapper tells the loader it is not synchronous, so a synchronous caller's wait has to
    // happen here, once the walk has settled on a server.
    if (ok && wrapper->IsAttached() && callback->IsSynchronous())
        wrapper->WaitForCompletion();
    wrapper->Release();
    list->Release();
    return ok;
}

// ---- remote files -------------------------------------------------------------

void SplitURL(const char* url, std::string& path, ServerList* servers) {
    const std::string text = url ? url : "";
    // The slash stays with the server so that name and path join by plain appending: "x/a/b.dat"
    // becomes the server "x/a/" and the path "b.dat".
    const size_t slash = text.rfind('/');
    if (slash == std::string::npos) {
        servers->Add(text.c_str());
        return;
    }
    path = text.substr(slash + 1);
    servers->Add(text.substr(0, slash + 1).c_str());
}

RemoteFile::RemoteFile(const char* url) : url(url ? url : ""), servers(new ServerList) {
    // A new list has a count of 0; this takes the object's own reference, which the destructor
    // drops. A download still running over the list holds another, so the list can outlive this
    // object.
    servers->AddRef();
    SplitURL(this->url.c_str(), path, servers);
}

RemoteFile::RemoteFile(const char* url, const char* alternatives)
    : url(url ? url : ""), servers(new ServerList) {
    servers->AddRef();
    std::vector<std::string> pieces;
    const std::string alt = alternatives ? alternatives : "";
    size_t pos = 0;
    // "a|b" yields "a", then "b" from position 2. An empty text still yields one empty piece,
    // which is found at position 0 below, leaves `prefix` empty and so leads to SplitURL.
    for (;;) {
        const size_t bar = alt.find('|', pos);
        pieces.push_back(alt.substr(pos, bar == std::string::npos ? std::string::npos : bar - pos));
        if (bar == std::string::npos)
            break;
        pos = bar + 1;
    }
    std::string prefix;
    // With the URL "p:a/x" and the pieces "a" and "b", "a" is found at 2: `prefix` is "p:", `path`
    // is "/x", and the servers become "p:a" and "p:b".
    for (const std::string& piece : pieces) {
        const size_t p = this->url.find(piece);
        if (p != std::string::npos) {
            path = this->url.substr(p + piece.size());
            prefix = this->url.substr(0, p);
            break;
        }
    }
    if (!prefix.empty()) {
        for (const std::string& piece : pieces)
            servers->Add((prefix + piece).c_str());
    } else {
        SplitURL(this->url.c_str(), path, servers);
    }
}

RemoteFile::~RemoteFile() {
    servers->Release();
}

}  // namespace Corvanth::URL
