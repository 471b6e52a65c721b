// The Agent client's records of what the Agent reports: each game's state and
// data, the user's answers to an install form, the forms, install progress and
// game sessions; and the comparisons that tell the client what changed.
//
// Every record is counted (Corvanth::Lock::RefCounted), starts at count 0, is
// held through Agent::Scoped and deletes itself when its last holder lets go.
// The records are made and changed on the "Policy Handler Thread"; other
// threads get them through listener calls and only read them.
//
// A game's state is the exception, because the bootstrap reads it from its own
// thread while the policy thread replaces it or changes it in place: GameData
// keeps its two holders and the records they hold under a lock of its own.
// Every change goes through GameData, and a reader on any other thread takes a
// snapshot (GameData::ServerDataSnapshot), never the bare record.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "agent/AgentTypes.h"
#include "agent/HashedKey.h"
#include "agent/Scoped.h"
#include "core/thread/Lock.h"
#include "core/thread/RefCounted.h"

namespace Agent {

// ---- One game's state ---------------------------------------------------------

// How the Agent brings a game up to date (`updateMethod`).
enum UpdateMethod : int {
    kUpdatePatchOnDemand = 0,
    kUpdateClientUpdate = 1,
    kUpdateUnknown = 2,
};

// The values of a game's state, as the Agent reports it. A plain value: the
// snapshots other threads read are of this type.
struct ServerDataValues {
    bool present = false;  // the Agent answered the game's status request: it is installed
    bool playable = false;
    bool downloadComplete = false;
    bool patchApplicationComplete = false;
    bool backgroundDownloadComplete = false;
    bool backgroundDownloadAvailable = false;
    bool needsRebase = false;
    int32_t updateMethod = kUpdateUnknown;
    double updateProgress = 0;
    std::string installDir;
    std::string localVersion = "0.0.0.0";
    int32_t currentVersion = 0;
    bool supportsMultibox = false;
    std::string selectedLocale;
    std::vector<std::string> displayLocales;
    std::vector<std::string> installedLocales;
    int64_t lastPlayed = 0;
    bool received = false;  // set whenever the record was updated from an Agent answer
};

class ServerData : public Corvanth::Lock::RefCounted, public ServerDataValues {};

// Every field but `received` equal; a NaN progress is never equal, and the
// locale lists match in length and order.
bool ServerDataEquals(const ServerDataValues& a, const ServerDataValues& b);

// ---- The user's answers to an install form -------------------------------------

class LocalRequestInfo : public Corvanth::Lock::RefCounted {
  public:
    std::string gameDir;
    int32_t expansionLevel = 0;
    std::string primaryLanguage;
    std::string selectedLocaleAudio;
    std::string selectedLocale;
    std::string shortcut;                // "all" or "none"
    std::vector<std::string> languages;  // further languages
    std::string authenticationKey;
    bool eulaAccepted = false;
    bool finalized = false;
    InstallType installType = kInstallTorrent;
    std::string tomeLocation;  // where the install data of that type comes from
};

// ---- One game's data ------------------------------------------------------------

class GameData : public Corvanth::Lock::RefCounted {
  public:
    // The key "game data <uid>" of the game's status poll, and a fresh state
    // and answer record.
    explicit GameData(const std::string& uid);

    const HashedKey policyKey;

    // Changes: the policy thread's. Each holds the lock for its whole run.

    // Stores `next` (which must hold a record) when its values differ from the
    // stored ones, releasing the old record; either way the stored record is
    // marked received. Returns whether they differed.
    bool UpdateServerData(const Scoped<ServerData>& next);
    // Set the stored record's flag in place; true only when it changed.
    bool SetPresent(bool present);
    bool SetPlayable(bool playable);
    // Replaces the stored record whatever it holds.
    void SetServerData(const Scoped<ServerData>& record);
    // Runs `change(ServerData&)` on the stored record under the lock: the way
    // merges and flag changes reach it. Returns what `change` returns.
    template <class Change>
    decltype(auto) ChangeServerData(Change&& change) {
        Corvanth::Lock::ScopedLock lock(mutex_);
        return change(*serverData_);
    }
    void SetLocalRequestInfo(const Scoped<LocalRequestInfo>& record);
    template <class Change>
    decltype(auto) ChangeLocalRequestInfo(Change&& change) {
        Corvanth::Lock::ScopedLock lock(mutex_);
        return change(*localRequestInfo_);
    }

    // Reads. The snapshot is a copy taken under the lock: any thread.
    ServerDataValues ServerDataSnapshot() const;
    // The holders themselves. The records' fields change in place on the
    // policy thread, so only that thread reads through them.
    Scoped<ServerData> GetServerData() const;
    Scoped<LocalRequestInfo> GetLocalRequestInfo() const;

  private:
    mutable Corvanth::Lock::RMutex mutex_;
    Scoped<ServerData> serverData_;
    Scoped<LocalRequestInfo> localRequestInfo_;
};

// ---- Install forms ----------------------------------------------------------------

// The sections of the form the Agent sends. A section reset is its defaults:
// numbers 0, flags false, texts and lists empty.
struct GameDirSection {
    int32_t error = 0;
    int32_t warning = 0;
    std::string defaultDir;
    std::string dirName;
    int64_t requiredSpace = 0;
    bool replaceInstall = false;
    std::string gameDir;

    void Reset() { *this = GameDirSection(); }
};

struct AuthenticationSection {
    std::vector<std::string> urls;
    std::string authenticationKey;
    int32_t error = 0;

    void Reset() { *this = AuthenticationSection(); }
};

struct TomeSection {
    std::string tomePath;
    std::string tomeDir;
    std::string tomeTorrent;
    int32_t error = 0;

    void Reset() { *this = TomeSection(); }
};

struct LanguageSection {
    std::vector<std::string> defaults;
    std::vector<std::string> list;
    std::vector<std::string> languages;
    int32_t error = 0;

    void Reset() { *this = LanguageSection(); }
};

struct EulaSection {
    std::string url;
    bool eula = false;
    int32_t error = 0;

    void Reset() { *this = EulaSection(); }
};

class InstallForm : public Corvanth::Lock::RefCounted {
  public:
    GameDirSection gameDirSection;
    AuthenticationSection authenticationSection;
    TomeSection tomeSection;
    LanguageSection languageSection;
    EulaSection eulaSection;
    bool finalized = false;
};

// ---- Progress and sessions ------------------------------------------------------

class InstallProgressInfo : public Corvanth::Lock::RefCounted {
  public:
    int32_t state = 0;
    int32_t error = 0;
    std::map<std::string, std::string> errorDetails;
    double progress = 0;
    double playableProgress = 0;
    int32_t timePlayable = 0;
    int32_t timeComplete = 0;
    int32_t downloadRate = 0;
    int64_t downloadRemaining = 0;
    std::string errorMessage;
    std::vector<double> thresholds;
    bool paused = false;
    bool updateApplied = false;
    bool criticalUpdate = false;
    int64_t size = 0;
    std::vector<int64_t> downloadTotal;
    std::vector<int64_t> downloadCurrent;
    std::vector<int64_t> updateTotal;
    std::vector<int64_t> updateCurrent;
    int32_t previousError = 0;  // `error` from before the last merge
};

// A game launched through the Agent, or a request to launch one.
class GameSession : public Corvanth::Lock::RefCounted {
  public:
    int32_t pid = 0;
    bool run64bit = false;  // launch requests only
    std::string launchPath;
    std::string binaryType;  // launch requests only
    std::vector<std::string> launchArguments;
};

// ---- Helpers ------------------------------------------------------------------------

// "torrent" or "disk"; "" for a value that is neither.
const char* InstallTypeName(int type);

// Gives `target` the new value unless the two are equal (same length and equal
// elements in order; a NaN never equals). Returns whether it changed.
bool AssignIfChanged(std::string& target, const std::string& value);
bool AssignIfChanged(std::vector<std::string>& target, const std::vector<std::string>& value);
bool AssignIfChanged(std::map<std::string, std::string>& target,
                     const std::map<std::string, std::string>& value);
bool AssignIfChanged(std::vector<double>& target, const std::vector<double>& value);
bool AssignIfChanged(std::vector<int64_t>& target, const std::vector<int64_t>& value);

}  // namespace Agent
