// Finding, starting and probing the local Agent.
//
// A status check finds the Agent.app (a developer's override file, the
// product family folder beside the reference path, or the users' shared data
// folder), reads the Agent's port file beside it, and probes
// "http://127.0.0.1:<port>/agent". When the Agent does not answer, `Check`
// launches it and probes again with growing timeouts until the launch wait
// (agent/ClientSettings.h) has passed. What the last successful probe
// reported (port, process, user, authorization, session, version) stays in
// the record until the next successful one.
//
// A process running as root launches only an Agent.app that the root launch
// rule allows (core/system/RootLaunch.h), and no launch ever gets an argument
// holding a line break. The authorization value is never logged.
//
// The connection owns one check and runs `Check` on its own thread; `Start`
// runs it on a thread of its own ("Agent Init") instead. While that thread
// runs, only `Cancel`, `IsRunning` and `Join` may be called from elsewhere;
// otherwise one thread at a time uses the check. `Cancel` may come from any
// thread: it is seen between probes, before a launch and at the end of each
// wait, and is final.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Corvanth::Thread {
struct ThreadRecord;
}

namespace Agent {

// `lastError` codes.
enum StatusCheckError : int {
    kStatusCheckOk = 0,
    kStatusCheckNoAnswer = 803,        // a probe is under way, or the last one failed
    kStatusCheckAgentNotFound = 2111,  // no Agent.app where a launch needed one
    kStatusCheckLaunchFailed = 2115,   // the launch was refused or did not start
};

// Which switch a launched Agent gets.
enum AgentChannel : int {
    kAgentChannelUnset = 0,    // as retail
    kAgentChannelDefault = 1,  // no switch
    kAgentChannelRetail = 2,   // "--switcherretail"
    kAgentChannelBeta = 3,     // "--switcherbeta"
    kAgentChannelPtr = 4,      // "--switcherptr"
};

// The port when there is no port file.
inline constexpr int kDefaultAgentPort = 1120;

class AsyncStatusCheck {
  public:
    // Sees every GET a probe hands to the download layer (tests only).
    using ProbeHook = std::function<void(const std::string& url, uint32_t timeoutMs)>;

    struct Impl {
        int connected = 0;  // 1 after the first successful probe, never cleared
        int32_t agentPid = -1;
        std::string userId;
        int port = kDefaultAgentPort;  // of the last successful probe
        char version[32] = {};
        char authorization[33] = {};  // a secret: never logged
        char session[32] = {};        // the one given, until an Agent reports its own
        std::string referencePath;
        std::string locale;
        int lastError = kStatusCheckOk;
        int channel = kAgentChannelDefault;
        int lastGoodPort = 0;   // tried first by the next probe
        std::string statusUrl;  // of the last probe that built one
        std::atomic<bool> cancel{false};
        Corvanth::Thread::ThreadRecord* thread = nullptr;
        ProbeHook probeHook;
    };

    // The channel as a text, without regard to case: "beta", "ptr", "default",
    // anything else retail. The uid is not kept.
    static std::unique_ptr<AsyncStatusCheck> Create(const std::string& uid, const std::string& referencePath,
                                                    const std::string& locale, const std::string& session,
                                                    const std::string& channel);
    // The channel number as it is.
    static std::unique_ptr<AsyncStatusCheck> Create(const std::string& uid, const std::string& referencePath,
                                                    const std::string& locale, const std::string& session,
                                                    int channel);
    // The default channel.
    static std::unique_ptr<AsyncStatusCheck> Create(const std::string& uid, const std::string& referencePath,
                                                    const std::string& locale, const std::string& session);

    // Cancels and joins the "Agent Init" thread.
    ~AsyncStatusCheck();
    AsyncStatusCheck(const AsyncStatusCheck&) = delete;
    AsyncStatusCheck& operator=(const AsyncStatusCheck&) = delete;

    // Probes (first waiting for an Agent to answer, with `waitFirst`), and when
    // none answers launches the Agent and waits for it. True when a probe
    // succeeded; blocks the calling thread for up to about twice the launch wait.
    bool Check(bool waitFirst);
    // Runs Check(false) on the "Agent Init" thread; false when that thread
    // still runs or cannot be made.
    bool Start();
    bool IsRunning() const;
    void Join();
    // Sets the cancel flag and joins the thread (at once when none was started).
    void Cancel();
    // One probe with a 100 ms timeout.
    bool ProbeOnce();

    Impl& GetImpl() { return *impl_; }
    const Impl& GetImpl() const { return *impl_; }
    int GetLastError() const { return impl_->lastError; }

    // The Agent.app lookup into `buffer` (at most size - 1 characters); true when
    // a candidate exists. The buffer holds the last candidate tried either way.
    bool FindAgentApp(char* buffer, int size) const;

    void SetProbeHook(ProbeHook hook) { impl_->probeHook = std::move(hook); }

  private:
    explicit AsyncStatusCheck(std::unique_ptr<Impl> impl);

    std::unique_ptr<Impl> impl_;
};

}  // namespace Agent
