// The list of listeners an Agent client reports to, and the one way a report
// reaches them.
//
// The registry keeps bare pointers in the order they were added; it neither
// owns nor locks them, and nothing removes one, so every listener must outlive
// the registry. Add every listener before the client starts its thread: from
// then on the client walks the live list without a lock. A listener added
// twice is called twice.
//
// Notify runs on the thread that raises the report, with no lock held;
// listeners hand work to their own threads themselves.
#pragma once

#include <cstddef>
#include <vector>

#include <boost/function.hpp>

namespace Agent {

template <class Listener>
class ListenerRegistry {
  public:
    ListenerRegistry() = default;
    ListenerRegistry(const ListenerRegistry&) = delete;
    ListenerRegistry& operator=(const ListenerRegistry&) = delete;
    virtual ~ListenerRegistry() = default;

    // Calls `call` once with each listener, in the order added. A report is
    // a boost::bind of a listener member over copies of its arguments, made
    // once: every listener gets references to those same copies. An empty
    // function throws boost::bad_function_call.
    virtual void Notify(const boost::function<void(Listener*)>& call) {
        const boost::function<void(Listener*)> copy = call;
        // The live list, as far as it reached when the walk began.
        const std::size_t count = listeners_.size();
        for (std::size_t i = 0; i < count; ++i)
            copy(listeners_[i]);
    }

    // Runs after a listener was appended; nothing by default.
    virtual void OnListenerAdded(Listener* /*listener*/) {}

    void AddListener(Listener* listener) {
        listeners_.push_back(listener);
        OnListenerAdded(listener);
    }

    const std::vector<Listener*>& Listeners() const { return listeners_; }

  private:
    std::vector<Listener*> listeners_;
};

}  // namespace Agent
