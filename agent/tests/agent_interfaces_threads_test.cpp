// The counting holder across threads, and how a report reaches the listeners.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/bind/bind.hpp>
#include <boost/function.hpp>

#include "agent/AgentListener.h"
#include "agent/ListenerRegistry.h"
#include "agent/Scoped.h"
#include "core/thread/RefCounted.h"

namespace Agent {
namespace {

// Counts its deletions and notes the thread that deleted it.
class CountingRecord : public Corvanth::Lock::RefCounted {
  public:
    // The record owns neither pointer: the destructor writes through both, so the counter and the
    // id must outlive it. A null deleter is allowed and means the deleting thread is not noted.
    CountingRecord(std::atomic<int>* deletions, std::thread::id* deleter)
        : deletions_(deletions), deleter_(deleter) {}
    ~CountingRecord() override {
        // This write is to a plain id, not an atomic one, so a test that reads it must first join
        // the thread that dropped the last reference.
        if (deleter_ != nullptr)
            *deleter_ = std::this_thread::get_id();
        ++*deletions_;
    }

  private:
    std::atomic<int>* deletions_;
    std::thread::id* deleter_;
};

// The references held, read without changing them for good.
int32_t CountOf(Corvanth::Lock::RefCounted* object) {
    // AddRef returns the count including the reference just taken, hence the minus one: with one
    // holder it returns 2 and the result is 1. The caller must already hold a reference, otherwise
    // the Release below would delete the object.
    const int32_t count = object->AddRef() - 1;
    object->Release();
    return count;
}

TEST(Scoped, TakingTheObjectAlreadyHeldChangesNothing) {
    std::atomic<int> deletions{0};
    Scoped<CountingRecord> holder(new CountingRecord(&deletions, nullptr));
    EXPECT_EQ(CountOf(holder.get()), 1);
    // The two assignments below come in by a holder and by a raw pointer. With the count at 1,
    // letting go before taking would reach 0 and delete the record while it is still held.
    Scoped<CountingRecord>& same = holder;
    holder = same;
    holder = holder.get();
    EXPECT_EQ(CountOf(holder.get()), 1);
    EXPECT_EQ(deletions.load(), 0);

    // A second holder adds one; dropping it takes it back.
    {
        Scoped<CountingRecord> other = holder;
        EXPECT_EQ(CountOf(holder.get()), 2);
    }
    EXPECT_EQ(CountOf(holder.get()), 1);
    holder = nullptr;
    EXPECT_EQ(deletions.load(), 1);
}

// The new object is taken before the old one goes: an old object that alone
// keeps the new one alive must not take it down.
class Chain : public Corvanth::Lock::RefCounted {
  public:
    // Storing next in a holder takes a reference, so a Chain created in the argument list is kept
    // alive by its predecessor alone. Null ends the chain.
    Chain(std::atomic<int>* deletions, Chain* next) : deletions_(deletions), next_(next) {}
    ~Chain() override { ++*deletions_; }
    Chain* Next() const { return next_.get(); }

  private:
    std::atomic<int>* deletions_;
    Scoped<Chain> next_;
};

TEST(Scoped, TakingWhatOnlyTheOldObjectKeepsAliveIsSafe) {
    std::atomic<int> deletions{0};
    Scoped<Chain> head(new Chain(&deletions, new Chain(&deletions, nullptr)));
    // Next returns a bare pointer without a reference. The second object goes from 1 to 2 as head
    // takes it, then the first is deleted and its own holder brings the second back to 1.
    head = head->Next();
    EXPECT_EQ(deletions.load(), 1);
    EXPECT_EQ(CountOf(head.get()), 1);
    head = nullptr;
    EXPECT_EQ(deletions.load(), 2);
}

TEST(Scoped, TheLastHolderOnAnotherThreadDeletesTheObject) {
    std::atomic<int> deletions{0};
    std::thread::id deleter;
    Scoped<CountingRecord> mine(new CountingRecord(&deletions, &deleter));
    std::promise<void> letGo;
    // The capture copies the holder on this thread, before the new thread starts, so the count is
    // already 2 when mine is dropped below. The lambda is mutable because it clears its captured
    // holder.
    std::thread other([theirs = mine, done = letGo.get_future()]() mutable {
        done.wait();
        theirs = nullptr;
    });
    // The id has to be taken before the join, since a joined std::thread no longer reports one.
    const std::thread::id otherId = other.get_id();
    mine = nullptr;
    // The other thread is still waiting on the promise and holds its reference, so this check
    // cannot race with the deletion.
    EXPECT_EQ(deletions.load(), 0);
    letGo.set_value();
    other.join();
    EXPECT_EQ(deletions.load(), 1);
    EXPECT_EQ(deleter, otherId);
}

TEST(Scoped, HoldersOnManyThreadsCountEveryReference) {
    std::atomic<int> deletions{0};
    Scoped<CountingRecord> shared(new CountingRecord(&deletions, nullptr));
    std::vector<std::thread> threads;
    // Each thread adds its seed and 500 copies, so up to 8 * 501 + 1 = 4009 references exist at
    // once. A single lost update would leave a count other than 1 or delete the record early.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([seed = shared] {
            std::vector<Scoped<CountingRecord>> copies;
            for (int i = 0; i < 500; ++i)
                copies.push_back(seed);
            for (int i = 0; i < 500; ++i)
                copies[static_cast<size_t>(i)] = nullptr;
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(CountOf(shared.get()), 1);
    EXPECT_EQ(deletions.load(), 0);
    shared = nullptr;
    EXPECT_EQ(deletions.load(), 1);
}

// A listener that writes down who was called with what.
struct Call {
    const void* listener;
    const std::string* uid;  // where the argument lived during the call
    // The text is copied during the call because uid points into the report, which is gone once
    // Notify returns. After that the address may be compared but not read through.
    std::string uidValue;
    int code;
};

class RecordingListener : public AgentListener {
  public:
    // Listeners given the same vector write into one sequence, so its order shows the order of
    // calls between them.
    explicit RecordingListener(std::vector<Call>* calls) : calls_(calls) {}
    void OnResultCode(const std::string& uid, int code) override {
        calls_->push_back({this, &uid, uid, code});
    }

  private:
    std::vector<Call>* calls_;
};

class Registry : public ListenerRegistry<AgentListener> {
  public:
    void OnListenerAdded(AgentListener* listener) override {
        // The hook comes after the append.
        seenAtHook.push_back(Listeners().size() == 0 ? nullptr : Listeners().back());
        EXPECT_EQ(Listeners().back(), listener);
    }
    std::vector<AgentListener*> seenAtHook;
};

TEST(ListenerRegistry, EveryListenerIsCalledInOrderAddedTwiceMeansTwice) {
    std::vector<Call> calls;
    RecordingListener first(&calls);
    RecordingListener second(&calls);
    Registry registry;
    registry.AddListener(&first);
    registry.AddListener(&second);
    registry.AddListener(&first);
    EXPECT_EQ(registry.seenAtHook, (std::vector<AgentListener*>{&first, &second, &first}));

    const std::string uid = "game";
    // bind stores the uid and code by value and leaves the listener open as _1. The member pointer
    // names a virtual method, so the call ends in the override of each listener.
    registry.Notify(boost::bind(&AgentListener::OnResultCode, boost::placeholders::_1, uid, 1008));
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].listener, &first);
    EXPECT_EQ(calls[1].listener, &second);
    EXPECT_EQ(calls[2].listener, &first);
    // The arguments were copied once, when the report was built: every listener
    // sees that one copy.
    for (const Call& call : calls) {
        EXPECT_EQ(call.code, 1008);
        EXPECT_EQ(call.uidValue, "game");
        EXPECT_NE(call.uid, &uid);
        EXPECT_EQ(call.uid, calls[0].uid);
    }
}

TEST(ListenerRegistry, AnEmptyReportThrows) {
    std::vector<Call> calls;
    RecordingListener listener(&calls);
    Registry registry;
    registry.AddListener(&listener);
    // A default-constructed boost::function holds no target, and invoking it throws
    // bad_function_call. The registered listener gives Notify something to invoke it for.
    EXPECT_THROW(registry.Notify(boost::function<void(AgentListener*)>()), boost::bad_function_call);
}

TEST(ListenerRegistry, ReportsComeOnTheThreadThatRaisesThem) {
    Registry registry;
    class ThreadListener : public AgentListener {
      public:
        void OnGameUninstalled(const std::string& /*uid*/) override { thread = std::this_thread::get_id(); }
        std::thread::id thread;
    } listener;
    registry.AddListener(&listener);
    std::thread raiser([&] {
        registry.Notify(
            boost::bind(&AgentListener::OnGameUninstalled, boost::placeholders::_1, std::string("g")));
    });
    const std::thread::id raiserId = raiser.get_id();
    // Joining makes the id written by the listener visible here, and keeps the registry and
    // listener, captured by reference, alive for the whole call.
    raiser.join();
    EXPECT_EQ(listener.thread, raiserId);
}

}  // namespace
}  // namespace Agent
