// The scheduler of the Agent client's periodic requests. A policy is a message
// and the interval at which it is sent again; the handler keeps the policies
// under hashed keys, hands the due ones to the "Policy Handler Thread" and
// computes how long that thread may sleep on its wake-up event.
//
// The thread's pass: TakeDuePolicies into a fresh list; each message run to
// completion (in order of due time, lastStart + interval) and its policy
// re-armed under the handler's mutex, so the next interval counts from the end
// of the run; then a wait on WakeEvent() for WaitMs() milliseconds. Any thread
// may add, remove, trigger or re-time a policy; those calls wake the thread.
// The event is the only wake-up and keeps at most one pending post, so signals
// that pile up while the thread is busy cost one extra pass.
//
// Times are microseconds of the policy clock: MicrosecondsSinceBoot, unless a
// test replaced it with SetPolicyClock. All time arithmetic is unsigned 64-bit
// and divisions truncate.
//
// Every handler operation holds the handler's recursive mutex for its whole
// run. The mutex also guards every field of every policy the handler holds, so
// the Policy operations run with it held (GetMutex()); a caller that keeps the
// slot FindPolicy returns holds it too.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "agent/BaseMessage.h"
#include "agent/HashedKey.h"
#include "agent/Scoped.h"
#include "core/thread/Event.h"
#include "core/thread/Lock.h"
#include "core/thread/RefCounted.h"

namespace Agent {

// The policy clock: microseconds since boot.
using PolicyClock = uint64_t (*)();
uint64_t PolicyNow();
// Replaces the clock of every policy and handler; null restores the default.
// For tests, set while no policy is in use.
void SetPolicyClock(PolicyClock clock);

// An interval meaning "no further poll": about 49.7 days.
inline constexpr uint32_t kNoPollMs = 4294967295u;
// The shortest interval a policy takes, and that of a policy made without one.
inline constexpr uint32_t kMinPolicyIntervalMs = 100;

class Policy : public Corvanth::Lock::RefCounted {
  public:
    // A policy runs in the first pass after it is added: it starts triggered.
    explicit Policy(const Scoped<BaseMessage>& policyMessage);
    // `intervalMs` is raised to 100.
    Policy(const Scoped<BaseMessage>& policyMessage, uint32_t intervalMs);

    bool taken = false;      // handed to the thread, until Rearm
    bool triggered = true;   // runs at the next check whatever the interval
    uint64_t lastStart = 0;  // construction or last re-arm
    uint64_t interval = 0;   // microseconds between runs
    Scoped<BaseMessage> message;

    // After the message ran: the interval starts now, the policy is idle
    // (a trigger that came while it ran is dropped) and the message back at
    // its first state.
    void Rearm();
    // True when nothing changed: the policy is taken, or it started within the
    // last `ms` milliseconds. Otherwise it becomes due at once (TriggerNow) and
    // the result is false.
    bool TriggerIfIdle(uint32_t ms);
    // Due at once: lastStart moves back a whole interval (to 0 when the clock
    // is younger than the interval) and the policy is triggered.
    void TriggerNow();
    // Sets the interval to max(ms, 100). A shorter interval than the current
    // one first applies TriggerIfIdle(max(ms, 100)) and returns its result (as
    // 1 or 0); otherwise the result is max(ms, 100).
    uint32_t SetInterval(uint32_t ms);
    // The handler's test at `now`. `waitMs` becomes the milliseconds until the
    // policy is due, or its interval when it is taken or due. True, and the
    // policy taken, when it is idle and triggered or strictly past its interval.
    bool TakeIfDue(uint64_t now, uint32_t& waitMs);
};

class PolicyHandler : public Corvanth::Lock::RefCounted {
  public:
    PolicyHandler();
    ~PolicyHandler() override;

    // Stores the policy under the key, releasing one stored under the same
    // hash, and wakes the thread.
    void AddPolicy(const HashedKey& key, const Scoped<Policy>& policy);
    // The number of policies removed under the key's hash (0 or 1).
    size_t RemovePolicy(const HashedKey& key);
    // The key's slot; an unknown key gets an empty one, which every later walk
    // skips. Test the slot before using it.
    Scoped<Policy>& FindPolicy(const HashedKey& key);
    // Nothing for an empty slot. Otherwise Policy::SetInterval, and a wake-up
    // when the new interval is shorter than the thread's current wait.
    void SetPolicyInterval(const HashedKey& key, uint32_t ms);
    // Nothing for an empty slot. Otherwise the policy is made due at once and
    // the thread woken.
    void TriggerPolicy(const HashedKey& key);
    // Marks every due policy taken and appends it to `due` (in key order), and
    // sets the wait to the least of every policy's milliseconds to go
    // (kNoPollMs when there is none).
    void TakeDuePolicies(std::vector<Scoped<Policy>>& due);

    // The milliseconds the thread sleeps next: 100 until the first TakeDuePolicies.
    uint32_t WaitMs();
    Corvanth::Lock::Event& WakeEvent() { return event_; }
    Corvanth::Lock::RMutex& GetMutex() { return mutex_; }

  private:
    uint32_t waitMs_ = kMinPolicyIntervalMs;
    std::map<HashedKey, Scoped<Policy>> policies_;
    Corvanth::Lock::Event event_;
    Corvanth::Lock::RMutex mutex_;
};

}  // namespace Agent
