// An event sink for message and operation tests: every report is written down
// as a line ("OnResultCode u 1008"), and error records are kept whole.
#pragma once

#include <string>
#include <vector>

#include "agent/AgentEvents.h"

namespace Agent::testing {

// Turns each event it overrides into one line of text, built by the callback or by a private Line
// overload, and appended to a public vector in call order. Errors are also copied whole into a
// second vector, since their line holds only target and code. Nothing here locks, so the events
// must come on the test's own thread, or have ended before the test reads.
class RecordingEvents : public AgentEvents {
  public:
    std::vector<std::string> lines;
    std::vector<AgentErrorData> errors;

    void OnAgentError(const AgentErrorData& error) override {
        // Both vectors grow together here, so the n-th entry of errors belongs to the n-th
        // "OnAgentError" line; look there for the details and the message.
        errors.push_back(error);
        Line("OnAgentError " + error.target + " " + std::to_string(error.code));
    }
    void OnResultCode(const std::string& uid, int code) override { Line("OnResultCode", uid, code); }
    void OnErrorCleared(const std::string& uid, int code) override { Line("OnErrorCleared", uid, code); }
    void OnProgress(const std::string& uid, const Scoped<InstallProgressInfo>& /*progress*/,
                    bool background) override {
        // The progress record is not read, so a null one does no harm here. The flag becomes an
        // int: a background report for u reads "OnProgress u 1".
        Line("OnProgress", uid, background);
    }
    void OnGameData(const std::string& uid, const Scoped<GameData>& /*data*/) override {
        Line("OnGameData", uid);
    }
    void OnPlayableChanged(const std::string& uid) override { Line("OnPlayableChanged", uid); }
    void OnGameVersion(const std::string& uid, const std::string& version) override {
        Line("OnGameVersion " + uid + " " + version);
    }
    void OnInstallFormAccepted(const std::string& uid) override { Line("OnInstallFormAccepted", uid); }
    void OnOperationStatus(const std::string& uid, AgentOpType type, OperationStatus status) override {
        // Type and status are written as their enum numbers, so renumbering either enum changes
        // the lines that tests expect.
        Line("OnOperationStatus " + uid + " " + std::to_string(type) + " " + std::to_string(status));
    }
    void OnInstallRunning(const std::string& uid, bool newInstall) override {
        Line("OnInstallRunning", uid, newInstall);
    }
    void OnGameEvent(const std::string& uid, const std::string& text, bool flag) override {
        // The text is put in unquoted; an empty one leaves two spaces in a row, as in "OnGameEvent
        // u  1".
        Line("OnGameEvent " + uid + " " + text + " " + std::to_string(flag));
    }
    void OnInstallComplete(const std::string& uid, bool newInstall) override {
        Line("OnInstallComplete", uid, newInstall);
    }
    void OnUpdateStateEntered(const std::string& uid) override { Line("OnUpdateStateEntered", uid); }
    void OnUpdateStateLeft(const std::string& uid) override { Line("OnUpdateStateLeft", uid); }
    void OnBackgroundDownloadStarted(const std::string& uid) override {
        Line("OnBackgroundDownloadStarted", uid);
    }
    void OnBackgroundDownloadFinished(const std::string& uid) override {
        Line("OnBackgroundDownloadFinished", uid);
    }
    void OnInstallFormRequest(const std::string& uid, const Scoped<InstallForm>& /*form*/) override {
        Line("OnInstallFormRequest", uid);
    }
    void OnInstructionsNeeded(const std::string& uid) override { Line("OnInstructionsNeeded", uid); }
    void OnGameUninstalled(const std::string& uid) override { Line("OnGameUninstalled", uid); }
    void OnGameList(const std::vector<std::string>& uids) override {
        // The uids keep the order they were given: a and b give "OnGameList a b", and an empty
        // list leaves the bare name with no trailing space.
        std::string line = "OnGameList";
        for (const std::string& uid : uids)
            line += " " + uid;
        Line(line);
    }
    void OnGameReported(const std::string& uid) override { Line("OnGameReported", uid); }

  private:
    void Line(const std::string& line) { lines.push_back(line); }
    void Line(const char* what, const std::string& uid) { Line(std::string(what) + " " + uid); }
    // Takes bool arguments as well, which convert to 1 or 0 and so never print as true or false.
    void Line(const char* what, const std::string& uid, int value) {
        Line(std::string(what) + " " + uid + " " + std::to_string(value));
    }
};

}  // namespace Agent::testing
