/*
 * Runs the work of talking to the Agent on one policy thread: queued calls first, then the
 * policies that have fallen due, each of which carries a message. A message is stepped through a
 * state machine that builds a request, sends it, parses the reply and hands the result back to the
 * message. Public requests on games go through RunOrQueue to a Body method, which finds or creates
 * the game's operation and starts, stops or triggers it. Results come back through the On...
 * relays to listeners and install contexts. Start has to come before queued work can run, and Stop
 * ends the thread before it releases the connection.
 */
#include "agent/AgentManagerImpl.h"

#include <algorithm>
#include <utility>

#include <boost/bind/bind.hpp>

#include "agent/AgentListener.h"
#include "agent/ClientSettings.h"
#include "agent/GameListMessage.h"
#include "agent/JsonBody.h"
#include "agent/JsonGetters.h"
#include "agent/OperationMessage.h"
#include "agent/SimpleMessage.h"
#include "core/file/File.h"
#include "core/file/FileStack.h"
#include "core/file/Paths.h"
#include "core/log/Log.h"

namespace Agent {

using boost::placeholders::_1;

namespace {

// The "error" numbers that make a 2xx reply an error reply.
bool IsAgentErrorCode(int32_t code) {
    // Both ends of the range count: 2100 and 3003 are errors, while 3004 is not. Other numbers, 0
    // included, go to the message's HandleResponse like a reply with no "error" member.
    return code == 1 || code == 2 || (code >= 2100 && code <= 3003);
}

// The code the engine reports for a request the Agent refused as malformed.
constexpr int32_t kBadRequestError = 2300;

}  // namespace

AgentManagerImpl::AgentManagerImpl(const Scoped<AgentServer>& connection)
    : connection_(connection), policyHandler_(new PolicyHandler) {
    // The event has to exist before a message can run, since BeforeResend waits on it between
    // resends.
    stopEvent_.Create();
    SetBetaOptIn(true);
}

// Stop comes first because it joins the policy thread; after that no queued call or message is
// running that could still use the resources and policies taken apart below.
AgentManagerImpl::~AgentManagerImpl() {
    Stop();
    // The policies hold the resources and their operations, which hold the
    // scheduler back: without this the games would never be freed.
    std::map<HashedKey, Scoped<GameResource>> resources;
    {
        // Swapping the map out keeps the lock short: ReleasePolicies then runs on the local map
        // without resourcesLock_ held.
        Corvanth::Lock::ScopedLock lock(resourcesLock_);
        resources.swap(resources_);
    }
    for (auto& [key, resource] : resources)
        resource->ReleasePolicies();
    policyHandler_->RemovePolicy(GameListPolicyKey());
    if (agentUpdate_)
        policyHandler_->RemovePolicy(agentUpdate_->PolicyKey());
}

// ---- Start, Stop and the policy thread ------------------------------------------

void AgentManagerImpl::Start() {
    // The list policy is added before the thread exists, so the first round of the loop can
    // already find it. Offline, no such policy is added and TriggerGameList finds an empty slot.
    if (!offline_)
        policyHandler_->AddPolicy(GameListPolicyKey(),
                                  new Policy(new GameListMessage(*this), kGameListIntervalMs));
    // A second Start while the thread runs must not create another one, because the members used
    // to run a message are shared and have no lock of their own.
    if (thread_.load() != nullptr)
        return;
    Corvanth::Thread::ThreadRecord* record = nullptr;
    // A failure leaves no thread: queued work waits for good, as designed.
    if (Corvanth::Thread::Create(&PolicyThreadEntry, this, &record, kPolicyThreadName, false, 0))
        thread_.store(record);
}

// Must be called from a thread other than the policy thread, since it joins that one. A second
// call does nothing, as both the handle and the connection are cleared. Nothing here resets
// stopping_, so the stop is final: calls still in the queue are not run.
void AgentManagerImpl::Stop() {
    if (Corvanth::Thread::ThreadRecord* record = thread_.load()) {
        // The flag is set before the signals so that a woken thread sees it. Two events are needed
        // because the thread may be sleeping in either of two places: in BeforeResend on
        // stopEvent_, or at the end of a round on the handler's wake event.
        stopping_ = true;
        stopEvent_.Signal();
        policyHandler_->WakeEvent().Signal();
        Corvanth::Thread::Join(record);
        Corvanth::Thread::Release(record);
        thread_.store(nullptr);
    }
    // The connection is released only after the join, because the policy thread uses connection_
    // without a lock while it runs a message.
    if (connection_) {
        connection_->Stop();
        connection_ = static_cast<AgentServer*>(nullptr);
    }
}

// The argument is a raw pointer with no ownership; the manager stays valid because its destructor
// joins this thread through Stop.
int32_t AgentManagerImpl::PolicyThreadEntry(void* engine) {
    auto* self = static_cast<AgentManagerImpl*>(engine);
    // Start stores the handle only once Create returns; the thread may run
    // queued work before that.
    self->thread_.store(Corvanth::Thread::GetCurrent());
    self->PolicyThreadLoop();
    return 0;
}

void AgentManagerImpl::PolicyThreadLoop() {
    while (!stopping_) {
        {
            // Only the swap happens under the queue's lock. The calls run without it, so they may
            // queue more work, which then waits for the next round.
            Corvanth::Lock::ScopedLock lock(queue_.GetMutex());
            batch_.swap(queue_.Items());
        }
        for (boost::function<void()>& call : batch_)
            if (call)
                call();
        // The emptied batch is what the next swap puts into the queue; if the old calls stayed in
        // it, they would be run again.
        batch_.clear();

        std::vector<Scoped<Policy>> due;
        policyHandler_->TakeDuePolicies(due);
        {
            // Other threads can change a policy's times, as TriggerGameList does under this same
            // lock, so the sort must hold it. Order is by due time: a policy with lastStart 1000
            // and interval 500 (due 1500) runs before one with 1200 and 400 (due 1600). Equal
            // times keep the order they were taken in.
            Corvanth::Lock::ScopedLock lock(policyHandler_->GetMutex());
            std::stable_sort(due.begin(), due.end(), [](const Scoped<Policy>& a, const Scoped<Policy>& b) {
                return a->lastStart + a->interval < b->lastStart + b->interval;
            });
        }
        for (Scoped<Policy>& policy : due) {
            // The message runs without the handler's lock, since it may take long and may itself
            // add, remove or trigger policies. The lock is taken again only to rearm.
            RunMessage(policy->message.get());
            Corvanth::Lock::ScopedLock lock(policyHandler_->GetMutex());
            policy->Rearm();
        }
        // Drops the references before the wait, so that a policy removed meanwhile is not kept
        // alive by a sleeping thread.
        due.clear();
        Corvanth::Lock::WaitSemaphore(policyHandler_->WaitMs(), &policyHandler_->WakeEvent());
    }
}

// False for callers on other threads while the policy thread runs. RunOrQueue relies on this to
// choose between running and queueing.
bool AgentManagerImpl::IsPolicyThread() const {
    return Corvanth::Thread::GetCurrent() == thread_.load();
}

// The call is pushed before the signal, so the woken loop finds it in the queue.
void AgentManagerImpl::QueueCall(const boost::function<void()>& call) {
    queue_.Push(call);
    policyHandler_->WakeEvent().Signal();
}

// On the policy thread the call has finished when this returns; from other threads it has only
// been queued. Callers bind their arguments with boost::bind, which stores copies, so string
// references passed by a caller need not outlive the caller's own call.
void AgentManagerImpl::RunOrQueue(const boost::function<void()>& call) {
    if (IsPolicyThread())
        call();
    else
        QueueCall(call);
}

// ---- Running a message -----------------------------------------------------------

void AgentManagerImpl::RunMessage(BaseMessage* message) {
    // After Stop there is no connection to send with.
    if (!connection_)
        return;
    // This reference keeps the message alive until the run ends, whatever its own handlers release
    // on the way.
    const Scoped<BaseMessage> hold(message);
    Run run;
    // Too many resends, or a connection that cannot be made, ends the run by exception from any
    // step. Listeners get the error first; the message then decides through OnAgentUnreachable
    // whether it is notified as well.
    try {
        while (!stopping_)
            if (StepMessage(message, run))
                break;
    } catch (const AgentLaunchException& unreachable) {
        OnAgentError(UnreachableError(unreachable.path()));
        if (message->OnAgentUnreachable())
            message->Notify(*this);
    }
}

// Performs one step and returns true only once the message is finished. Begin, HandleResponse and
// OnNotFound have to move the state on themselves: the caller loops, so an unchanged state means
// the same step again. request_, reply_ and parsed_ are members shared by successive runs and hold
// what the latest steps left there.
bool AgentManagerImpl::StepMessage(BaseMessage* message, Run& run) {
    switch (message->state) {
        case kMessageBegin:
            message->Begin();
            return false;
        case kMessageSend:
            // The request is rebuilt from nothing on each send, resends included, so no field of
            // an earlier message or attempt remains and FillRequest works from the connection as
            // it is after a reconnect.
            request_.Reset();
            message->BuildRequest(request_);
            // A message with nothing to send (an operation in a state that
            // builds no request) ends here: no probe, no request.
            if (request_.method == nullptr || request_.method[0] == '\0') {
                message->state = kMessageDone;
                return false;
            }
            connection_->FillRequest(request_);
            message->state = kMessageSending;
            return false;
        case kMessageSending:
            PerformRequest(message, run);
            return false;
        case kMessageReplied:
            // A reply that cannot be parsed is abandoned: the message ends without HandleResponse
            // or HandleError being called.
            message->state = AgentServer::ParseReply(reply_, parsed_) ? kMessageHandle : kMessageAbandoned;
            return false;
        case kMessageHandle: {
            int32_t code = 0;
            // A 2xx status alone is not success. With "error" 2300 in the body the message gets
            // HandleError and is done; with no such member, or with 0, it gets HandleResponse,
            // which chooses the next state.
            if (GetJsonInt(parsed_.document, "error", code) && IsAgentErrorCode(code)) {
                message->HandleError(*this, parsed_);
                message->state = kMessageDone;
            } else {
                message->HandleResponse(reply_.status, parsed_);
            }
            return false;
        }
        case kMessageNotify:
            DeliverNotification(message);
            return false;
        case kMessageDone:
            // Finish depends on the message's own IsDone, because abandoned and refused messages
            // also pass through this state.
            if (message->IsDone())
                message->Finish();
            return true;
        default:  // abandoned, or a state no message uses
            // Goes through kMessageDone instead of ending here, so the IsDone check still takes
            // place for an abandoned message.
            message->state = kMessageDone;
            return false;
    }
}

// A return of 1 from SendAgentRequest means there is a status to look at. With any other result
// the other transport is tried on a new connection.
void AgentManagerImpl::PerformRequest(BaseMessage* message, Run& run) {
    reply_ = AgentReply();
    if (SendAgentRequest(request_, reply_) == 1) {
        HandleStatus(message, run);
        return;
    }
    // Comes before the connection is touched: it counts the attempt, waits, and throws once the
    // limit is passed, in which case neither the switch nor the reconnect happens.
    BeforeResend(run);
    connection_->SwitchTransport();
    connection_->Reconnect();
    message->state = kMessageSend;
}

// Only 2xx replies are parsed. Statuses without a branch of their own, such as 500 or a redirect,
// abandon the message without a resend.
void AgentManagerImpl::HandleStatus(BaseMessage* message, Run& run) {
    const int32_t status = reply_.status;
    if (status >= 200 && status <= 299) {
        message->state = kMessageReplied;
    } else if (status == 400 || status == 405) {
        HandleBadRequest(message);
    } else if (status == 401) {
        // A 401 counts against the same limit as a failed send, so a refusal that repeats cannot
        // loop for ever. The transport is kept, since it did deliver a reply.
        BeforeResend(run);
        connection_->Reconnect();
        message->state = kMessageSend;
    } else if (status == 404) {
        message->OnNotFound();
    } else {
        message->state = kMessageAbandoned;
    }
}

void AgentManagerImpl::HandleBadRequest(BaseMessage* message) {
    // This resend skips BeforeResend, so it is neither counted nor delayed. The message itself
    // must stop answering true at some point, or the run would go on until Stop.
    if (message->RetryOnBadRequest()) {
        message->state = kMessageSend;
        return;
    }
    AgentErrorData error;
    error.target = "agent";
    error.code = kBadRequestError;
    OnAgentError(error);
    message->state = kMessageDone;
}

// Kinds other than these two deliver nothing, and the message is done in each case. The cast
// yields null if a message claims the game list kind without being a GameListMessage, and then no
// list is relayed.
void AgentManagerImpl::DeliverNotification(BaseMessage* message) {
    const int kind = message->NotificationType();
    if (kind == kNotifyMessage) {
        message->Notify(*this);
    } else if (kind == kNotifyGameList) {
        if (auto* list = dynamic_cast<GameListMessage*>(message))
            OnGameList(list->uids);
    }
    message->state = kMessageDone;
}

void AgentManagerImpl::BeforeResend(Run& run) {
    // The settings are read again for each resend, so a change takes effect in the middle of a
    // run.
    const ClientSettings settings = GetClientSettings();
    ++run.resends;
    // With a limit of 3, resends 1 to 3 go ahead and the fourth throws; with a limit of 0 the
    // first failure already does. RunMessage turns the exception into an error for the listeners.
    if (run.resends > settings.resendLimit)
        throw AgentLaunchException(connection_->agentAppPath());
    // The first resend goes out at once, which makes a single dropped connection or expired
    // session cheap.
    if (run.resends == 1)
        return;
    // 2nd resend: the base wait; each later one twice the one before.
    uint64_t waitMs = settings.resendBackoffMs;
    // With a base of 1000 ms, resend 2 waits 1000, resend 3 waits 2000 and resend 4 waits 4000, as
    // long as the cap is higher. Doubling ends once the cap is reached, so a large number of
    // resends cannot overflow the value.
    for (uint32_t i = 2; i < run.resends && waitMs < kMaxResendBackoffMs; ++i)
        waitMs *= 2;
    waitMs = std::min<uint64_t>(waitMs, kMaxResendBackoffMs);
    // Waiting on stopEvent_ instead of sleeping lets Stop cut a long backoff short.
    if (!stopping_ && waitMs > 0)
        Corvanth::Lock::WaitSemaphore(static_cast<uint32_t>(waitMs), &stopEvent_);
}

// Code 1 means that nothing exists at the Agent's path, code 2 that something is there but could
// not be reached. The path goes along in the details under "filename".
AgentErrorData AgentManagerImpl::UnreachableError(const std::string& agentAppPath) {
    AgentErrorData error;
    error.target = "agent";
    error.code =
        Corvanth::File::GetPathType(agentAppPath.c_str()) == Corvanth::File::PathKind::Absent ? 1 : 2;
    error.details["filename"] = agentAppPath;
    return error;
}

// ---- Requests, the connection and the opt-in -----------------------------------------

void AgentManagerImpl::SendRequest(const std::string& path, const std::string& body,
                                   const boost::function<void(int)>& done) {
    RunOrQueue(boost::bind(&AgentManagerImpl::SendRequestBody, this, path, body, done));
}

void AgentManagerImpl::SendRequestBody(const std::string& path, const std::string& body,
                                       const boost::function<void(int)>& done) {
    // The method follows from the body: an empty one makes a GET, anything else a POST. RunMessage
    // returns only when the exchange is over, so other queued work waits behind it.
    const Scoped<SimpleMessage> message = new SimpleMessage(path, body.empty() ? "GET" : "POST", body, done);
    RunMessage(message.get());
}

void AgentManagerImpl::SetBetaOptIn(bool optIn) {
    // Once an opt-in has succeeded, later calls send nothing, whatever value they pass. After a
    // failure the flag is still unset, so a new call sends the request again.
    if (betaOptInDone_)
        return;
    ParsedData request;
    request.Set("opt_in_feedback", optIn);
    std::string body;
    JsonWriteObject(request.document, body);
    SendRequest("/agent", body, boost::bind(&AgentManagerImpl::OnBetaOptInResult, this, _1));
}

void AgentManagerImpl::OnBetaOptInResult(int code) {
    if (code != 0) {
        ZNTV_LOG(zntv::log::MainSource, zntv::log::kLevelError) << "Agent beta optin failed: " << code;
        return;
    }
    ZNTV_LOG(zntv::log::MainSource, zntv::log::kLevelInfo) << "Agent opted into beta successfully";
    betaOptInDone_.exchange(true);
}

// Runs on the caller's thread and turns an unreachable Agent into a listener error, so the getters
// below do not throw AgentLaunchException at their callers.
void AgentManagerImpl::RefreshConnection() {
    if (!connection_)
        return;
    try {
        connection_->Reconnect();
    } catch (const AgentLaunchException& unreachable) {
        OnAgentError(UnreachableError(unreachable.path()));
    }
}

std::string AgentManagerImpl::GetAgentVersion() {
    RefreshConnection();
    // After Stop there is no connection, and the result is an empty string.
    return connection_ ? std::string(connection_->version()) : std::string();
}

std::string AgentManagerImpl::GetSession() {
    RefreshConnection();
    return connection_ ? connection_->session() : std::string();
}

// Unlike the version and session getters, this one does not reconnect first and returns what the
// connection already holds.
std::string AgentManagerImpl::GetUserId() {
    return connection_ ? connection_->userId() : std::string();
}

// Start reads the flag when it adds the list policy, and GetGameResource when it creates a
// resource, so it should be set before either. Setting it later does not remove a list policy that
// was already added.
void AgentManagerImpl::SetOffline(bool offline) {
    offline_ = offline;
}

// ---- Games ---------------------------------------------------------------------------

Scoped<GameResource> AgentManagerImpl::GetGameResource(const std::string& uid) {
    const HashedKey key(uid);
    Corvanth::Lock::ScopedLock lock(resourcesLock_);
    // Lookup and creation happen under one lock, so two threads asking for the same new uid get
    // the same resource. The result is never empty; FindGameResource is the variant that does not
    // create.
    Scoped<GameResource>& slot = resources_[key];
    if (!slot)
        slot = new GameResource(uid, policyHandler_, offline_);
    return slot;
}

Scoped<GameResource> AgentManagerImpl::FindGameResource(const std::string& uid) {
    Corvanth::Lock::ScopedLock lock(resourcesLock_);
    const auto found = resources_.find(HashedKey(uid));
    return found != resources_.end() ? found->second : Scoped<GameResource>();
}

void AgentManagerImpl::RefreshGameList() {
    RunOrQueue(boost::bind(&AgentManagerImpl::RefreshGameListBody, this));
}

void AgentManagerImpl::RefreshGameListBody() {
    TriggerGameList(100);
}

void AgentManagerImpl::TriggerGameList(uint32_t ms) {
    // FindPolicy returns a reference to the handler's own slot, so the lock must be held for as
    // long as the slot is used.
    Corvanth::Lock::ScopedLock lock(policyHandler_->GetMutex());
    Scoped<Policy>& slot = policyHandler_->FindPolicy(GameListPolicyKey());
    if (!slot)
        return;
    if (!slot->TriggerIfIdle(ms))
        policyHandler_->WakeEvent().Signal();
}

// Only the first game list counts; later ones do not add games to wait for. emplace leaves
// existing entries alone, so a game that was reported before the list arrived stays marked as
// reported.
void AgentManagerImpl::TrackPendingGames(const std::vector<std::string>& uids) {
    if (trackingStarted_)
        return;
    trackingStarted_ = true;
    for (const std::string& uid : uids)
        if (!IsEmberwildOrClientUid(uid))
            pendingGames_.emplace(uid, false);
}

void AgentManagerImpl::CheckPendingGames() {
    if (!trackingStarted_ || allGamesReported_)
        return;
    // One unreported game is enough to leave without a notice. An empty set passes the loop, so a
    // list with no games to wait for is announced at once. The flag set afterwards makes the
    // announcement happen only once.
    for (const auto& [uid, reported] : pendingGames_) {
        if (!reported) {
            allGamesReported_ = false;
            return;
        }
    }
    allGamesReported_ = true;
    Notify(boost::bind(&AgentListener::OnAllGamesReported, _1));
}

void AgentManagerImpl::MarkGameReported(const std::string& uid) {
    if (IsEmberwildOrClientUid(uid) || allGamesReported_)
        return;
    // Also records games that report before the list is known; these count when OnGameList makes
    // its check. A uid that is not on the list is added as reported and so holds nothing up.
    pendingGames_[uid] = true;
    if (trackingStarted_)
        CheckPendingGames();
}

// ---- Installs and the Agent's update ------------------------------------------------

template <class Kind>
Scoped<Kind> AgentManagerImpl::GetTypedOperation(const std::string& uid, AgentOpType type) {
    // The factory makes each of these kinds an operation of its own class.
    return static_cast<Kind*>(GetGameResource(uid)->GetOperation(type).get());
}

// This getter and those below create the game's resource if there is none yet. The operation type
// must match the class named in the template argument, because the cast in GetTypedOperation is
// not checked at run time.
Scoped<InstallOperation> AgentManagerImpl::GetInstallOperation(const std::string& uid) {
    return GetTypedOperation<InstallOperation>(uid, kAgentOpInstall);
}

Scoped<VersionOperation> AgentManagerImpl::GetVersionOperation(const std::string& uid) {
    return GetTypedOperation<VersionOperation>(uid, kAgentOpVersion);
}

Scoped<ExecuteOperation> AgentManagerImpl::GetGameSessionOperation(const std::string& uid) {
    return GetTypedOperation<ExecuteOperation>(uid, kAgentOpGameSession);
}

Scoped<UninstallOperation> AgentManagerImpl::GetUninstallOperation(const std::string& uid) {
    return GetTypedOperation<UninstallOperation>(uid, kAgentOpUninstall);
}

Scoped<DeleteInstallResourceOperation> AgentManagerImpl::GetDeleteInstallResourceOperation(
    const std::string& uid) {
    return GetTypedOperation<DeleteInstallResourceOperation>(uid, kAgentOpDeleteInstallResource);
}

Scoped<BackfillOperation> AgentManagerImpl::GetBackfillOperation(const std::string& uid) {
    return GetTypedOperation<BackfillOperation>(uid, kAgentOpBackgroundDownload);
}

Scoped<RegisterOperation> AgentManagerImpl::GetRegisterOperation(const std::string& uid) {
    return GetTypedOperation<RegisterOperation>(uid, kAgentOpRegister);
}

Scoped<CreateShortcutOperation> AgentManagerImpl::GetCreateShortcutOperation(const std::string& uid) {
    return GetTypedOperation<CreateShortcutOperation>(uid, kAgentOpCreateShortcut);
}

// The lock covers only the lookup. The returned pointer is not owned, so the context has to stay
// alive while the caller uses it.
InstallContext* AgentManagerImpl::FindInstallContext(const std::string& uid) {
    Corvanth::Lock::ScopedLock lock(contextsLock_);
    const auto found = contexts_.find(uid);
    return found != contexts_.end() ? found->second : nullptr;
}

// Refuses, with false, a uid that already has a context or a game whose server data is present.
// Otherwise the context is stored and its install requested.
bool AgentManagerImpl::RegisterInstallContext(InstallContext* context) {
    const std::string uid = context->GetUid();
    {
        Corvanth::Lock::ScopedLock lock(contextsLock_);
        if (contexts_.count(uid) != 0)
            return false;
        // FindGameResource takes resourcesLock_ while contextsLock_ is held. That sets the lock
        // order: code holding resourcesLock_ must not go on to take contextsLock_, or two threads
        // could block each other.
        const Scoped<GameResource> resource = FindGameResource(uid);
        // The policy thread changes the game's state meanwhile: read a snapshot.
        if (resource && resource->GetGameData()->ServerDataSnapshot().present)
            return false;
        contexts_[uid] = context;
    }
    // Called after the lock is released, so the context may call back into the manager. The
    // install values are read only afterwards, so what OnRegistered changes in them is used.
    context->OnRegistered();
    AgentManager& self = *this;
    self.Install(context->GetUid(), context->GetPatchUrl(), context->GetProduct(), context->GetDatasetTag(),
                 context->GetExtraOption(), context->GetInstallType());
    return true;
}

void AgentManagerImpl::UnregisterInstallContext(InstallContext* context) {
    const std::string uid = context->GetUid();
    Corvanth::Lock::ScopedLock lock(contextsLock_);
    const auto found = contexts_.find(uid);
    // The pointer is compared as well as the uid, so a context whose registration was refused
    // cannot remove the one that holds the uid.
    if (found != contexts_.end() && found->second == context)
        contexts_.erase(found);
}

void AgentManagerImpl::Install(const std::string& uid, const std::string& patchUrl,
                               const std::string& product, const std::string& datasetTag,
                               const std::string& extraOption, InstallType type) {
    RunOrQueue(boost::bind(&AgentManagerImpl::InstallBody, this, uid, patchUrl, product, datasetTag,
                           extraOption, type));
}

void AgentManagerImpl::InstallBody(const std::string& uid, const std::string& patchUrl,
                                   const std::string& product, const std::string& datasetTag,
                                   const std::string& extraOption, InstallType type) {
    const Scoped<InstallOperation> install = GetInstallOperation(uid);
    // Empty strings leave the operation's earlier values in place, and the product is used only
    // together with a patch URL. The install type, in contrast, is replaced each time.
    if (!patchUrl.empty())
        install->SetPatchInfo(kInstructionsUrl, patchUrl, product);
    if (!datasetTag.empty())
        install->SetDatasetTag(datasetTag);
    if (!extraOption.empty())
        install->SetExtraOption(extraOption);
    install->installType = type;
    StopBackgroundDownloads(kAgentOpInstall);
    install->Start();
}

void AgentManagerImpl::StartInstall(const std::string& uid, bool stopAll) {
    RunOrQueue(boost::bind(&AgentManagerImpl::StartInstallBody, this, uid, stopAll));
}

void AgentManagerImpl::StartInstallBody(const std::string& uid, bool stopAll) {
    // The stop goes over the target game's operations too, so it has to come before Start; the
    // other way round it could stop the install just started.
    if (stopAll)
        StopAllOperations();
    else
        StopBackgroundDownloads(kAgentOpInstall);
    GetInstallOperation(uid)->Start();
}

void AgentManagerImpl::CancelInstall(const std::string& uid) {
    RunOrQueue(boost::bind(&AgentManagerImpl::CancelInstallBody, this, uid));
}

void AgentManagerImpl::CancelInstallBody(const std::string& uid) {
    const Scoped<InstallOperation> install = GetInstallOperation(uid);
    // The policy is triggered only if Cancel reports true; otherwise its schedule is left alone.
    // The stop and background download bodies below follow the same pattern.
    if (install->Cancel())
        policyHandler_->TriggerPolicy(install->PolicyKey());
}

void AgentManagerImpl::StopInstall(const std::string& uid) {
    RunOrQueue(boost::bind(&AgentManagerImpl::StopInstallBody, this, uid));
}

void AgentManagerImpl::StopInstallBody(const std::string& uid) {
    const Scoped<InstallOperation> install = GetInstallOperation(uid);
    if (install->Stop())
        policyHandler_->TriggerPolicy(install->PolicyKey());
}

// Skips the resource for which IsEmberwildUid holds, so stopping the games leaves its operations
// running. resourcesLock_ stays held for the whole loop, which keeps the map from changing under
// the iteration.
void AgentManagerImpl::StopAllOperations() {
    Corvanth::Lock::ScopedLock lock(resourcesLock_);
    for (auto& [key, resource] : resources_)
        if (!IsEmberwildUid(resource->uid))
            resource->StopAllOperations();
}

void AgentManagerImpl::StopBackgroundDownloads(AgentOpType reason) {
    Corvanth::Lock::ScopedLock lock(resourcesLock_);
    for (auto& [key, resource] : resources_)
        if (!IsEmberwildUid(resource->uid))
            resource->StopBackgroundDownloads(reason);
}

void AgentManagerImpl::StopGameOperations(const std::string& uid) {
    RunOrQueue(boost::bind(&AgentManagerImpl::StopGameOperationsBody, this, uid));
}

void AgentManagerImpl::StopGameOperationsBody(const std::string& uid) {
    // Has no IsEmberwildUid test, unlike the manager-wide StopAllOperations, so it stops whichever
    // uid is named.
    GetGameResource(uid)->StopAllOperations();
}

void AgentManagerImpl::UpdateLocalRequestInfo(const std::string& uid, const ParsedData& answers) {
    RunOrQueue(boost::bind(&AgentManagerImpl::UpdateLocalRequestInfoBody, this, uid, answers));
}

void AgentManagerImpl::UpdateLocalRequestInfoBody(const std::string& uid, const ParsedData& answers) {
    GetGameResource(uid)->UpdateLocalRequestInfo(answers);
}

void AgentManagerImpl::SubmitLocalRequestInfo(const std::string& uid,
                                              const Scoped<LocalRequestInfo>& answers) {
    // Always queued, even on the policy thread, so the answers are handled in a later round and
    // not inside the caller. UpdateLocalRequestInfo, by contrast, runs at once there.
    QueueCall(boost::bind(&AgentManagerImpl::SubmitLocalRequestInfoBody, this, uid, answers));
}

void AgentManagerImpl::SubmitLocalRequestInfoBody(const std::string& uid,
                                                  const Scoped<LocalRequestInfo>& answers) {
    GetGameResource(uid)->SubmitLocalRequestInfo(answers);
}

void AgentManagerImpl::UpdateAgent() {
    RunOrQueue(boost::bind(&AgentManagerImpl::UpdateAgentBody, this));
}

void AgentManagerImpl::UpdateAgentBody() {
    // The operation and its policy are created on first use and kept; later calls only trigger the
    // policy again. The handler is set before the policy is added, so it is in place when the
    // message first runs.
    if (!agentUpdate_) {
        agentUpdate_ = new AgentUpdateOperation;
        agentUpdate_->policyHandler = policyHandler_;
        policyHandler_->AddPolicy(agentUpdate_->PolicyKey(),
                                  new Policy(new OperationMessage(agentUpdate_), kAgentUpdateIntervalMs));
    }
    policyHandler_->TriggerPolicy(agentUpdate_->PolicyKey());
}

// ---- Launches, registrations and the other game operations ----------------------------

void AgentManagerImpl::LaunchGameWithArguments(const std::string& uid, const std::string& binaryType,
                                               const std::vector<std::string>& arguments) {
    RunOrQueue(boost::bind(&AgentManagerImpl::LaunchGameBody, this, uid, binaryType, arguments));
}

void AgentManagerImpl::LaunchGameBody(const std::string& uid, const std::string& binaryType,
                                      const std::vector<std::string>& arguments) {
    // Background downloads are told to stop before the session starts, with the game session as
    // the reason. The launch has to be added before StartNextLaunch, so that there is one to
    // start.
    StopBackgroundDownloads(kAgentOpGameSession);
    const Scoped<ExecuteOperation> session = GetGameSessionOperation(uid);
    session->AddLaunch(arguments, binaryType, false);
    session->StartNextLaunch();
    GetVersionOperation(uid)->Refresh();
}

void AgentManagerImpl::SetBackgroundDownload(const std::string& uid, bool enabled) {
    RunOrQueue(boost::bind(&AgentManagerImpl::SetBackgroundDownloadBody, this, uid, enabled));
}

void AgentManagerImpl::SetBackgroundDownloadBody(const std::string& uid, bool enabled) {
    GetBackfillOperation(uid)->SetBackgroundDownload(enabled);
}

void AgentManagerImpl::CancelBackgroundDownload(const std::string& uid) {
    RunOrQueue(boost::bind(&AgentManagerImpl::CancelBackgroundDownloadBody, this, uid));
}

void AgentManagerImpl::CancelBackgroundDownloadBody(const std::string& uid) {
    const Scoped<BackfillOperation> backfill = GetBackfillOperation(uid);
    if (backfill->Cancel())
        policyHandler_->TriggerPolicy(backfill->PolicyKey());
}

void AgentManagerImpl::StopBackgroundDownload(const std::string& uid) {
    RunOrQueue(boost::bind(&AgentManagerImpl::StopBackgroundDownloadBody, this, uid));
}

void AgentManagerImpl::StopBackgroundDownloadBody(const std::string& uid) {
    const Scoped<BackfillOperation> backfill = GetBackfillOperation(uid);
    if (backfill->Stop())
        policyHandler_->TriggerPolicy(backfill->PolicyKey());
}

void AgentManagerImpl::RefreshVersion(const std::string& uid) {
    RunOrQueue(boost::bind(&AgentManagerImpl::RefreshVersionBody, this, uid));
}

void AgentManagerImpl::RefreshVersionBody(const std::string& uid) {
    GetVersionOperation(uid)->Refresh();
}

void AgentManagerImpl::Uninstall(const std::string& uid) {
    RunOrQueue(boost::bind(&AgentManagerImpl::UninstallBody, this, uid));
}

void AgentManagerImpl::UninstallBody(const std::string& uid) {
    GetUninstallOperation(uid)->Restart();
    // Offline, only the uninstall itself is restarted; the deletion of the install resource is
    // neither created nor triggered.
    if (!offline_)
        policyHandler_->TriggerPolicy(GetDeleteInstallResourceOperation(uid)->PolicyKey());
}

void AgentManagerImpl::CreateShortcut(const std::string& uid, const std::string& title) {
    RunOrQueue(boost::bind(&AgentManagerImpl::CreateShortcutBody, this, uid, title));
}

void AgentManagerImpl::CreateShortcutBody(const std::string& uid, const std::string& title) {
    const Scoped<CreateShortcutOperation> shortcut = GetCreateShortcutOperation(uid);
    // The title is set before the trigger, so it is in place when the policy's message is next
    // built.
    shortcut->title = title;
    policyHandler_->TriggerPolicy(shortcut->PolicyKey());
}

std::string BuildRegisterInstructions(const std::string& product, const std::string& patchUrl,
                                      const std::string& localeHint, const std::string& regionHint,
                                      const std::string& installDir) {
    // The patch URL always opens the object, so each optional part can begin with a comma. URL "u"
    // and product "p" with the rest empty give { "instructions_patch_url" : "u",
    // "instructions_product" : "p" }.
    std::string text = FormatJsonBody(R"({ "instructions_patch_url" : "%s")", {patchUrl});
    if (!product.empty())
        text += FormatJsonBody(R"(, "instructions_product" : "%s")", {product});
    if (!localeHint.empty())
        text += FormatJsonBody(R"(, "primary_locale_hint" : "%s")", {localeHint});
    if (!regionHint.empty())
        text += FormatJsonBody(R"(, "patch_region_hint" : "%s")", {regionHint});
    if (!installDir.empty()) {
        char folder[kRegisterInstallDirSize];
        // The normalized path is written to a buffer of fixed size, whose size is passed along.
        // The separator is then removed in place, so this order matters.
        Corvanth::File::NormalizePath(installDir.c_str(), folder, sizeof folder);
        Corvanth::File::RemoveTrailingSeparator(folder);
        text += FormatJsonBody(R"(, "install_dir" : "%s")", {folder});
    }
    text += " }";
    return text;
}

void AgentManagerImpl::RegisterGame(const std::string& product, const std::string& patchUrl,
                                    const std::string& localeHint, const std::string& regionHint,
                                    const std::string& installDir, const std::string& uid) {
    // Without a patch URL nothing is queued and the caller gets no notice. Otherwise the text is
    // built on the caller's thread and only the finished string is queued. The uid picks the
    // operation but, with false passed on, is not marked for inclusion.
    if (patchUrl.empty())
        return;
    const std::string instructions =
        BuildRegisterInstructions(product, patchUrl, localeHint, regionHint, installDir);
    RunOrQueue(boost::bind(&AgentManagerImpl::RegisterBody, this, uid, instructions, false));
}

void AgentManagerImpl::RegisterGameInstructions(const std::string& uid, const std::string& instructions) {
    RunOrQueue(boost::bind(&AgentManagerImpl::RegisterBody, this, uid, instructions, true));
}

void AgentManagerImpl::RegisterBody(const std::string& uid, const std::string& instructions,
                                    bool includeUid) {
    const Scoped<RegisterOperation> registration = GetRegisterOperation(uid);
    // Set before SetInstructions, so the flag already belongs to the new instructions when these
    // are handed over.
    registration->includeUid = includeUid;
    registration->SetInstructions(kInstructionsJson, instructions);
}

// ---- Relays --------------------------------------------------------------------------

void AgentManagerImpl::OnAgentError(const AgentErrorData& error) {
    // Notify supplies the listener for the placeholder _1, and the other values are bound here.
    // The relays below work the same way.
    Notify(boost::bind(&AgentListener::OnAgentError, _1, error));
}

void AgentManagerImpl::OnResultCode(const std::string& uid, int code) {
    Notify(boost::bind(&AgentListener::OnResultCode, _1, uid, code));
}

void AgentManagerImpl::OnErrorCleared(const std::string& uid, int code) {
    Notify(boost::bind(&AgentListener::OnErrorCleared, _1, uid, code));
}

void AgentManagerImpl::OnProgress(const std::string& uid, const Scoped<InstallProgressInfo>& progress,
                                  bool background) {
    if (background)
        Notify(boost::bind(&AgentListener::OnBackgroundDownloadProgress, _1, uid, progress));
    else
        Notify(boost::bind(&AgentListener::OnInstallProgress, _1, uid, progress));
}

void AgentManagerImpl::OnGameData(const std::string& uid, const Scoped<GameData>& data) {
    Notify(boost::bind(&AgentListener::OnGameData, _1, uid, data));
}

void AgentManagerImpl::OnPlayableChanged(const std::string& uid) {
    // Uids for which IsEmberwildOrClientUid holds are kept from listeners here, as in several
    // relays below. Relays without this test pass such uids on.
    if (!IsEmberwildOrClientUid(uid))
        Notify(boost::bind(&AgentListener::OnPlayableChanged, _1, uid));
}

void AgentManagerImpl::OnGameVersion(const std::string& uid, const std::string& version) {
    if (!IsEmberwildOrClientUid(uid))
        Notify(boost::bind(&AgentListener::OnGameVersion, _1, uid, version));
}

void AgentManagerImpl::OnInstallFormAccepted(const std::string& uid) {
    // The install's own context hears of it before the general listeners do.
    if (InstallContext* context = FindInstallContext(uid))
        context->OnInstallStarted();
    Notify(boost::bind(&AgentListener::OnInstallFormAccepted, _1, uid));
}

void AgentManagerImpl::OnOperationStatus(const std::string& uid, AgentOpType type, OperationStatus status) {
    Notify(boost::bind(&AgentListener::OnOperationStatus, _1, uid, type, status));
}

void AgentManagerImpl::OnInstallRunning(const std::string& uid, bool newInstall) {
    if (!IsEmberwildOrClientUid(uid))
        Notify(boost::bind(&AgentListener::OnInstallRunning, _1, uid, newInstall));
}

void AgentManagerImpl::OnGameEvent(const std::string& uid, const std::string& text, bool flag) {
    // There are three outcomes: for IsEmberwildUid listeners get the text but not the flag, for
    // ordinary games the flag but not the text, and for the remaining client uids nothing. The
    // first case passes on EmberwildUid() in place of the uid received.
    if (IsEmberwildUid(uid))
        Notify(boost::bind(&AgentListener::OnClientEvent, _1, std::string(EmberwildUid()), text));
    else if (!IsEmberwildOrClientUid(uid))
        Notify(boost::bind(&AgentListener::OnGameEvent, _1, uid, flag));
}

void AgentManagerImpl::OnInstallComplete(const std::string& uid, bool newInstall) {
    // A new install is reported for any uid, while the completion of an existing one is reported
    // only for ordinary games.
    if (newInstall || !IsEmberwildOrClientUid(uid))
        Notify(boost::bind(&AgentListener::OnInstallComplete, _1, uid, newInstall));
}

void AgentManagerImpl::OnUpdateStateEntered(const std::string& uid) {
    if (!IsEmberwildOrClientUid(uid))
        Notify(boost::bind(&AgentListener::OnUpdateStateEntered, _1, uid));
}

void AgentManagerImpl::OnUpdateStateLeft(const std::string& uid) {
    if (!IsEmberwildOrClientUid(uid))
        Notify(boost::bind(&AgentListener::OnUpdateStateLeft, _1, uid));
}

void AgentManagerImpl::OnBackgroundDownloadStarted(const std::string& uid) {
    if (!IsEmberwildOrClientUid(uid))
        Notify(boost::bind(&AgentListener::OnBackgroundDownloadStarted, _1, uid));
}

void AgentManagerImpl::OnBackgroundDownloadFinished(const std::string& uid) {
    if (!IsEmberwildOrClientUid(uid))
        Notify(boost::bind(&AgentListener::OnBackgroundDownloadFinished, _1, uid));
}

void AgentManagerImpl::OnInstallFormRequest(const std::string& uid, const Scoped<InstallForm>& form) {
    // Only the context can answer a form; if none is registered for the uid, the request is
    // dropped and listeners are not told.
    if (InstallContext* context = FindInstallContext(uid))
        context->OnInstallFormRequest(form);
}

void AgentManagerImpl::OnInstructionsNeeded(const std::string& uid) {
    if (InstallContext* context = FindInstallContext(uid))
        context->OnInstructionsNeeded();
}

void AgentManagerImpl::OnGameUninstalled(const std::string& uid) {
    Notify(boost::bind(&AgentListener::OnGameUninstalled, _1, uid));
}

void AgentManagerImpl::OnGameList(const std::vector<std::string>& uids) {
    // Tracking starts before listeners see the list, so a game they report during the call is
    // checked against it. The check afterwards covers an empty list and games that were all
    // reported earlier.
    TrackPendingGames(uids);
    Notify(boost::bind(&AgentListener::OnGameList, _1, uids));
    CheckPendingGames();
}

void AgentManagerImpl::OnGameReported(const std::string& uid) {
    MarkGameReported(uid);
}

}  // namespace Agent
