/*
 * Turns session, step, install, self-patch and error calls into analytics events. Each call
 * gathers its fields and passes them to Emit, which fills a Logger for one sink type and lets its
 * destructor dispatch it. Shared session state sits behind gMutex: StartSession fills it, install
 * and self-patch calls record the current step, and error calls read it. Apart from ReportError,
 * the calls release the mutex before emitting, because MakeContext locks it again and one thread
 * cannot lock a boost::mutex twice.
 */
#include "BootstrapperAnalytics/AnalyticsEvents.h"

#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>
#include <chrono>
#include <initializer_list>
#include <mutex>
#include <sstream>
#include <variant>

#include "BootstrapperAnalytics/AnalyticsManager.h"
#include "BootstrapperAnalytics/Logger.h"
#include "core/log/Log.h"
#include "core/util/Hash.h"

namespace zta::analytics {
namespace {

constexpr uint64_t kNoSessionId = 18446744073709551615u;
constexpr char kSeedBase[] = "seedBase";
constexpr const char* kErrorTypeTexts[] = {
    "bootstrapper error-impression",
    "bootstrapper error-click-through",
    "bootstrapper error-invisible",
};

Context InitialContext() {
    Context context;
    // Events sent before StartSession carry this value, 2^32 - 1, which differs from kNoSessionId,
    // 2^64 - 1, stored when a session id cannot be read.
    context.session_id = 4294967295u;
    return context;
}

// The session state; every item is guarded by gMutex.
boost::mutex gMutex;
Context gContext = InitialContext();
std::string gCurrentStep = "Unknown";
std::string gGameUid = "Unknown";
std::string gBootstrapperState;
bool gSetupMode = true;

std::string UserUUID() {
    const BootstrapServices* services = AnalyticsManager::Services();
    return services != nullptr && services->getUserUUID ? services->getUserUUID() : std::string();
}

bool ConversionMode() {
    const BootstrapServices* services = AnalyticsManager::Services();
    return services != nullptr && services->hasGameMap && services->hasGameMap();
}

std::string CodeText(int code, bool agent) {
    const BootstrapServices* services = AnalyticsManager::Services();
    if (services == nullptr)
        return "";
    const auto& text = agent ? services->agentErrorCodeString : services->errorCodeString;
    return text ? text(code) : std::string();
}

using Value = std::variant<std::string, int32_t, bool>;
// The alternative held picks the Put call: kBootstrapperBuild travels as an int32, igrMode as a
// bool. A literal such as "App_Error" becomes a string, since the variant rejects a
// pointer-to-bool conversion.
struct NamedValue {
    const char* name;
    Value value;
};

// One event: a logger with one sink of `sinkType`, its type, the fields in
// order, then the context, the timestamp and the custom variables.
void Emit(const char* sinkType, const char* type, std::initializer_list<NamedValue> fields,
          const Context& context) {
    // The destructor dispatches the event when Emit returns, so every field must be put before
    // then.
    Logger logger;
    // Must come before the puts: they reach only sinks already attached, so a sink added later
    // would miss the earlier fields.
    logger.SetSinkType(sinkType);
    logger.PutType(type);
    for (const NamedValue& field : fields) {
        if (const auto* text = std::get_if<std::string>(&field.value))
            logger.PutString({field.name, *text});
        else if (const auto* number = std::get_if<int32_t>(&field.value))
            logger.PutInt32({field.name, *number});
        else
            logger.PutBool({field.name, std::get<bool>(field.value)});
    }
    logger.PutContext(context);
    logger.PutUInt64(MakeTimestamp());
    logger.PutCustomVariables(MakeCustomVariables());
}

// The reads that ReportError makes with the mutex held.
std::string MakeStepNameLocked(const std::string& step, bool setupMode) {
    // Conversion outranks setup: step "start" in setup mode gives "conversion-start" when
    // hasGameMap returns true, else "setup-start". The mode comes in as an argument, so this
    // function itself never touches gMutex.
    const char* prefix = ConversionMode() ? "conversion" : setupMode ? "setup" : "launcher";
    return std::string(prefix) + "-" + step;
}

}  // namespace

void SetClientId(const std::string& clientId) {
    // The UUID callback runs before the lock is taken, so it never executes with gMutex held.
    // Without services the result is empty and is stored as such.
    const std::string id = clientId.empty() ? UserUUID() : clientId;
    boost::lock_guard<boost::mutex> lock(gMutex);
    gContext.client_id = id;
}

void SetBootstrapperState(const std::string& state) {
    boost::lock_guard<boost::mutex> lock(gMutex);
    gBootstrapperState = state;
}

uint64_t GetRngSeed() {
    static const uint64_t seed = Corvanth::Util::HashFnv1a64(kSeedBase);
    return seed;
}

Context MakeContext() {
    boost::lock_guard<boost::mutex> lock(gMutex);
    return gContext;
}

Field<uint64_t> MakeTimestamp() {
    const auto since = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // A negative count would wrap to a huge number in the unsigned cast, hence the clamp to 0.
    return {"timestamp", since.count() > 0 ? static_cast<uint64_t>(since.count()) : 0};
}

Field<std::vector<CustomVariable>> MakeCustomVariables() {
    CustomVariable version;
    version.index = 3;
    version.name = "BootstrapperVersion";
    version.scope = 2;
    version.value = kBootstrapperVersionText;
    return {"custom_variables", {version}};
}

std::string MakeStepName(const std::string& step) {
    bool setupMode = true;
    {
        // Only the flag is read under the mutex; the hasGameMap callback then runs with it
        // released.
        boost::lock_guard<boost::mutex> lock(gMutex);
        setupMode = gSetupMode;
    }
    return MakeStepNameLocked(step, setupMode);
}

void StartSession(bool sendSessionGenerate, const std::string& locale, const std::string& region,
                  const std::string& sessionId, bool igrMode, bool setupMode, const std::string& gameUid) {
    uint64_t id = 0;
    // Reading stops at the first character that is not a digit: "42x" gives 42, while "abc" fails
    // and ends up as kNoSessionId.
    std::istringstream in(sessionId);
    in >> id;
    if (in.fail())
        id = kNoSessionId;  // a failed read stores 0, or the largest value on overflow
    const uint64_t seed = GetRngSeed();
    Context context;
    {
        // All session values change under one lock, so a concurrent MakeContext sees either the
        // old set or the new one. The client id, current step and bootstrapper state keep their
        // earlier values.
        boost::lock_guard<boost::mutex> lock(gMutex);
        gContext.screen_width = 0;
        gContext.screen_height = 0;
        gContext.rngseed = seed;
        gContext.version = kBootstrapperVersionText;
        gContext.locale = locale;
        gContext.region = region;
        gContext.session_id = id;
        gContext.igr_mode = igrMode;
        gGameUid = gameUid;
        gSetupMode = setupMode;
        // This copy lets SessionGenerate carry exactly the values set here, even if another thread
        // changes the state once the lock is gone.
        context = gContext;
    }
    if (sendSessionGenerate)
        Emit("BI", "SessionGenerate", {{"uuid", UserUUID()}}, context);
    ReportStep(igrMode, setupMode, MakeStepName("start"), gameUid, locale);
}

void ReportStep(bool igrMode, bool setupMode, const std::string& step, const std::string& gameUid,
                const std::string& gameLocale) {
    const std::string uuid = UserUUID();
    // The page view depends on setup mode alone, not on the prefix: "setup-start" is sent as
    // "/setup-start/", and a "conversion-start" in setup mode is sent too.
    if (setupMode)
        Emit("GA", "pageview", {{"pageview", "/" + step + "/"}}, MakeContext());
    Emit("BI", "BootstrapperSession",
         {{"step", step},
          {"uuid", uuid},
          {"game_uid", gameUid},
          {"game_locale", gameLocale},
          {"bootstrapper_version", kBootstrapperBuild},
          {"is_igr_mode", igrMode}},
         MakeContext());
}

void StopSession() {
    bool igrMode = false;
    bool setupMode = true;
    std::string gameUid;
    std::string locale;
    {
        // Copies the values under one lock and releases it before ReportStep, which locks again
        // through MakeContext. If no session was started, the defaults apply: setup mode and a
        // game uid of "Unknown".
        boost::lock_guard<boost::mutex> lock(gMutex);
        igrMode = gContext.igr_mode;
        setupMode = gSetupMode;
        gameUid = gGameUid;
        locale = gContext.locale;
    }
    ReportStep(igrMode, setupMode, MakeStepNameLocked("stop", setupMode), gameUid, locale);
}

void ReportInstallStep(const std::string& step, const std::string& page, int32_t retailAgentVersion,
                       int32_t betaAgentVersion) {
    bool setupMode = true;
    {
        boost::lock_guard<boost::mutex> lock(gMutex);
        setupMode = gSetupMode;
    }
    Emit("BI", "BootstrapperInstallReport",
         {{"step", step},
          {"retail_agent_version", retailAgentVersion},
          {"beta_agent_version", betaAgentVersion},
          {"is_bootstapper_setup", setupMode}},
         MakeContext());
    // Unlike in ReportStep, the page view goes out whatever the setup mode.
    Emit("GA", "pageview", {{"pageview", "/" + page + "/"}}, MakeContext());
    boost::lock_guard<boost::mutex> lock(gMutex);
    // Recorded only after both events are emitted, so an error reported by another thread in
    // between still names the previous step.
    gCurrentStep = step;
}

void ReportSelfPatch(const std::string& mfilUrl, int32_t newVersion) {
    Emit("BI", "BootstrapperSelfPatch",
         {{"mfil_url", mfilUrl}, {"new_version", newVersion}, {"old_version", kBootstrapperBuild}},
         MakeContext());
    boost::lock_guard<boost::mutex> lock(gMutex);
    // Later errors name "selfupdate" as their step until an install step replaces it.
    gCurrentStep = "selfupdate";
}

void ReportErrorCode(int errorType, int code, const std::string& context) {
    // The text is looked up before ReportError takes the mutex. A code without text, or a missing
    // service, gives an empty message, and so no event.
    ReportError(errorType, CodeText(code, false), context);
}

void ReportAgentErrorCode(int errorType, int code, const std::string& context) {
    ReportError(errorType, CodeText(code, true), context);
}

void ReportError(int errorType, const std::string& message, const std::string& context) {
    if (message.empty())
        return;
    // Guards the array index below: type 1 selects "bootstrapper error-click-through", while 7 is
    // out of range and sends an empty text.
    const bool known = errorType >= ERROR_IMPRESSION && errorType <= ERROR_INVISIBLE;
    // Held across both events, so that concurrent reports follow one another;
    // the reads below use the state directly, since the mutex is not recursive.
    boost::lock_guard<boost::mutex> lock(gMutex);
    Emit("BI", "BootstrapperError",
         {{"step", gCurrentStep},
          {"error_type", std::string(known ? kErrorTypeTexts[errorType] : "")},
          {"error_message", message},
          {"context", context},
          {"bootstrapper_version", kBootstrapperBuild},
          {"bootstrapper_state", gBootstrapperState}},
         gContext);
    if (errorType == ERROR_IMPRESSION) {
        Emit("GA", "event", {{"category", "App_Error"}, {"action", "error-impression"}, {"label", message}},
             gContext);
    }
}

void ReportErrorString(int errorType, const std::string& message, const std::string& additionalInfo) {
    // Logged before ReportError checks the message, so an empty one still leaves a line in the log
    // although no event follows.
    ZNTV_LOG(zntv::log::MainSource, zntv::log::kLevelError)
        << "Reporting error string: " << message << " additionalInfo: " << additionalInfo;
    ReportError(errorType, message, additionalInfo);
}

}  // namespace zta::analytics
