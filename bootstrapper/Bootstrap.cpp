/*
 * Drives the bootstrapper as a state machine on its own worker thread. The constructor settles the
 * mode and the first state; Run then prepares folders, logging and session data before MainLoop
 * runs one step for each new state. Steps and the interface choose what comes next through
 * SetState, which stores the shared atomic state and signals the worker's event. A failure in a
 * step goes to HandleException, which either picks a recovery state or throws on, ending the loop
 * so that Run shows the error. A restart passes what was gathered so far to a new process on its
 * command line.
 */
#include "bootstrapper/Bootstrap.h"

#include <boost/algorithm/string/predicate.hpp>
#include <charconv>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "BootstrapperAnalytics/AnalyticsEvents.h"
#include "BootstrapperAnalytics/AnalyticsManager.h"
#include "bootstrapper/AgentManager.h"
#include "bootstrapper/CommandLine.h"
#include "bootstrapper/ErrorCatalog.h"
#include "bootstrapper/GuiController.h"
#include "bootstrapper/Localization.h"
#include "bootstrapper/Locator.h"
#include "bootstrapper/PermissionRepair.h"
#include "bootstrapper/Platform.h"
#include "bootstrapper/Preferences.h"
#include "bootstrapper/Settings.h"
#include "bootstrapper/UpdateHandler.h"
#include "core/base/Time.h"
#include "core/debug/ThreadErrorState.h"
#include "core/file/File.h"
#include "core/file/Paths.h"
#include "core/log/Log.h"
#include "core/log/LogFiles.h"
#include "core/system/Process.h"
#include "core/thread/Thread.h"
#include "core/util/Base64.h"
#include "crash/CrashReporter.h"
#include "json/Exception.h"
#include "json/Reader.h"
#include "platform/Environment.h"

namespace Bootstrapper {
namespace {

using zntv::log::kLevelDebug;
using zntv::log::kLevelError;
using zntv::log::kLevelInfo;
using zntv::log::kLevelWarning;
using zntv::log::MainSource;

// The loop waits on its event; this bounds each wait, so that a change whose
// signal went missing is still seen soon.
constexpr uint32_t kIdleWaitMs = 100;

// Larger than the longest accepted path, so that Run can measure a path of 1024 characters or more
// and refuse it with its own error, not work on one cut to the limit.
constexpr int kBundlePathBuffer = 3073;
constexpr size_t kLongestBundlePath = 1023;
constexpr int kPathBuffer = 1025;
constexpr size_t kSessionHashBuffer = 32;

// Codes of the failures raised here.
constexpr int kDiskFullCode = 12;
constexpr int kFileInUseCode = 13;
constexpr int kProductFolderIsFileCode = 14;
constexpr int kProductFolderNotMadeCode = 15;
constexpr int kMissingGameArgumentsCode = 16;
constexpr int kOtherInstanceCode = 11;
constexpr int kElevationNeededCode = 35;
constexpr int kToolElevationNeededCode = 36;
constexpr int kCannotRecoverCode = 37;
constexpr int kRespawnFailedCode = 91;
constexpr int kDownloadFailedCode = 74;
constexpr int kInstallFailedCode = 75;
constexpr int kLauncherInstallFailedCode = 77;
constexpr int kBundlePathTooLongCode = 90;
constexpr int kAgentNotStartedCode = 92;
constexpr int kOtherExceptionCode = 2000;
constexpr int kDiskFullError = 11;  // the core's last error for a full disk

// Agent codes the recovery treats on their own.
constexpr int kAgentLaunchFailed = 1;
constexpr int kAgentCrashed = 2;
constexpr int kAgentFolderErrorsFirst = 800;  // the user must act: shown at once
constexpr int kAgentFolderErrorsLast = 810;
constexpr int kAgentNetworkErrorsFirst = 2200;
constexpr int kAgentNetworkErrorsLast = 2299;
constexpr int kAgentFileInUse = 2602;

// Handling an exception with less free space than this on the product family
// folder's volume turns it into "disk full".
constexpr uint64_t kLeastFreeSpace = 100000000;
// Exceptions handled per run; the next one ends it.
constexpr int kMostHandledExceptions = 9;
// STATE_CHECK_UNREGISTERED_CLIENT is retried this often after its first run.
constexpr int kMostUnregisteredClientRetries = 4;

constexpr char kSetupLogName[] = "zentrove-setup.log";
constexpr char kLauncherLogName[] = "zentrove-launcher.log";

// A / B through the core path join.
std::string Join(const std::string& base, const std::string& relative) {
    char joined[kPathBuffer];
    Corvanth::File::PathJoin(joined, sizeof joined, base.c_str(), relative.c_str());
    return joined;
}

// The current UTC time in milliseconds since 1970.
uint64_t NowUnixMilliseconds() {
    // The division turns the core clock into microseconds, the unit the epoch offset is brought to
    // as well. A time before 1970 gives 0, since a negative value would wrap to a huge unsigned
    // one.
    int64_t microseconds =
        Corvanth::Time::Now() / 1000 + Corvanth::Time::kUnixEpochToCoreEpochSeconds * 1000000;
    return microseconds > 0 ? static_cast<uint64_t>(microseconds) / 1000 : 0;
}

// "crashdelay": a thread that sleeps, then stops the process with a processor
// trap, the crash the crash reporter catches.
int32_t CrashThread(void* data) {
    // The pointer itself carries the delay in milliseconds, so there is nothing to free.
    uint64_t remaining = reinterpret_cast<uintptr_t>(data);
    while (remaining > 0) {
        // Sleep gets at most 32 bits at a time: 5,000,000,000 ms become one slice of 4,294,967,295
        // and one of 705,032,705.
        uint32_t slice = remaining > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(remaining);
        Corvanth::Thread::Sleep(slice);
        remaining -= slice;
    }
    __builtin_trap();
}

// The step of the states whose steps have not landed yet.
void PlaceholderStep(Bootstrap& bootstrap) {
    ZNTV_LOG(MainSource, kLevelInfo) << "No step for " << BootstrapStateName(bootstrap.GetLastState())
                                     << " yet; exiting";
    bootstrap.SetState(STATE_EXITING);
}

}  // namespace

// An expired set, a missing member and a member that is not a string all give "", so a caller
// cannot tell them apart from a member that holds an empty text.
std::string EmbeddedData::Get(const std::string& name) const {
    if (expired)
        return "";
    const json::UnknownElement* member = members.Find(name);
    const json::String* value = member != nullptr ? member->As<json::String>() : nullptr;
    return value != nullptr ? value->Value() : "";
}

// The order counts: the locator must exist before the update handler takes it and before
// DecideSetupMode and FirstState read it, and the error catalog must be set up before FirstState
// gives it a locale.
Bootstrap::Bootstrap(GuiController* gui) : gui_(gui) {
    wake_.Create();
    locator_ = std::make_shared<Locator>();
    updateHandler_ = std::make_unique<UpdateHandler>(gui, locator_);
    agentManager_ = std::make_unique<AgentManager>(this);
    zta::analytics::BootstrapServices services;
    services.isAnalyticsEnabled = [] { return IsAnalyticsEnabled(); };
    services.getUserUUID = [] { return GetUserUUID(); };
    services.hasGameMap = [] { return Settings::Get().HasGameMap; };
    services.errorCodeString = [](int code) { return GetErrorCodeString(code); };
    services.agentErrorCodeString = [](int code) { return GetAgentErrorCodeString(code); };
    analytics_ = std::make_shared<zta::analytics::AnalyticsManager>(services);
    setupMode_ = DecideSetupMode();
    // In setup mode the Agent update counts as wanted from the start, so RecoverClientFailure does
    // not offer it as a remedy there.
    agentUpdateWanted_ = setupMode_;
    InitErrorCatalog();
    // Each state first gets the placeholder, so one without a step of its own ends the run instead
    // of leaving the worker waiting in it.
    for (Step& step : steps_)
        step = PlaceholderStep;
    steps_[STATE_SELECT_LANGUAGE] = [](Bootstrap& b) { b.SelectLanguage(); };
    steps_[STATE_CHECK_ENVIRONMENT] = [](Bootstrap& b) { b.CheckEnvironment(); };
    steps_[STATE_RUN_AS_TEMPORARY] = [](Bootstrap& b) { b.SetState(STATE_EXTRACT_AGENT); };
    steps_[STATE_TRIGGER_RESTART] = [](Bootstrap& b) { b.Restart(); };
    steps_[STATE_EXITING] = nullptr;  // ends the loop
    state_.store(FirstState());
}

// Joining comes first, because the worker uses the members released below. Nothing here asks it to
// stop: unless RequestExit or the interface's quit flag has ended the loop, the join blocks. The
// log is shut down after the last line written here.
Bootstrap::~Bootstrap() {
    if (thread_ != nullptr) {
        Corvanth::Thread::Join(thread_);
        Corvanth::Thread::Release(thread_);
        thread_ = nullptr;
    }
    agentManager_.reset();
    AppInfo::Release();
    ZNTV_LOG(MainSource, kLevelInfo) << "Bootstrapper work completed. Shutting down.";
    FreeErrorCatalog();
    zntv::log::Shutdown();
    analytics_.reset();
    updateHandler_.reset();
    locator_.reset();
}

// The mode option wins, and whatever it holds other than "launcher" means setup. Next comes the
// name of the process or bundle, when a process path is known, and last the built-in setting.
// Restart passes the mode as an option, so a restarted copy does not decide anew.
bool Bootstrap::DecideSetupMode() const {
    const InstallerOptions& options = GetInstallerOptions();
    if (!options.mode.empty())
        return !boost::algorithm::iequals(options.mode, "launcher");
    if (locator_->hasProcessPath()) {
        std::string name =
            !locator_->processName().empty() ? locator_->processName() : locator_->bundleName();
        std::string stem = name;
        // Cuts the last extension only: "My-Setup.app" gives "My-Setup" and means setup, while
        // "My.setup" gives "My" and means launcher. The two special folder names are kept whole.
        if (name != "." && name != "..") {
            size_t dot = name.rfind('.');
            if (dot != std::string::npos)
                stem = name.substr(0, dot);
        }
        return boost::algorithm::icontains(stem, "setup");
    }
    return !Settings::Get().IsLauncher;
}

// Without a detected locale the user must choose, and no locale is set yet. With one, the texts,
// the locator and the error catalog all get it before any screen is shown.
int Bootstrap::FirstState() {
    const std::string detected = locator_->detectedLocale();
    if (detected.empty())
        return STATE_SELECT_LANGUAGE;
    Localization::Get().SetLocale(detected);
    locator_->SetLocale(detected);
    SetErrorCatalogLocale(detected);
    const InstallerOptions& options = GetInstallerOptions();
    // The language option is heeded on a first launch only: Restart puts cmdver on the new command
    // line, so a restarted copy does not ask a second time.
    if (options.selectlang && !locator_->hasProcessPath() && options.cmdver == 0)
        return STATE_SELECT_LANGUAGE;
    return STATE_CHECK_ENVIRONMENT;
}

// Meant for one call per object: a second one would overwrite thread_, the handle that the
// destructor joins and releases.
bool Bootstrap::Start() {
    return Corvanth::Thread::Create(ThreadEntry, this, &thread_, "Bootstrapper", false, 0);
}

bool Bootstrap::IsRunning() const {
    return Corvanth::Thread::IsRunning(thread_);
}

// Returns without waiting. False means that Run is still busy, since a step in progress is not
// interrupted; the exit state is seen once that step returns.
bool Bootstrap::RequestExit() {
    SetState(STATE_EXITING);
    return !running_.load();
}

// Expects the new locale to be set in Localization already. The locator and the error catalog
// follow before the state changes, so the next step and its errors use the chosen language.
void Bootstrap::ApplyLanguage() {
    const std::string locale = Localization::Get().GetLocale();
    locator_->SetLocale(locale);
    SetErrorCatalogLocale(locale);
    SetState(STATE_CHECK_ENVIRONMENT);
}

void Bootstrap::SetLanguage(const std::string& code) {
    {
        // The lock guards the string and is released before the signal, so the woken worker does
        // not run straight into a held mutex.
        std::lock_guard lock(languageMutex_);
        language_ = code;
    }
    WakeWorker();
}

// As in the setters below, the value is stored before the signal, so a worker woken by it finds
// the new value. A single flag needs no lock because it is atomic.
void Bootstrap::SetEulaShortcut(bool ticked) {
    eulaShortcutTicked_.store(ticked);
    WakeWorker();
}

void Bootstrap::SetLaunchRequested(bool requested) {
    launchRequested_.store(requested);
    WakeWorker();
}

void Bootstrap::FinishUpdateConfiguration() {
    updateConfigurationDone_.store(true);
    WakeWorker();
}

void Bootstrap::FinishInstallConfiguration() {
    agentManager_->FinishInstallConfiguration();
    WakeWorker();
}

void Bootstrap::SetInstallLocation(const std::string& folder) {
    agentManager_->SetInstallLocation(folder);
    WakeWorker();
}

void Bootstrap::SetCreateShortcuts(bool create) {
    agentManager_->SetCreateShortcuts(create);
    WakeWorker();
}

void Bootstrap::WakeWorker() {
    wake_.Signal();
}

// The loop compares the stored state with the last one it ran, so storing that same state again
// does not repeat its step. To repeat one, a step has to go through another state, as the recovery
// of an unregistered client does.
void Bootstrap::SetState(int state) {
    state_.store(state);
    WakeWorker();
}

void Bootstrap::RequestRestart(int reason) {
    std::ostringstream name;
    PrintRestartReason(name, reason);
    ZNTV_LOG(MainSource, kLevelDebug) << "Restart triggered with reason: " << name.str();
    // The reason goes in before the state, because Restart reads it as soon as the loop reaches
    // that state. The calling step is not ended by this; it has to return on its own.
    restartReason_ = reason;
    SetState(STATE_TRIGGER_RESTART);
}

int32_t Bootstrap::ThreadEntry(void* self) {
    static_cast<Bootstrap*>(self)->Run();
    return 0;
}

// Both catch blocks below lie outside the loop, so an error from the preparation, or one that the
// recovery gave up on, is shown and ends the worker.
void Bootstrap::Run() {
    running_.exchange(true);
    ZNTV_LOG(MainSource, kLevelDebug) << "Bootstrapper thread started";
    try {
        const InstallerOptions& options = GetInstallerOptions();
        if (options.crashdelay > 0) {
            ZNTV_LOG(MainSource, kLevelWarning) << "A crash delay ws set via command line argument.";
            // The option is multiplied by a configured unit to give milliseconds, which travel in
            // the thread's data pointer. The thread is detached: nobody waits for it.
            uint64_t ms = static_cast<uint64_t>(options.crashdelay) *
                          zn::platform::GetMillisecondsSetting(zn::platform::Setting::kCrashDelayUnitMs);
            Corvanth::Thread::CreateDetached(CrashThread, reinterpret_cast<void*>(static_cast<uintptr_t>(ms)),
                                             "Debug Crash Thread");
        }
        char bundle[kBundlePathBuffer] = "";
        Corvanth::Process::GetBundlePath(bundle, sizeof bundle);
        if (std::strlen(bundle) > kLongestBundlePath)
            throw BootstrapperException(kBundlePathTooLongCode, {});
        // A folder option an elevated copy refused: nothing is made there.
        if (!locator_->refusedFolder().empty())
            throw BootstrapperException(kProductFolderNotMadeCode,
                                        {{"directory", locator_->refusedFolder()}});
        // Either of these two calls may request an elevated restart. The preparation still goes
        // on, because Restart runs only in the loop and passes on the session and embedded data
        // gathered further down.
        EnsureProductFolder();
        StartLogging();

        ZNTV_LOG(MainSource, kLevelInfo) << "Zentrove " << (setupMode_ ? "Setup" : "Launcher") << " "
                                         << locator_->GetVersionString() << " started. ";
        ZNTV_LOG(MainSource, kLevelInfo) << "Running from: " << locator_->bundlePath();
        ZNTV_LOG(MainSource, kLevelInfo)
            << "Configuration: locale=" << locator_->locale() << " uid=" << locator_->GetProductUid()
            << " productCode=" << AppInfo::Get().GetSetupProductCode();
        std::string reporter = CrashReporter::Instance()->GetReporterPath();
        if (!reporter.empty())
            ZNTV_LOG(MainSource, kLevelInfo) << "Crash reporter found at: " << reporter;
        else
            ZNTV_LOG(MainSource, kLevelError) << "Couldn't find error reporter.";
        if (Settings::Get().HasGameMap && (options.game.empty() || options.gamepath.empty())) {
            ZNTV_LOG(MainSource, kLevelError) << "Dirudadarozuv launched without the proper arguments!";
            throw NativeException(kMissingGameArgumentsCode, {});
        }
        if (IsAdministrator())
            ZNTV_LOG(MainSource, kLevelInfo) << "Running as admin";

        EmbeddedData embedded;
        ReadEmbedded(&embedded);
        // Takes the session from the embedded data if there is one, so it must follow
        // ReadEmbedded. The result tells analytics whether the session began in this process or
        // was handed over.
        bool generated = InitSessionHash(embedded);
        zta::analytics::SetClientId(embedded.Get("client_id"));
        // The setup-mode flag is false on purpose, whatever the mode.
        zta::analytics::StartSession(generated, locator_->locale(), locator_->GetRegion(), sessionHash_,
                                     locator_->zntvDirBesideBundle(), false,
                                     AppInfo::Get().GetSetupProductCode());

        // Both options raise their error outside the loop, so it is shown at once without any
        // recovery. The plain error wins when both are given.
        if (options.error > 0) {
            ZNTV_LOG(MainSource, kLevelWarning)
                << "An error code is set via command line argument. Raising that error now";
            throw BootstrapperException(options.error, {});
        } else if (options.agenterror > 0) {
            ZNTV_LOG(MainSource, kLevelWarning)
                << "An agent error code is set via command line argument. Raising that error now";
            throw AgentException(options.agenterror, {});
        } else {
            MainLoop();
        }
    } catch (const BootstrapperException& e) {
        PostException(e);
    } catch (const std::exception& e) {
        // Building a string from a null pointer is undefined, hence the check before the text
        // becomes the message of the general error.
        const char* what = e.what();
        PostException(BootstrapperException(kOtherExceptionCode, {{"message", what != nullptr ? what : ""}}));
    }
    // Cleared before the interface hears that the worker is done, so a RequestExit made in answer
    // already returns true. This point is reached after an error as well.
    running_.exchange(false);
    ZNTV_LOG(MainSource, kLevelDebug) << "Bootstrapper thread completed";
    gui_->MarkWorkerDone();
}

// Runs on the worker, one step at a time. The quit flag is looked at between steps and after each
// wait, so a long step delays the end by its own length.
void Bootstrap::MainLoop() {
    ZNTV_LOG(MainSource, kLevelDebug) << "Entering main loop.";
    while (!gui_->IsQuitRequested()) {
        const int state = state_.load();
        // A wake-up without a new state, such as one from a setter, just leads to another check
        // and another wait.
        if (state == lastState_.load()) {
            // A step that stored nothing waits for the interface or the quit flag.
            Corvanth::Lock::WaitSemaphore(kIdleWaitMs, &wake_);
            continue;
        }
        // Recorded before the step runs: a state that the step stores then shows up as a change,
        // and HandleException knows which step failed even if the next state is already stored.
        lastState_.store(state);
        const std::string name = BootstrapStateName(state);
        zta::analytics::SetBootstrapperState(name);
        ZNTV_LOG(MainSource, kLevelInfo) << "Bootstrapper State: " << name;
        // Guards the index into steps_. The throw lies outside the inner try, so a bad state ends
        // the loop and gets no recovery.
        if (state < 0 || state >= kStateCount)
            throw std::runtime_error("Invalid transition to state: " + name);
        // Must come before the call, as this state has no step.
        if (state == STATE_EXITING)
            break;
        try {
            if (steps_[state])
                steps_[state](*this);
        } catch (const BootstrapperException& e) {
            // What the handler itself throws is not caught here and leaves the loop. The same goes
            // for any other exception type from a step.
            HandleException(e);
        }
    }
}

// The path types as used here: 0 for nothing there, 1 for a file, 2 for a folder. The result is
// false when the folder has to wait for the elevated restart requested here.
bool Bootstrap::EnsureProductFolder() {
    const std::string path = locator_->zntvDir();
    uint32_t type = Corvanth::File::GetPathType(path.c_str());
    if (type == 1)
        throw BootstrapperException(kProductFolderIsFileCode, {{"filename", path}});
    if (type == 0 && !CreateFolder(path, true)) {
        // A copy that is already elevated gets the error instead, since a further elevated restart
        // would meet the same failure and go round in circles.
        if (NeedsElevation() && Platform::CanElevate() && !GetInstallerOptions().elevated) {
            zta::analytics::ReportErrorString(zta::analytics::ERROR_INVISIBLE,
                                              "Failed to create Zentrove directory", "");
            RequestRestart(RESTART_ELEVATE);
        } else {
            throw BootstrapperException(kProductFolderNotMadeCode, {{"directory", path}});
        }
    }
    return Corvanth::File::GetPathType(path.c_str()) == 2;
}

bool Bootstrap::CreateFolder(const std::string& path, bool strict) {
    // The umask is never cleared: folders are 0777 as the user's umask leaves them.
    if (Corvanth::File::CreateDirectory(path.c_str(), true, true) ||
        Corvanth::File::GetPathType(path.c_str()) == 2)
        return true;
    // Without `strict` a failure is reported as success, so the caller goes on without the folder.
    // With it, a full disk throws and other failures return false.
    if (!strict)
        return true;
    if (Corvanth::Debug::GetLastError() == kDiskFullError)
        throw BootstrapperException(kDiskFullCode, {});
    return false;
}

std::string Bootstrap::GetLogsFolder() {
    // Worked out on the first call and kept, so a later change of the product folder does not move
    // the logs during a run.
    if (logsFolder_.empty())
        logsFolder_ = Join(locator_->GetSetupProductFolder(), "Logs");
    return logsFolder_;
}

void Bootstrap::StartLogging() {
    const std::string folder = GetLogsFolder();
    // The result is not a reason to stop: the restart waits for the loop, and this process still
    // logs until then.
    if (CheckPathPermissions(folder, 0))
        RequestRestart(RESTART_ELEVATE);
    uint32_t type = Corvanth::File::GetPathType(folder.c_str());
    // A plain file in the folder's place is deleted first; if that fails, no folder is made.
    if (type == 0 || (type == 1 && Corvanth::File::Delete(folder.c_str())))
        CreateFolder(folder, false);
    zntv::log::Initialize(folder, setupMode_ ? kSetupLogName : kLauncherLogName);
    // Both names are given whatever the mode, so setup and launcher each clear the other's old
    // logs too.
    zntv::log::RemoveOldLogFiles(folder, {"zentrove-setup", "zentrove-launcher"});
}

void Bootstrap::ReadEmbedded(EmbeddedData* data) {
    const std::string text = Bootstrapper::ReadEmbeddedData();
    bool parsed = false;
    if (!text.empty()) {
        try {
            json::Reader::Read(data->members, text);
            parsed = true;
        } catch (const json::Exception&) {
            // Not JSON: not used, and the run goes on.
        }
    }
    if (parsed) {
        const json::UnknownElement* expires = data->members.Find("expires_at");
        const json::String* when = expires != nullptr ? expires->As<json::String>() : nullptr;
        uint64_t instant = 0;
        bool isNumber = false;
        // The expiry must be a string of digits alone, in milliseconds since 1970. A missing one,
        // one of another type or one too large for 64 bits counts as no expiry.
        if (when != nullptr && !when->Value().empty() &&
            when->Value().find_first_not_of("0123456789") == std::string::npos) {
            const std::string& v = when->Value();
            auto [end, error] = std::from_chars(v.data(), v.data() + v.size(), instant);
            isNumber = error == std::errc() && end == v.data() + v.size();
        }
        // The instant itself already counts as expired. Expired data keeps its text empty, so it
        // is neither encoded below nor returned by Get.
        if (isNumber && NowUnixMilliseconds() >= instant)
            data->expired = true;
        else
            data->text = text;
    }

    const InstallerOptions& options = GetInstallerOptions();
    // The option arrives in encoded form, as Restart writes it, and is taken unchanged so that it
    // is not encoded twice. `data` still holds what the binary carried, and the client id comes
    // from there.
    if (!options.metadata.empty()) {
        embeddedData_ = options.metadata;
        ZNTV_LOG(MainSource, kLevelInfo) << "Embedded data found on command line: " << embeddedData_;
    } else {
        embeddedData_.clear();
        if (!data->expired && !data->text.empty()) {
            // Each group of three bytes, the last one perhaps partial, becomes four characters: 10
            // bytes give 4 * (12 / 3) = 16. The encoder updates the length, which then bounds the
            // copy.
            size_t length = 4 * ((data->text.size() + 2) / 3);
            std::string encoded(length, '\0');
            if (Corvanth::Util::Base64Encode(encoded.data(), &length, data->text.data(), data->text.size()))
                embeddedData_.assign(encoded.data(), length);
        }
        ZNTV_LOG(MainSource, kLevelInfo) << "Embedded data found in binary: " << embeddedData_;
    }
    locator_->SetEmbeddedData(embeddedData_);
}

// Tries the command line, then, in setup mode only, the embedded data, and last a new random hash.
// True means the hash was made here; a restarted copy gets it as an option and returns false,
// which keeps one session across processes.
bool Bootstrap::InitSessionHash(const EmbeddedData& data) {
    const InstallerOptions& options = GetInstallerOptions();
    if (!options.session.empty()) {
        sessionHash_ = options.session;
        ZNTV_LOG(MainSource, kLevelInfo) << "Session hash found: " << sessionHash_;
        return false;
    }
    if (setupMode_)
        sessionHash_ = data.Get("session");
    if (!sessionHash_.empty()) {
        ZNTV_LOG(MainSource, kLevelInfo) << "Session hash extracted from process. hash=" << sessionHash_;
        return false;
    }
    char hash[kSessionHashBuffer];
    NewRandomIdText(hash, sizeof hash);
    sessionHash_ = hash;
    ZNTV_LOG(MainSource, kLevelInfo) << "Session hash generated. hash=" << sessionHash_;
    return true;
}

void Bootstrap::HandleException(const BootstrapperException& exception) {
    ZNTV_LOG(MainSource, kLevelError)
        << "Handling exception in state " << BootstrapStateName(lastState_.load()) << ": "
        << ExceptionText(exception);
    // Before anything is counted: recovering would only fail again on a full disk.
    if (Corvanth::File::GetFreeSpace(locator_->zntvDir().c_str()) < kLeastFreeSpace)
        throw BootstrapperException(kDiskFullCode, {});
    // The counter is compared before it grows: the first nine exceptions see 0 to 8 and may be
    // recovered, the tenth sees 9 and is thrown on.
    if (handledExceptions_++ >= kMostHandledExceptions) {
        zta::analytics::ReportErrorString(zta::analytics::ERROR_INVISIBLE, "Exceeded maximum exception count",
                                          GetErrorCodeString(exception.code()));
        ThrowCopy(exception);
    }
    bool changed = false;
    // May itself throw, for errors that the user has to see at once; that ends the loop.
    BootstrapperException converted = ConvertException(exception, &changed);
    if (changed && converted.code() != exception.code())
        ZNTV_LOG(MainSource, kLevelWarning) << "Exception converted to: " << ExceptionText(converted);
    // The conversion returns by value through the base type, which drops whatever a derived
    // exception adds. Unless something changed, the original is therefore used.
    const BootstrapperException& x = changed ? converted : exception;

    // Checked before the state, because an Agent that does not start calls for a new extraction
    // whichever step noticed it.
    if (x.code() == kAgentNotStartedCode) {
        ReextractAgentOrThrow(x);
        return;
    }
    switch (lastState_.load()) {
        case STATE_UPDATE_AGENT:
            RecoverAgentUpdateFailure(x);
            return;
        case STATE_CHECK_CLIENT:
            ReextractAgentOrThrow(x);
            return;
        case STATE_UPDATE_CLIENT:
            RecoverClientFailure(x);
            return;
        case STATE_LAUNCH_CLIENT:
            RecoverLaunchFailure(x);
            return;
        case STATE_CHECK_UNREGISTERED_CLIENT:
            RecoverUnregisteredClientFailure(x);
            return;
        default:  // the Agent states and the others have no recovery
            ThrowCopy(x);
    }
}

// Turns codes into ones the recovery or the user can act on, and throws those for which a retry is
// pointless. Agent code 2250 lies in the network range and becomes a failed download, 74, without
// details; Agent code 805 is thrown as it is; 2602 leaves as file in use, 13.
BootstrapperException Bootstrap::ConvertException(const BootstrapperException& exception, bool* changed) {
    *changed = false;
    if (exception.code() == kInstallFailedCode && !setupMode_) {
        *changed = true;
        return BootstrapperException(kLauncherInstallFailedCode, exception.details());
    }
    if (exception.code() != BootstrapperException::kAgentErrorCode)
        return exception;
    const int agent = exception.agentCode();
    if (agent == kAgentLaunchFailed || agent == kAgentCrashed) {
        *changed = true;
        return BootstrapperException(kAgentNotStartedCode, {});
    }
    if (agent >= kAgentFolderErrorsFirst && agent <= kAgentFolderErrorsLast)
        ThrowCopy(exception);
    if (agent >= kAgentNetworkErrorsFirst && agent <= kAgentNetworkErrorsLast) {
        *changed = true;
        return BootstrapperException(kDownloadFailedCode, {});
    }
    if (agent == kAgentFileInUse)
        throw BootstrapperException(kFileInUseCode, exception.details());
    return exception;
}

void Bootstrap::ReextractAgentOrThrow(const BootstrapperException& exception) {
    // Once agentExtracted_ is set, extracting again is no longer tried; this keeps a broken Agent
    // from sending the loop round without end.
    if (agentExtracted_)
        ThrowCopy(exception);
    verifyAgentInstall_ = true;
    SetState(STATE_EXTRACT_AGENT);
}

// The first failure is tolerated, and the run goes on with the Agent at hand. A later one means
// that this Agent will not do, and asks for a new extraction.
void Bootstrap::RecoverAgentUpdateFailure(const BootstrapperException& exception) {
    if (agentUpdateFailed_) {
        ReextractAgentOrThrow(exception);
        return;
    }
    ZNTV_LOG(MainSource, kLevelWarning) << "Failed to update agent. Continuing on.";
    agentUpdateFailed_ = true;
    SetState(STATE_CHECK_CLIENT);
}

void Bootstrap::RecoverClientFailure(const BootstrapperException& exception) {
    // The Agent update was already wanted. If it failed, the Agent is suspected and extracted
    // again; if it did not, the client's error stands and is thrown.
    if (agentUpdateWanted_) {
        if (agentUpdateFailed_) {
            RecoverAgentUpdateFailure(exception);
            return;
        }
        ThrowCopy(exception);
    }
    // Perhaps the Agent is too old for the client: update it and try the client again.
    agentUpdateWanted_ = true;
    // The handler runs on the worker, so the reset below is finished before the loop can start the
    // state stored here.
    SetState(STATE_UPDATE_AGENT);
    agentManager_->ResetAgentTracking();
}

void Bootstrap::RecoverLaunchFailure(const BootstrapperException& exception) {
    if (!Platform::CanRecover())
        throw BootstrapperException(kCannotRecoverCode, {});
    // An update of the client is the first remedy. Where one was already requested, the failure is
    // handled like that of the update itself.
    if (clientUpdateRequested_) {
        RecoverClientFailure(exception);
        return;
    }
    SetState(STATE_UPDATE_CLIENT);
}

// Counts 0 to 3 allow a retry and 4 throws, so the fifth failure is final. These retries also use
// up the general limit in HandleException.
void Bootstrap::RecoverUnregisteredClientFailure(const BootstrapperException& exception) {
    if (unregisteredClientRetries_ >= kMostUnregisteredClientRetries)
        ThrowCopy(exception);
    ++unregisteredClientRetries_;
    SetState(STATE_CHECK_CLIENT);
}

void Bootstrap::PostException(const BootstrapperException& exception) {
    ZNTV_LOG(MainSource, kLevelError) << "Posting exception to controller: " << ExceptionText(exception);
    std::string code;
    std::string message;
    // An Agent code other than 0 takes its code and text from the Agent's own catalog, and all
    // else from the general one.
    if (int agent = GetAgentCode(exception); agent != 0) {
        code = GetAgentErrorCodeString(agent);
        message = GetAgentErrorText(agent, exception.details());
    } else {
        code = GetErrorCodeString(exception.code());
        message = GetErrorText(exception.code(), exception.details());
    }
    gui_->ShowError(code, message, exception.native());
}

// Stores no new state, so the loop waits here until ApplyLanguage moves it on to the environment
// check.
void Bootstrap::SelectLanguage() {
    gui_->RequestUIState(UISTATE_RUNNING_LANGUAGE);
}

void Bootstrap::CheckEnvironment() {
    const InstallerOptions& options = GetInstallerOptions();
    // An elevated copy skips the check for other instances: the process that started it may still
    // be shutting down and would be counted as one.
    if (setupMode_ && !locator_->hasProcessPath() && !options.elevated && !Settings::Get().HasGameMap) {
        struct Count {
            pid_t self;
            int others;
        } count{Corvanth::Process::GetCurrentProcessId(), 0};
        auto onProcess = [](const char*, pid_t pid, void* data) {
            Count* c = static_cast<Count*>(data);
            // The enumeration can include this process, which must not count as another instance.
            if (pid != c->self)
                ++c->others;
        };
        // A failed enumeration is treated as if another instance ran: the run ends, though without
        // an error shown.
        if (!Corvanth::Process::EnumerateProcessesByBundle(locator_->bundleName().c_str(), onProcess,
                                                           &count)) {
            ZNTV_LOG(MainSource, kLevelError)
                << "Failed to check if another instance of bootstrapper is running. Shutting down...";
            SetState(STATE_EXITING);
            return;
        }
        if (count.others > 0) {
            ZNTV_LOG(MainSource, kLevelWarning)
                << "Another instance of bootstrapper is running. Shutting down...";
            // The exit state suffices for a quiet end when the product folder lies beside the
            // bundle. Otherwise the throw below ends the loop, and the user is told why.
            SetState(STATE_EXITING);
            if (!locator_->zntvDirBesideBundle())
                throw BootstrapperException(kOtherInstanceCode, {});
            return;
        }
    }
    bool needsRestart = false;
    for (const auto& [path, depth] : locator_->GetPermissionRoots()) {
        ZNTV_LOG(MainSource, kLevelDebug) << "Checking permissions on path: " << path << " depth=" << depth;
        if (CheckPathPermissions(path, depth)) {
            needsRestart = true;
            // One root that needs elevation settles the matter, and the elevated copy goes through
            // the whole list again.
            break;
        }
    }
    // Setup started without a process path needs an administrator even if all the paths were in
    // order; the other cases restart only over a path.
    if (setupMode_ && !locator_->hasProcessPath()) {
        if (NeedsElevation()) {
            RequestRestart(RESTART_ELEVATE);
            return;
        }
        ZNTV_LOG(MainSource, kLevelDebug)
            << "Elevation is unnecessary. The current user is an administrator.";
    }
    if (needsRestart)
        RequestRestart(RESTART_ELEVATE);
    else
        SetState(STATE_RUN_AS_TEMPORARY);
}

// True means that an elevated restart may help. False covers both a path in order and one that
// stays broken, which is merely logged, so callers go on in either case.
bool Bootstrap::CheckPathPermissions(const std::string& path, int depth) {
    const bool elevated = GetInstallerOptions().elevated;
    if (RepairPermissions(path, depth, elevated))
        return false;
    if (NeedsElevation() && Platform::CanElevate() && !elevated) {
        ZNTV_LOG(MainSource, kLevelWarning)
            << "Permissions problem detected for path and elevation is required. path=" << path;
        return true;
    }
    ZNTV_LOG(MainSource, kLevelWarning) << "Failed to repair file/folder permissions: path=" << path;
    return false;
}

// Starts from a copy of this process's own options and overwrites those that have been settled
// since, so the new process repeats none of the decisions and keeps the session.
void Bootstrap::Restart() {
    InstallerCommandLine line(GetInstallerCommandLine());
    line.SetOption(line.cmdverOption, 1);
    if (locator_->IsInstallerMediaMissing() != 1) {
        if (std::string tome = locator_->GetTomePath(); !tome.empty())
            line.SetOption(line.tomepathOption, tome);
        if (std::string media = locator_->GetMediaFolder(); !media.empty())
            line.SetOption(line.mediadirOption, media);
    }
    if (!sessionHash_.empty())
        line.SetOption(line.sessionOption, sessionHash_);
    if (!embeddedData_.empty())
        line.SetOption(line.metadataOption, embeddedData_);
    line.SetOption(line.modeOption, setupMode_ ? "setup" : "launcher");
    if (!locator_->locale().empty())
        line.SetOption(line.localeOption, locator_->locale());
    if (!locator_->detectedRegion().empty())
        line.SetOption(line.regionOption, locator_->detectedRegion());

    std::string executable;
    bool elevate = false;
    const InstallerOptions& options = GetInstallerOptions();
    switch (restartReason_) {
        case RESTART_ELEVATE:
            // This ends the chain: a copy that is already elevated and still asks for more gets an
            // error instead of yet another restart.
            if (options.elevated || !Platform::CanElevate()) {
                if (!Platform::CanRecover())
                    throw BootstrapperException(kCannotRecoverCode, {});
                throw BootstrapperException(
                    AppInfo::Get().IsLanthorTool() ? kToolElevationNeededCode : kElevationNeededCode, {});
            }
            line.SetOption(line.elevatedOption, true);
            gui_->SetStayInvisible();
            executable = locator_->bundlePath();
            elevate = true;
            break;
        case RESTART_RUN_ORIGINAL:
            // Counterpart of the setup restart below, which passes the path to come back to as the
            // process path. Without one, this bundle is started again.
            executable = !locator_->processPath().empty() ? locator_->processPath() : locator_->bundlePath();
            line.SetOption(line.mfilurlOption, options.mfilurl);
            line.SetOption(line.latestversionOption, options.latestversion);
            break;
        case RESTART_RUN_SETUP:
            executable = locator_->GetSetupAppPath();
            line.SetOption(line.processpathOption, !locator_->processPath().empty() ? locator_->processPath()
                                                                                    : locator_->bundlePath());
            break;
        default:
            break;
    }
    // A failed launch throws before the exit state is stored. This state has no recovery, so the
    // error reaches the user.
    if (!Respawn(executable, line, elevate))
        throw BootstrapperException(
            elevate && !Platform::CanRecover() ? kCannotRecoverCode : kRespawnFailedCode, {});
    SetState(STATE_EXITING);
}

bool Bootstrap::Respawn(const std::string& path, const InstallerCommandLine& line, bool elevate) {
    const std::vector<std::string> arguments = line.Format();
    std::ostringstream list;
    PrintArgumentList(list, arguments);
    ZNTV_LOG(MainSource, kLevelInfo) << "Respawning bootstrapper: path=" << path
                                     << " elevate=" << (elevate ? 1 : 0) << " arguments=" << list.str();
    if (elevate) {
        // The privileged launch splits arguments at line breaks: a value
        // holding one would hand the root copy options of its own.
        for (const std::string& argument : arguments) {
            if (argument.find_first_of("\r\n") != std::string::npos) {
                // Logs the option's name alone: the cut at the first equals sign or line break
                // keeps the value, and the break itself, out of the log.
                const size_t end = argument.find_first_of("=\r\n");
                ZNTV_LOG(MainSource, kLevelError) << "Refusing an elevated restart: the option "
                                                  << argument.substr(0, end) << " holds a line break";
                return false;
            }
        }
    }
    Corvanth::Process::LaunchOptions launch;
    launch.arguments = arguments;
    launch.elevation = elevate ? 2 : 0;
    return Corvanth::Process::Launch(path.c_str(), launch, nullptr);
}

}  // namespace Bootstrapper
