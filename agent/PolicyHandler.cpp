/*
 * Decides which policies are due and how long the thread may sleep, from start times and intervals
 * in microseconds. TakeDuePolicies walks the map with a single clock reading, hands out the due
 * policies as taken and leaves the shortest wait in waitMs_ for WaitMs. The other operations edit
 * policies under the same mutex, and signal the event where the sleep may have to end early. A
 * taken policy is skipped by later passes until Rearm.
 */
#include "agent/PolicyHandler.h"

#include <algorithm>
#include <atomic>

#include "core/base/Time.h"

namespace Agent {

namespace {

constexpr uint64_t kMicrosecondsPerMs = 1000;

// Constant-initialised, so a policy made during static initialisation finds it.
std::atomic<PolicyClock> g_clock{nullptr};

uint64_t ToMicroseconds(uint32_t ms) {
    return static_cast<uint64_t>(ms) * kMicrosecondsPerMs;
}

uint32_t AtLeastMinimum(uint32_t ms) {
    return std::max(ms, kMinPolicyIntervalMs);
}

// Milliseconds of a 64-bit microsecond span; a span beyond 32 bits of
// milliseconds cannot arise from 32-bit intervals, the cast only keeps types.
uint32_t ToWaitMs(uint64_t microseconds) {
    return static_cast<uint32_t>(std::min<uint64_t>(microseconds / kMicrosecondsPerMs, kNoPollMs));
}

}  // namespace

uint64_t PolicyNow() {
    const PolicyClock clock = g_clock.load(std::memory_order_acquire);
    return clock != nullptr ? clock() : Corvanth::Time::MicrosecondsSinceBoot();
}

void SetPolicyClock(PolicyClock clock) {
    g_clock.store(clock, std::memory_order_release);
}

// ---- Policy ----------------------------------------------------------------

Policy::Policy(const Scoped<BaseMessage>& policyMessage)
    : lastStart(PolicyNow()), interval(ToMicroseconds(kMinPolicyIntervalMs)), message(policyMessage) {}

Policy::Policy(const Scoped<BaseMessage>& policyMessage, uint32_t intervalMs)
    : lastStart(PolicyNow()), interval(ToMicroseconds(AtLeastMinimum(intervalMs))), message(policyMessage) {}

void Policy::Rearm() {
    lastStart = PolicyNow();
    taken = false;
    triggered = false;
    if (message)
        message->Reset();
}

bool Policy::TriggerIfIdle(uint32_t ms) {
    if (taken || PolicyNow() - lastStart <= ToMicroseconds(ms))
        return true;
    TriggerNow();
    return false;
}

void Policy::TriggerNow() {
    const uint64_t now = PolicyNow();
    // The subtraction would wrap on a clock younger than the interval. Otherwise, at 2000 ms with
    // an interval of 500 ms, a start at 1800 ms moves back to 1500 ms, while one at 1000 ms stays
    // and keeps its earlier due time.
    if (now < interval)
        lastStart = 0;
    else
        lastStart = std::min(lastStart, now - interval);
    triggered = true;
}

uint32_t Policy::SetInterval(uint32_t ms) {
    const uint32_t raised = AtLeastMinimum(ms);
    const uint64_t next = ToMicroseconds(raised);
    uint32_t result = raised;
    // Runs before the new interval is stored, so a trigger moves lastStart back by the old, longer
    // one. Going from 1000 to 200 ms, a policy started 300 ms ago is triggered and gives 0; one
    // started 50 ms ago gives 1.
    if (next < interval)
        result = TriggerIfIdle(raised) ? 1 : 0;
    interval = next;
    return result;
}

bool Policy::TakeIfDue(uint64_t now, uint32_t& waitMs) {
    waitMs = ToWaitMs(interval);
    if (taken)
        return false;
    const uint64_t elapsed = now - lastStart;
    if (!triggered && elapsed <= interval) {
        // With an interval of 100 ms and 99.5 ms gone, the 500 microseconds left truncate to a
        // wait of 0.
        waitMs = ToWaitMs(interval - elapsed);
        return false;
    }
    taken = true;
    return true;
}

// ---- PolicyHandler -------------------------------------------------------------

PolicyHandler::PolicyHandler() {
    event_.Create();
}

// The members go in reverse: the mutex, then the event (closed), then the policies.
PolicyHandler::~PolicyHandler() = default;

void PolicyHandler::AddPolicy(const HashedKey& key, const Scoped<Policy>& policy) {
    Corvanth::Lock::ScopedLock lock(mutex_);
    policies_[key] = policy;
    event_.Signal();
}

size_t PolicyHandler::RemovePolicy(const HashedKey& key) {
    Corvanth::Lock::ScopedLock lock(mutex_);
    return policies_.erase(key);
}

Scoped<Policy>& PolicyHandler::FindPolicy(const HashedKey& key) {
    Corvanth::Lock::ScopedLock lock(mutex_);
    // The lock ends on return. Adding or removing other keys leaves the reference valid, but
    // RemovePolicy of this key ends it.
    return policies_[key];
}

void PolicyHandler::SetPolicyInterval(const HashedKey& key, uint32_t ms) {
    Corvanth::Lock::ScopedLock lock(mutex_);
    const auto slot = policies_.find(key);
    if (slot == policies_.end() || slot->second.IsEmpty())
        return;
    Policy& policy = *slot->second;
    policy.SetInterval(ms);
    if (policy.interval < ToMicroseconds(waitMs_))
        event_.Signal();
}

void PolicyHandler::TriggerPolicy(const HashedKey& key) {
    Corvanth::Lock::ScopedLock lock(mutex_);
    const auto slot = policies_.find(key);
    if (slot == policies_.end() || slot->second.IsEmpty())
        return;
    slot->second->TriggerNow();
    event_.Signal();
}

void PolicyHandler::TakeDuePolicies(std::vector<Scoped<Policy>>& due) {
    Corvanth::Lock::ScopedLock lock(mutex_);
    waitMs_ = kNoPollMs;
    // Read under the mutex, so while the clock never runs backwards no lastStart is later and the
    // unsigned difference in TakeIfDue cannot wrap.
    const uint64_t now = PolicyNow();
    for (auto& [key, policy] : policies_) {
        if (policy.IsEmpty())
            continue;
        uint32_t wait = 0;
        if (policy->TakeIfDue(now, wait))
            due.push_back(policy);
        // A policy just taken with an interval of 500 ms and an idle one with 120 ms to go leave a
        // wait of 120.
        waitMs_ = std::min(waitMs_, wait);
    }
}

uint32_t PolicyHandler::WaitMs() {
    Corvanth::Lock::ScopedLock lock(mutex_);
    return waitMs_;
}

}  // namespace Agent
