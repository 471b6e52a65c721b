// The bridge to the Agent client. Empty until the Agent client lands: it takes
// the interface's install-form answers, which the Bootstrap forwards to it,
// and the recovery's request to forget its Agent operation, and does nothing
// with them yet. Made and destroyed on the main thread; the
// setters run on the main thread.
#pragma once

#include <string>

namespace Bootstrapper {

class Bootstrap;

class AgentManager {
  public:
    explicit AgentManager(Bootstrap* bootstrap) : bootstrap_(bootstrap) {}

    void FinishInstallConfiguration() {}
    void SetInstallLocation(const std::string&) {}
    void SetCreateShortcuts(bool) {}
    // Forgets the Agent operation it follows, so that the next Agent update
    // starts afresh (worker thread).
    void ResetAgentTracking() {}

  private:
    Bootstrap* bootstrap_;
};

}  // namespace Bootstrapper
