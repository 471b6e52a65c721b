/*
 * Asks the local Agent's status URL over loopback HTTP whether it is up, and starts the Agent when
 * no usable answer comes. Check drives this: Probe sends the request and copies the reply into
 * Impl, Launch locates and starts Agent.app, and ProbeUntil repeats Probe until an answer or the
 * end of its window. FindAgent supplies both the app to start and the place of the port file. Impl
 * carries state between calls, such as the last good port and the session, which a reply may
 * replace before a later launch. Start runs Check on a thread that Cancel joins.
 */
#include "agent/AsyncStatusCheck.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "agent/ClientSettings.h"
#include "core/base/Time.h"
#include "core/file/File.h"
#include "core/file/Paths.h"
#include "core/log/Log.h"
#include "core/net/DownloadURL.h"
#include "core/system/Process.h"
#include "core/system/RootLaunch.h"
#include "core/thread/Thread.h"
#include "core/util/StringUtil.h"
#include "platform/SmallFile.h"

namespace Agent {
namespace {

using Impl = AsyncStatusCheck::Impl;

constexpr int kPathBuffer = 2048;
constexpr int kFolderBuffer = 1024;
// Starting value for ProbeUntil's doubling timeout; a smaller cap replaces it from the first
// round.
constexpr uint32_t kFirstLoopTimeoutMs = 1000;
constexpr uint32_t kLoopSleepMs = 100;
constexpr uint32_t kSettleMs = 100;
constexpr uint32_t kProbeOnceTimeoutMs = 100;
constexpr char kFamilyFolder[] = "Apps/Zentrove";

// ---- the probe's request -------------------------------------------------------

// A synchronous GET with the header "PID" and the download layer's own user
// agent, collecting the body.
class HttpCallback : public Corvanth::URL::DownloadCallback {
  public:
    explicit HttpCallback(uint32_t timeoutMs) : timeoutMs_(timeoutMs) {
        char pid[16];
        std::snprintf(pid, sizeof pid, "%d", static_cast<int>(Corvanth::Process::GetCurrentProcessId()));
        headers_["PID"] = pid;
    }

    int status() const { return status_; }
    const std::string& body() const { return body_; }

    bool WantsBody() override { return true; }
    void OnStatusCode(int status) override { status_ = status; }
    unsigned TimeoutMs() override { return timeoutMs_; }
    std::map<std::string, std::string>* Headers() override { return &headers_; }
    bool IsCancelled() override { return false; }
    bool IsSynchronous() override { return true; }
    void WaitForCompletion() override {}  // synchronous: OnComplete has run
    const char* Method() override { return "GET"; }
    bool ReservedFlag() override { return true; }
    // Appends, since a body may come in several pieces; null or empty pieces are skipped and the
    // transfer goes on.
    bool OnData(const char* data, int length) override {
        if (data != nullptr && length > 0)
            body_.append(data, static_cast<size_t>(length));
        return true;
    }
    void OnComplete(int result) override { result_ = result; }

  private:
    // Only ever grows, so one callback serves one request; Probe makes a new one for its second
    // try.
    std::string body_;
    // Stays 0 until a status code arrives, which Probe's test for 200 then rejects.
    int status_ = 0;
    int result_ = -1;
    uint32_t timeoutMs_;
    std::map<std::string, std::string> headers_;
};

// The value of `"name"` as the Agent writes it ("name": "value"), found by text
// search and taken as it stands, escapes and all.
bool FindQuotedValue(std::string_view body, std::string_view name, std::string* value) {
    // The quotes are part of the key, so a search for "session" does not stop at a longer name
    // that merely contains it.
    const std::string key = "\"" + std::string(name) + "\"";
    const size_t at = body.find(key);
    if (at == std::string_view::npos)
        return false;
    // From the second character after the name's closing quote: past the colon.
    const size_t from = at + key.size() + 1;
    if (from > body.size())
        return false;
    // With the body "version":"2.1" the key takes 9 characters, so the search starts at index 10,
    // which is already the opening quote; with a space after the colon it moves on to 11.
    const size_t open = body.find('"', from);
    if (open == std::string_view::npos)
        return false;
    size_t close = open + 1;
    for (;; ++close) {
        close = body.find('"', close);
        if (close == std::string_view::npos)
            return false;
        // A quote right after a backslash belongs to the value, so the search goes on behind it:
        // a\"b comes back as those four characters, backslash included. For an empty value the
        // character before the closing quote is the opening one, and the loop ends at once.
        if (body[close - 1] != '\\')
            break;
    }
    *value = std::string(body.substr(open + 1, close - open - 1));
    return true;
}

// The process id after `"pid"`: everything up to the first '-', '.' or digit is
// skipped; then an optional '-' and digits. False when neither came.
bool FindProcessId(std::string_view body, int32_t* pid) {
    const size_t at = body.find("\"pid\"");
    if (at == std::string_view::npos)
        return false;
    // 5 is the length of "pid" with its quotes, so the scan starts right behind the name.
    size_t i = at + 5;
    while (i < body.size() && body[i] != '-' && body[i] != '.' && (body[i] < '0' || body[i] > '9'))
        ++i;
    if (i >= body.size() || body[i] == '.')
        return false;
    bool negative = false;
    if (body[i] == '-') {
        negative = true;
        ++i;
    }
    int64_t number = 0;
    // The cap of 2147483648 holds after every digit, so a long run of digits cannot overflow the
    // 64-bit number. The final conversion then fits 32 bits: 99999999999 becomes 2147483647, and
    // with a minus sign -2147483648.
    for (; i < body.size() && body[i] >= '0' && body[i] <= '9'; ++i)
        number = std::min<int64_t>(number * 10 + (body[i] - '0'), int64_t{1} << 31);
    *pid = static_cast<int32_t>(negative ? -number : std::min<int64_t>(number, INT32_MAX));
    return true;
}

// Copies `value` into a fixed field when it fits beside the terminator.
template <size_t N>
bool CopyField(const std::string& value, char (&field)[N]) {
    // A field of N characters takes at most N - 1 plus the terminator. A longer value leaves the
    // field as it was, so a caller that ignores the result keeps the earlier contents.
    if (value.size() >= N)
        return false;
    std::memcpy(field, value.c_str(), value.size() + 1);
    return true;
}

// ---- the lookup ------------------------------------------------------------------

bool Fits(const std::string& text, int size) {
    return static_cast<int>(text.size()) < size;
}

// The result passes through a buffer of kPathBuffer bytes, which is why OverrideCandidate checks
// the length of its path before joining.
std::string Join(const std::string& base, const char* relative) {
    char joined[kPathBuffer];
    Corvanth::File::PathJoin(joined, sizeof joined, base.c_str(), relative);
    return joined;
}

void Put(char* buffer, int size, const std::string& text) {
    std::snprintf(buffer, static_cast<size_t>(size), "%s", text.c_str());
}

// The candidate of the developer's override file, or "" when there is none.
std::string OverrideCandidate(const std::string& referencePath, int size) {
    const size_t dot = referencePath.rfind('.');
    if (dot == std::string::npos)
        return {};
    std::string text;
    // The override file sits beside the reference path, with everything after the last dot
    // replaced: /x/Game.app reads /x/Game.DEBUG.
    if (zn::platform::ReadSmallFile(referencePath.substr(0, dot + 1) + "DEBUG", &text) != 0)
        return {};
    // Takes the rest of the line behind the key. For "agentdir=/dev/a" and a newline, the value
    // starts at 9, the newline is at 15, and 6 characters are taken. On a last line without a
    // newline the count becomes huge and substr stops at the end of the text.
    auto valueAfter = [&](const char* key, std::string* value) {
        const size_t at = text.find(key);
        if (at == std::string::npos)
            return false;
        const size_t from = at + std::strlen(key);
        *value = text.substr(from, text.find_first_of("\r\n", from) - from);
        return true;
    };
    std::string value;
    // "agentdir=" names the folder that holds Agent.app and wins when both keys are present;
    // "zntvdir=" names the folder one level higher, so "/Agent" is added for it.
    const bool agentDir = valueAfter("agentdir=", &value);
    if (!agentDir && !valueAfter("zntvdir=", &value))
        return {};
    // A value that does not fit is no override, rather than one cut short.
    const std::string whole = value + (agentDir ? "/Agent.app" : "/Agent/Agent.app");
    if (!Fits(whole, std::min(size, kPathBuffer)))
        return {};
    return agentDir ? Join(value, "/Agent.app") : Join(Join(value, "/Agent"), "/Agent.app");
}

// The base the family folder is looked for from: the reference path's folder
// (or the path itself when it is no file), cut before "/Apps/Zentrove/".
std::string LookupBase(const std::string& referencePath) {
    std::string base = Corvanth::File::NormalizedPath(referencePath.c_str());
    // The slash stays on the folder, because the search below needs one after the family folder's
    // name. A file /Games/Apps/Zentrove/x gives /Games/Apps/Zentrove/, which is then cut to
    // /Games.
    if (Corvanth::File::IsFile(base.c_str()))
        base = base.substr(0, base.rfind('/') + 1);
    const char* family =
        Corvanth::Util::StrFindNoCase(base.c_str(), "/Apps/Zentrove/", static_cast<int>(base.size()));
    if (family != nullptr)
        base.resize(static_cast<size_t>(family - base.c_str()));
    return base;
}

std::string SharedFolder() {
    char shared[kFolderBuffer];
    if (!Corvanth::Process::GetSharedDataFolder(shared, sizeof shared))
        return {};
    return shared;
}

// The lookup: the candidate it ends with, whether that exists, and the family
// folders a root launch of it may come from.
struct Lookup {
    std::string candidate;
    bool found = false;
    std::vector<std::string> familyFolders;
};

// Tries three places in order: the override, the family folder under the lookup base, then the
// shared data folder. Agent.app is a bundle, so existing means being a directory. When none
// exists, `candidate` still holds the last path tried, which FindAgentApp hands to its caller.
// `size` limits only the override's length.
Lookup FindAgent(const Impl& impl, int size) {
    Lookup lookup;
    const std::string base = LookupBase(impl.referencePath);
    const std::string beside = Join(base, kFamilyFolder);
    const std::string shared = SharedFolder();
    const std::string sharedFamily = shared.empty() ? std::string() : Join(shared, "Zentrove");

    const std::string override = OverrideCandidate(impl.referencePath, size);
    if (!override.empty() && Corvanth::File::IsDirectory(override.c_str())) {
        lookup.candidate = override;
        lookup.found = true;
        // An override is accepted for a root launch from either family folder, while the other two
        // candidates are tied to the one they were found in.
        lookup.familyFolders = {beside};
        if (!sharedFamily.empty())
            lookup.familyFolders.push_back(sharedFamily);
        return lookup;
    }
    lookup.candidate = Join(Join(base, "Apps/Zentrove/Agent"), "/Agent.app");
    if (Corvanth::File::IsDirectory(lookup.candidate.c_str())) {
        lookup.found = true;
        lookup.familyFolders = {beside};
        return lookup;
    }
    // Without a shared folder the candidate beside the reference path remains the answer, with
    // `found` false.
    if (shared.empty())
        return lookup;
    lookup.candidate = Join(Join(shared, "Zentrove/Agent"), "/Agent.app");
    lookup.found = Corvanth::File::IsDirectory(lookup.candidate.c_str());
    lookup.familyFolders = {sharedFamily};
    return lookup;
}

// The port file's port: "<Agent>.dat" beside "<Agent>.app", read as atoi reads.
int ReadPort(const Impl& impl) {
    const Lookup lookup = FindAgent(impl, kPathBuffer);
    if (!lookup.found)
        return kDefaultAgentPort;
    std::string path = lookup.candidate;
    const char* extension = Corvanth::Util::StrFindExtension(path.c_str());
    // Cuts at the extension before adding the new one: /x/Agent.app becomes /x/Agent and then
    // /x/Agent.dat.
    path.resize(static_cast<size_t>(extension - path.c_str()));
    path += ".dat";
    std::string text;
    if (zn::platform::ReadSmallFile(path, &text) != 0 || text.empty())
        return kDefaultAgentPort;
    // Text behind the leading digits, such as a newline, is ignored; text that does not begin with
    // a number gives port 0.
    return std::atoi(text.c_str());
}

// ---- probe, launch, check ----------------------------------------------------------

bool Get(Impl& impl, const std::string& url, HttpCallback& callback) {
    // The hook sees each request just before it is sent, so a probe that falls back to the port
    // file calls it twice.
    if (impl.probeHook)
        impl.probeHook(url, callback.TimeoutMs());
    return Corvanth::URL::DownloadURL(url.c_str(), &callback);
}

// Makes one or two requests: first to the URL of the last good port, if there is one, then to the
// port read from the port file. It succeeds only with status 200 and a body holding both a version
// that fits its field and a process id. The user id, authorization and session are optional, and
// absent ones leave the earlier values in place.
bool Probe(Impl& impl, uint32_t timeoutMs) {
    // Failure is recorded first, so that every early return below leaves it standing. Clearing the
    // remembered port likewise makes the next probe read the port file again, which matters when
    // an Agent has restarted on another port.
    impl.lastError = kStatusCheckNoAnswer;
    const int remembered = impl.lastGoodPort;
    impl.lastGoodPort = 0;
    int port = remembered;
    auto callback = std::make_unique<HttpCallback>(timeoutMs);
    bool answered = remembered != 0 && Get(impl, impl.statusUrl, *callback);
    if (!answered) {
        port = ReadPort(impl);
        char url[64];
        std::snprintf(url, sizeof url, "http://127.0.0.1:%d/agent", port);
        impl.statusUrl = url;
        callback = std::make_unique<HttpCallback>(timeoutMs);  // nothing of the first try stays
        answered = Get(impl, impl.statusUrl, *callback);
    }
    // A remembered port that answers with another status ends this probe without a look at the
    // port file; the next probe reads it, since lastGoodPort is already 0.
    if (!answered || callback->status() != 200)
        return false;
    const std::string& body = callback->body();
    std::string value;
    if (!FindQuotedValue(body, "version", &value) || !CopyField(value, impl.version))
        return false;
    int32_t pid = -1;
    if (!FindProcessId(body, &pid))
        return false;
    impl.agentPid = pid;
    if (FindQuotedValue(body, "user_id", &value))
        impl.userId = value;
    if (FindQuotedValue(body, "authorization", &value))
        CopyField(value, impl.authorization);
    // The session stored here is the one Launch passes on if the Agent has to be started again.
    if (FindQuotedValue(body, "session", &value))
        CopyField(value, impl.session);
    // Set only once the reply has been accepted; together with statusUrl it gives the next probe
    // its first try.
    impl.lastGoodPort = port;
    impl.port = port;
    impl.lastError = kStatusCheckOk;
    impl.connected = 1;
    return true;
}

bool HasLineBreak(const std::string& text) {
    return text.find_first_of("\r\n") != std::string::npos;
}

// True means only that the process was started and given `settleMs` to come up; whether it answers
// is for the caller to probe. On failure lastError tells a missing app from a refused or failed
// launch.
bool Launch(Impl& impl, uint32_t settleMs) {
    const Lookup lookup = FindAgent(impl, kPathBuffer);
    if (!lookup.found) {
        impl.lastError = kStatusCheckAgentNotFound;
        return false;
    }
    // A root process starts the Agent with its own rights: a value that would
    // split into arguments of its own choosing refuses the launch, where a
    // normal launch only goes without that option.
    const bool elevated = geteuid() == 0;
    std::vector<std::string> arguments;
    const std::pair<const char*, std::string> options[] = {{"locale", impl.locale},
                                                           {"session", impl.session}};
    for (const auto& [name, value] : options) {
        // Only the session is dropped when empty; an empty locale is still passed, as "--locale=".
        if (std::strcmp(name, "session") == 0 && value.empty())
            continue;
        if (HasLineBreak(value)) {
            if (elevated) {
                ZNTV_LOG(zntv::log::MainSource, zntv::log::kLevelWarning)
                    << "Not launching the Agent with administrator rights: its " << name
                    << " option holds a line break";
                impl.lastError = kStatusCheckLaunchFailed;
                return false;
            }
            ZNTV_LOG(zntv::log::MainSource, zntv::log::kLevelWarning)
                << "Launching the Agent without its " << name << " option: the value holds a line break";
            continue;
        }
        arguments.push_back("--" + std::string(name) + "=" + value);
    }
    switch (impl.channel) {
        case kAgentChannelUnset:
        case kAgentChannelRetail:
            arguments.emplace_back("--switcherretail");
            break;
        case kAgentChannelBeta:
            arguments.emplace_back("--switcherbeta");
            break;
        case kAgentChannelPtr:
            arguments.emplace_back("--switcherptr");
            break;
        // kAgentChannelDefault, like any value not named above, adds no switch.
        default:
            break;
    }

    std::string target = lookup.candidate;
    if (elevated) {
        Corvanth::Process::RootLaunchCheck check;
        // Applies to root only: the target must pass the check against the family folders that
        // FindAgent recorded for this candidate.
        if (!Corvanth::Process::CheckRootLaunchTarget(target.c_str(), lookup.familyFolders, &check)) {
            ZNTV_LOG(zntv::log::MainSource, zntv::log::kLevelWarning)
                << "Not launching the Agent with administrator rights: " << check.path << " "
                << check.failure;
            impl.lastError = kStatusCheckLaunchFailed;
            return false;
        }
        target = check.executable;  // what was checked is what starts
    }
    Corvanth::Process::LaunchOptions launch;
    launch.arguments = std::move(arguments);
    launch.elevation = 0;
    if (!Corvanth::Process::Launch(target.c_str(), launch, nullptr)) {
        impl.lastError = kStatusCheckLaunchFailed;
        return false;
    }
    Corvanth::Thread::Sleep(settleMs);
    return true;
}

// Probes from 1000 ms, doubling up to `capMs`, with a short sleep between, until
// one answers, more than `windowMs` have passed or the check is cancelled.
bool ProbeUntil(Impl& impl, uint32_t windowMs, uint32_t capMs) {
    // The window is tested after a probe and a sleep, so at least one probe is made even with a
    // window of 0, and the call can outlast the window by a probe's duration.
    const uint32_t start = Corvanth::Time::MillisecondsSinceBoot();
    uint32_t timeoutMs = std::min(kFirstLoopTimeoutMs, capMs);
    for (;;) {
        if (Probe(impl, timeoutMs))
            return true;
        Corvanth::Thread::Sleep(kLoopSleepMs);
        // Unsigned: the tick wraps.
        if (static_cast<uint32_t>(Corvanth::Time::MillisecondsSinceBoot() - start) > windowMs)
            return false;
        // With a cap of 5000 the timeouts run 1000, 2000, 4000, 5000. Comparing with half the cap
        // before doubling keeps the product from passing the cap or overflowing.
        timeoutMs = timeoutMs > capMs / 2 ? capMs : timeoutMs * 2;
        if (impl.cancel.load())
            return false;
    }
}

// Case does not matter. Text that matches none of the names, the empty string included, means
// retail, which is not the same as "default": retail adds a switch at launch.
int ChannelOf(const std::string& text) {
    if (strcasecmp(text.c_str(), "beta") == 0)
        return kAgentChannelBeta;
    if (strcasecmp(text.c_str(), "ptr") == 0)
        return kAgentChannelPtr;
    if (strcasecmp(text.c_str(), "default") == 0)
        return kAgentChannelDefault;
    return kAgentChannelRetail;
}

// Check's result is dropped here; a caller of Start learns the outcome from what the probe or
// launch left in Impl.
int32_t RunCheck(void* data) {
    static_cast<AsyncStatusCheck*>(data)->Check(false);
    return 0;
}

}  // namespace

std::unique_ptr<AsyncStatusCheck> AsyncStatusCheck::Create(const std::string& uid,
                                                           const std::string& referencePath,
                                                           const std::string& locale,
                                                           const std::string& session,
                                                           const std::string& channel) {
    return Create(uid, referencePath, locale, session, ChannelOf(channel));
}

std::unique_ptr<AsyncStatusCheck> AsyncStatusCheck::Create(const std::string& uid,
                                                           const std::string& referencePath,
                                                           const std::string& locale,
                                                           const std::string& session, int channel) {
    auto impl = std::make_unique<Impl>();
    impl->referencePath = referencePath;
    impl->locale = locale;
    impl->channel = channel;
    // Cuts a session that is longer than the field, terminator included.
    std::snprintf(impl->session, sizeof impl->session, "%s", session.c_str());
    return std::unique_ptr<AsyncStatusCheck>(new AsyncStatusCheck(std::move(impl)));
}

std::unique_ptr<AsyncStatusCheck> AsyncStatusCheck::Create(const std::string& uid,
                                                           const std::string& referencePath,
                                                           const std::string& locale,
                                                           const std::string& session) {
    return Create(uid, referencePath, locale, session, kAgentChannelDefault);
}

AsyncStatusCheck::AsyncStatusCheck(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Cancel must come first: the thread works on this object through a plain pointer, so it has to
// end before its handle and Impl are released.
AsyncStatusCheck::~AsyncStatusCheck() {
    Cancel();
    if (impl_->thread != nullptr) {
        Corvanth::Thread::Release(impl_->thread);
        impl_->thread = nullptr;
    }
}

// Probes once, launches if that fails, then probes for up to launchWaitMs and once more at the
// full timeout. With `waitFirst` the same window is also spent before the first step, giving an
// Agent that is still starting the chance to answer without a launch. Cancellation is looked at
// between steps, so a request under way is finished first.
bool AsyncStatusCheck::Check(bool waitFirst) {
    Impl& impl = *impl_;
    const ClientSettings settings = GetClientSettings();
    // Never 0: the download layer would read that as its own 60 s default.
    const uint32_t probeMs = std::max<uint32_t>(settings.probeTimeoutMs, 1);
    if (waitFirst && ProbeUntil(impl, settings.launchWaitMs, probeMs))
        return true;
    if (Probe(impl, probeMs))
        return true;
    // The last point at which a cancel prevents the launch; a successful probe above still counts
    // even when cancelled.
    if (impl.cancel.load())
        return false;
    if (!Launch(impl, kSettleMs))
        return false;
    if (ProbeUntil(impl, settings.launchWaitMs, probeMs))
        return true;
    if (impl.cancel.load())
        return false;
    return Probe(impl, probeMs);
}

bool AsyncStatusCheck::Start() {
    if (IsRunning())
        return false;
    // The handle of a finished run is released before Create stores a new one in the same place.
    if (impl_->thread != nullptr) {
        Corvanth::Thread::Release(impl_->thread);
        impl_->thread = nullptr;
    }
    return Corvanth::Thread::Create(&RunCheck, this, &impl_->thread, "Agent Init", false, 0);
}

bool AsyncStatusCheck::IsRunning() const {
    return impl_->thread != nullptr && Corvanth::Thread::IsRunning(impl_->thread);
}

void AsyncStatusCheck::Join() {
    if (impl_->thread != nullptr)
        Corvanth::Thread::Join(impl_->thread);
}

// Blocks until the thread has ended, which can take as long as the request it is in. Nothing here
// resets the flag, so a later Check still probes but does not launch.
void AsyncStatusCheck::Cancel() {
    impl_->cancel.store(true);
    Join();
}

// Runs on the calling thread and writes the same Impl fields as Check, without a lock, so it
// belongs before Start or after Join.
bool AsyncStatusCheck::ProbeOnce() {
    return Probe(*impl_, kProbeOnceTimeoutMs);
}

bool AsyncStatusCheck::FindAgentApp(char* buffer, int size) const {
    if (buffer == nullptr || size <= 0)
        return false;
    // The buffer's size goes into the lookup so that an override too long for it is passed over in
    // favour of the usual places; any other path is cut to fit.
    const Lookup lookup = FindAgent(*impl_, size);
    Put(buffer, size, lookup.candidate);
    return lookup.found;
}

}  // namespace Agent
