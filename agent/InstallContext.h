// The install options of one game, supplied by the Agent client's owner, and
// the calls through which the client hands it the Agent's install form.
//
// The owner makes one context per game to install and keeps it; the client
// keeps only the pointer while the context is registered. The getters return
// references that stay valid while the client uses them (it copies the texts
// when it queues the install). The getters and OnRegistered run on the thread
// that called RegisterInstallContext; the other calls on the "Policy Handler
// Thread".
#pragma once

#include <string>

#include "agent/AgentRecords.h"
#include "agent/AgentTypes.h"
#include "agent/Scoped.h"

namespace Agent {

class InstallContext {
  public:
    virtual ~InstallContext() = default;

    virtual const std::string& GetUid() = 0;
    // The patch URL and product of the install instructions.
    virtual const std::string& GetPatchUrl() = 0;
    virtual const std::string& GetProduct() = 0;
    virtual const std::string& GetDatasetTag() = 0;
    // The fifth text of the install request.
    virtual const std::string& GetExtraOption() = 0;
    virtual InstallType GetInstallType() = 0;

    // The client adopted the context; the install starts after this.
    virtual void OnRegistered() = 0;
    // The Agent asks for the install form.
    virtual void OnInstallFormRequest(const Scoped<InstallForm>& form) = 0;
    // The install operation is at its start without install instructions.
    virtual void OnInstructionsNeeded() = 0;
    // The Agent accepted the form: the install has started.
    virtual void OnInstallStarted() = 0;
};

}  // namespace Agent
