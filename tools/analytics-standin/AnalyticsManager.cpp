/*
 * Turns calls to the free functions and to Logger into JSON texts, keeps them in one process-wide
 * state and, if a collector is set, posts them from a thread. The reporting functions build an
 * object with Call() and hand it to Record(), which appends it to the record and to the queue that
 * SendLoop() empties. gMutex guards the instance pointer, the record and the queue. The destructor
 * unpublishes the state, lets the queue drain and joins the thread before deleting anything.
 */
#include "tools/analytics-standin/AnalyticsManager.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "core/base/Time.h"
#include "core/log/Log.h"
#include "core/net/DownloadURL.h"
#include "core/thread/Thread.h"
#include "json/Elements.h"
#include "json/Writer.h"
#include "platform/Environment.h"

namespace zta::analytics {
namespace {

constinit const zntv::log::LogSource kAnalyticsSource("Analytics", zntv::log::kLevelNone, 0);

constexpr char kDefaultCollectorPort[] = "3724";
constexpr char kVersion[] = "1.0.0.2696";
// A request the collector does not answer within this long is given up.
constexpr unsigned kRequestTimeoutMs = 10000;

// One synchronous POST of a recorded call.
class Post final : public Corvanth::URL::DownloadCallback {
  public:
    explicit Post(const std::string& body) : body_(body) {}
    bool WantsBody() override { return true; }
    void OnStatusCode(int) override {}
    unsigned TimeoutMs() override { return kRequestTimeoutMs; }
    bool IsSynchronous() override { return true; }
    void WaitForCompletion() override {}
    const char* PostData() override { return body_.c_str(); }
    const char* ContentType() override { return "application/json"; }
    bool OnData(const char*, int) override { return true; }
    void OnComplete(int) override {}

  private:
    // Not a copy: the string has to outlive the Post. SendLoop() declares it first, so it is
    // destroyed last.
    const std::string& body_;
};

json::UnknownElement Text(const std::string& value) {
    return json::String(value);
}
json::UnknownElement Flag(bool value) {
    return json::Boolean(value);
}
json::UnknownElement Number(double value) {
    return json::Number(value);
}

}  // namespace

struct AnalyticsManager::State {
    // Written before the state is published and the thread starts, then left unchanged, which is
    // why SendLoop() can read it without the lock.
    std::string url;  // "" when nothing is posted
    Corvanth::Thread::ThreadRecord* thread = nullptr;

    // Guarded by gMutex.
    std::condition_variable wake;
    std::deque<std::string> pending;
    std::vector<std::string> recorded;
    bool stopping = false;
    bool setupMode = true;
    bool conversion = false;
    Context context;
    std::string state;
};

namespace {

std::mutex gMutex;
AnalyticsManager::State* gInstance = nullptr;

// Both pushes happen under one lock, so posts leave in the same order as the recorded list even
// when several threads report at once.
void Record(json::Object call) {
    std::string text;
    json::Writer::Write(call, text);
    std::lock_guard lock(gMutex);
    if (gInstance == nullptr)
        return;
    gInstance->recorded.push_back(text);
    if (!gInstance->url.empty()) {
        gInstance->pending.push_back(std::move(text));
        gInstance->wake.notify_one();
    }
}

json::Object Call(const char* name) {
    json::Object call;
    call.Append("call", Text(name));
    return call;
}

int32_t SendLoop(void* data) {
    auto* st = static_cast<AnalyticsManager::State*>(data);
    std::unique_lock lock(gMutex);
    for (;;) {
        st->wake.wait(lock, [st] { return st->stopping || !st->pending.empty(); });
        // Tests the queue and not the stopping flag: with two texts left at shutdown the loop
        // sends both and returns on the third pass.
        if (st->pending.empty())
            return 0;  // stopping, and everything queued is sent
        std::string body = std::move(st->pending.front());
        st->pending.pop_front();
        // Released for the length of the request; otherwise a slow collector would block the
        // reporting threads for up to 10000 ms per post.
        lock.unlock();
        Post post(body);
        Corvanth::URL::DownloadURL(st->url.c_str(), &post);
        lock.lock();
    }
}

}  // namespace

AnalyticsManager::AnalyticsManager(bool consented) : state_(new State) {
    if (!consented)
        return;  // no instance: every call does nothing
    // A host with no colon gets the default port: "peer" becomes "peer:3724", while "peer:9000"
    // stays as it is. An empty setting counts as none and leaves url empty.
    if (auto host = zn::platform::FindSetting(zn::platform::Setting::kAnalyticsBiHost);
        host && !host->empty()) {
        std::string hostAndPort = *host;
        if (hostAndPort.find(':') == std::string::npos)
            hostAndPort += std::string(":") + kDefaultCollectorPort;
        state_->url = "http://" + hostAndPort + "/standin";
    }
    {
        std::lock_guard lock(gMutex);
        gInstance = state_;
    }
    if (!state_->url.empty())
        Corvanth::Thread::Create(SendLoop, state_, &state_->thread, "Analytics", false, 0);
}

AnalyticsManager::~AnalyticsManager() {
    {
        // Clearing the pointer and setting the flag under one lock means nothing can join the
        // queue once the thread is told to finish, so its drain comes to an end.
        std::lock_guard lock(gMutex);
        gInstance = nullptr;
        state_->stopping = true;
        state_->wake.notify_one();
    }
    // Null if no thread was started. Joining waits for the queue: three texts left for a collector
    // that does not answer can hold the destructor for about 3 * 10000 ms, or 30 seconds.
    if (state_->thread != nullptr) {
        Corvanth::Thread::Join(state_->thread);
        Corvanth::Thread::Release(state_->thread);
    }
    delete state_;
}

void SetClientId(const std::string& clientId) {
    {
        // A scope of its own, so that the lock is gone when Record() takes the same mutex;
        // std::mutex is not recursive and holding it there would deadlock.
        std::lock_guard lock(gMutex);
        if (gInstance != nullptr)
            gInstance->context.clientId = clientId;
    }
    json::Object call = Call("SetClientId");
    call.Append("client_id", Text(clientId));
    Record(std::move(call));
}

void StartSession(bool sendSessionGenerate, const std::string& locale, const std::string& region,
                  const std::string& sessionId, bool gameRoom, bool setupMode, const std::string& gameUid) {
    {
        // The context is stored before the call is recorded, so an event built from MakeContext()
        // after this returns carries the new session. The client id is left alone, as
        // SetClientId() sets it.
        std::lock_guard lock(gMutex);
        if (gInstance != nullptr) {
            gInstance->setupMode = setupMode;
            gInstance->context.sessionId = sessionId;
            gInstance->context.locale = locale;
            gInstance->context.region = region;
        }
    }
    json::Object call = Call("StartSession");
    call.Append("send_session_generate", Flag(sendSessionGenerate));
    call.Append("locale", Text(locale));
    call.Append("region", Text(region));
    call.Append("session_id", Text(sessionId));
    call.Append("game_room", Flag(gameRoom));
    call.Append("setup_mode", Flag(setupMode));
    call.Append("game_uid", Text(gameUid));
    Record(std::move(call));
}

void StopSession() {
    Record(Call("StopSession"));
}

// Conversion wins over the setup flag: with both true, "stop" gives "conversion-stop"; with both
// false it gives "launcher-stop". Without an instance the answer has the "setup-" form.
std::string MakeStepName(const std::string& step) {
    std::lock_guard lock(gMutex);
    bool conversion = gInstance != nullptr && gInstance->conversion;
    bool setupMode = gInstance == nullptr || gInstance->setupMode;
    return std::string(conversion ? "conversion" : setupMode ? "setup" : "launcher") + "-" + step;
}

void SetBootstrapperState(const std::string& state) {
    {
        std::lock_guard lock(gMutex);
        if (gInstance != nullptr)
            gInstance->state = state;
    }
    json::Object call = Call("SetBootstrapperState");
    call.Append("state", Text(state));
    Record(std::move(call));
}

void ReportInstallStep(const std::string& step, const std::string& page, int32_t retailAgentVersion,
                       int32_t betaAgentVersion) {
    json::Object call = Call("ReportInstallStep");
    call.Append("step", Text(step));
    call.Append("page", Text(page));
    call.Append("retail_agent_version", Number(retailAgentVersion));
    call.Append("beta_agent_version", Number(betaAgentVersion));
    Record(std::move(call));
}

void ReportErrorString(int errorKind, const std::string& message, const std::string& additionalInfo) {
    ZNTV_LOG(kAnalyticsSource, zntv::log::kLevelError)
        << "Reporting error string: " << message << " additionalInfo: " << additionalInfo;
    json::Object call = Call("ReportErrorString");
    call.Append("kind", Number(errorKind));
    call.Append("message", Text(message));
    call.Append("additional_info", Text(additionalInfo));
    Record(std::move(call));
}

void ReportErrorCode(int errorKind, int code, const std::string& context) {
    json::Object call = Call("ReportErrorCode");
    call.Append("kind", Number(errorKind));
    call.Append("code", Number(code));
    call.Append("context", Text(context));
    Record(std::move(call));
}

struct Logger::Event {
    json::Object call = Call("Logger");
};

Logger::Logger() : event_(new Event) {}

// The event takes its place in the order when it is destroyed, not when it is begun: a
// StopSession() made while the Logger is alive is recorded ahead of it.
Logger::~Logger() {
    Record(std::move(event_->call));
    delete event_;
}

Logger& Logger::SetSinkType(const std::string& type) {
    event_->call.Append("SetSinkType", Text(type));
    return *this;
}

Logger& Logger::PutType(const std::string& type) {
    event_->call.Append("PutType", Text(type));
    return *this;
}

Logger& Logger::PutString(const Field<std::string>& field) {
    json::Object o;
    o.Append(field.name, Text(field.value));
    event_->call.Append("PutString", std::move(o));
    return *this;
}

Logger& Logger::PutUInt64(const Field<uint64_t>& field) {
    json::Object o;
    // A double holds whole numbers exactly up to 2^53 = 9007199254740992. A present-day timestamp
    // in microseconds is about 1.7e15 and fits; larger values may be rounded.
    o.Append(field.name, Number(static_cast<double>(field.value)));
    event_->call.Append("PutUInt64", std::move(o));
    return *this;
}

Logger& Logger::PutContext(const Context& context) {
    json::Object o;
    o.Append("session_id", Text(context.sessionId));
    o.Append("locale", Text(context.locale));
    o.Append("region", Text(context.region));
    o.Append("client_id", Text(context.clientId));
    event_->call.Append("PutContext", std::move(o));
    return *this;
}

Logger& Logger::PutCustomVariables(const Field<std::vector<CustomVariable>>& field) {
    json::Array list;
    for (const CustomVariable& v : field.value) {
        json::Object o;
        o.Append("index", Number(v.index));
        o.Append("name", Text(v.name));
        o.Append("scope", Number(v.scope));
        o.Append("value", Text(v.value));
        list.Append(std::move(o));
    }
    json::Object o;
    o.Append(field.name, std::move(list));
    event_->call.Append("PutCustomVariables", std::move(o));
    return *this;
}

Context MakeContext() {
    std::lock_guard lock(gMutex);
    return gInstance != nullptr ? gInstance->context : Context();
}

Field<std::vector<CustomVariable>> MakeCustomVariables() {
    return {"custom_variables", {{3, "BootstrapperVersion", 2, kVersion}}};
}

Field<uint64_t> MakeTimestamp() {
    // The division turns the clock's value into microseconds, say 5000000000 / 1000 = 5000000, and
    // the offset, seconds times 1000000, moves it to the 1970 epoch. A negative sum gives 0
    // instead of wrapping to a huge unsigned value.
    int64_t microseconds =
        Corvanth::Time::Now() / 1000 + Corvanth::Time::kUnixEpochToCoreEpochSeconds * 1000000;
    return {"timestamp", microseconds > 0 ? static_cast<uint64_t>(microseconds) : 0};
}

// Keeps a flag for MakeStepName() and records no call. Without an instance the value is lost, so
// this has to follow the construction of the manager.
void SetConversionMode(bool conversion) {
    std::lock_guard lock(gMutex);
    if (gInstance != nullptr)
        gInstance->conversion = conversion;
}

std::vector<std::string> RecordedCalls() {
    std::lock_guard lock(gMutex);
    return gInstance != nullptr ? gInstance->recorded : std::vector<std::string>();
}

}  // namespace zta::analytics
