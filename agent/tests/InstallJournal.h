// What an install reports, in one journal: the listener calls an install
// makes and the calls its install context gets, each as a line, in the order
// they came. Errors are written whole (target, code, details, message, flag),
// and each status report notes the fractions of the last progress record.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "agent/AgentListener.h"
#include "agent/InstallContext.h"
#include "agent/tests/EngineRig.h"

namespace Agent::test {

// Gathers the listener calls of an install and the calls its context gets into one list of text
// lines, so a test can check their order across both sources. The listener callbacks format their
// arguments and append under lock_, RecordingContext appends to the same list through Add, and
// WaitFor sleeps until a line has come often enough. A status report also leaves a snapshot in
// statuses_. One mutex guards the lines, the snapshots and the last progress handle, so the calls
// may come from another thread than the test's. The context holds the journal by plain pointer, so
// the journal must outlive the context's calls.
class InstallJournal : public AgentListener {
  public:
    struct StatusSeen {
        int status;
        double progress;
        double playableProgress;
    };

    void OnAgentError(const AgentErrorData& error) override {
        std::string line = "OnAgentError " + error.target + " " + std::to_string(error.code);
        for (const auto& [name, value] : error.details)
            line += " " + name + "=" + value;
        // The message goes in brackets so that its end shows even when it has spaces: target u,
        // code 2100, one detail x=1, message m and flag 1 give "OnAgentError u 2100 x=1 [m] 1".
        Add(line + " [" + error.message + "] " + std::to_string(error.flag));
    }
    void OnErrorCleared(const std::string& uid, int code) override {
        Add("OnErrorCleared " + uid + " " + std::to_string(code));
    }
    void OnInstallFormAccepted(const std::string& uid) override { Add("OnInstallFormAccepted " + uid); }
    void OnInstallProgress(const std::string& uid, const Scoped<InstallProgressInfo>& progress) override {
        // Appends here instead of through Add, which would lock the same non-recursive mutex
        // again. One hold covers the handle and the line, so no reader sees one without the other.
        std::lock_guard<std::mutex> hold(lock_);
        lastProgress_ = progress;
        lines_.push_back("OnInstallProgress " + uid);
        changed_.notify_all();
    }
    void OnOperationStatus(const std::string& uid, AgentOpType type, OperationStatus status) override {
        {
            std::lock_guard<std::mutex> hold(lock_);
            // Read now: the record is the operation's own and changes after the call.
            statuses_.push_back({status, lastProgress_ ? lastProgress_->progress : -1,
                                 lastProgress_ ? lastProgress_->playableProgress : -1});
        }
        // Comes after the snapshot and outside its lock: Add locks again, and a test woken by this
        // line must already find the snapshot in Statuses().
        Add("OnOperationStatus " + uid + " " + std::to_string(type) + " " + std::to_string(status));
    }
    void OnInstallRunning(const std::string& uid, bool flag) override {
        Add("OnInstallRunning " + uid + " " + std::to_string(flag));
    }
    void OnGameEvent(const std::string& uid, bool flag) override {
        Add("OnGameEvent " + uid + " " + std::to_string(flag));
    }
    void OnClientEvent(const std::string& uid, const std::string& text) override {
        Add("OnClientEvent " + uid + " " + text);
    }
    void OnInstallComplete(const std::string& uid, bool flag) override {
        Add("OnInstallComplete " + uid + " " + std::to_string(flag));
    }
    void OnUpdateStateEntered(const std::string& uid) override { Add("OnUpdateStateEntered " + uid); }
    void OnUpdateStateLeft(const std::string& uid) override { Add("OnUpdateStateLeft " + uid); }

    void Add(const std::string& line) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            lines_.push_back(line);
        }
        changed_.notify_all();
    }
    std::vector<std::string> Lines() const {
        std::lock_guard<std::mutex> hold(lock_);
        return lines_;
    }
    std::vector<StatusSeen> Statuses() const {
        std::lock_guard<std::mutex> hold(lock_);
        return statuses_;
    }
    // Until `line` came `count` times (true), or the guard ran out.
    bool WaitFor(const std::string& line, size_t count = 1) {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, kGuard, [&] {
            size_t n = 0;
            for (const std::string& l : lines_)
                n += l == line;
            return n >= count;
        });
    }

  private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::vector<StatusSeen> statuses_;
    // One handle for all uids: a status for one uid notes the fractions last reported for
    // whichever uid came before it.
    Scoped<InstallProgressInfo> lastProgress_;
};

// A context that writes its calls into a journal as "ctx <call> <uid>" and
// keeps the last form it was handed.
class RecordingContext : public InstallContext {
  public:
    // The journal is not owned and may be null; the context then only counts its calls.
    RecordingContext(InstallJournal* journal, std::string uid, std::string patchUrl = "http://patch/game",
                     std::string product = "prod", std::string tag = "tag1")
        : journal_(journal),
          uid_(std::move(uid)),
          patchUrl_(std::move(patchUrl)),
          product_(std::move(product)),
          tag_(std::move(tag)) {}

    const std::string& GetUid() override { return uid_; }
    const std::string& GetPatchUrl() override { return patchUrl_; }
    const std::string& GetProduct() override { return product_; }
    const std::string& GetDatasetTag() override { return tag_; }
    const std::string& GetExtraOption() override { return extra_; }
    InstallType GetInstallType() override { return kInstallTorrent; }

    void OnRegistered() override {
        // Raised before the line is written, so a test that waited for "ctx OnRegistered <uid>"
        // reads a count that includes this call.
        ++registrations_;
        Add("OnRegistered");
    }
    void OnInstallFormRequest(const Scoped<InstallForm>& form) override {
        {
            std::lock_guard<std::mutex> hold(lock_);
            // Of the form only this error code is stored, and before the line is added, so it is
            // in place once the line shows. The form must not be null.
            gameDirError_ = form->gameDirSection.error;
        }
        Add("OnInstallFormRequest");
    }
    void OnInstructionsNeeded() override { Add("OnInstructionsNeeded"); }
    void OnInstallStarted() override { Add("OnInstallStarted"); }

    int GameDirError() const {
        std::lock_guard<std::mutex> hold(lock_);
        return gameDirError_;
    }
    int Calls() const { return calls_; }
    int Registrations() const { return registrations_; }

  private:
    void Add(const char* what) {
        // Counts the four On... calls; the getters pass by here without a count or a line.
        ++calls_;
        if (journal_)
            journal_->Add(std::string("ctx ") + what + " " + uid_);
    }

    InstallJournal* journal_;
    // Const because the getters hand out references without a lock; they stay valid as long as the
    // context lives.
    const std::string uid_, patchUrl_, product_, tag_, extra_;
    mutable std::mutex lock_;
    // Stays -1 until the first form request, and each later form overwrites it.
    int gameDirError_ = -1;
    std::atomic<int> calls_{0};
    std::atomic<int> registrations_{0};
};

}  // namespace Agent::test
