/*
 * Keeps one game's state and install answers behind a lock, and supplies the equality tests that
 * tell the client whether anything changed. A new state record is compared with the stored one and
 * takes its place only when some value differs, while the flag setters edit the stored record
 * directly. Both holders are filled at construction and then dereferenced without a null check, so
 * whatever replaces them must hold a record too.
 */
#include "agent/AgentRecords.h"

#include <iterator>

namespace Agent {

bool ServerDataEquals(const ServerDataValues& a, const ServerDataValues& b) {
    // A NaN progress compares unequal here, so such a record is always replaced.
    return a.present == b.present && a.playable == b.playable && a.downloadComplete == b.downloadComplete &&
           a.patchApplicationComplete == b.patchApplicationComplete &&
           a.backgroundDownloadComplete == b.backgroundDownloadComplete &&
           a.backgroundDownloadAvailable == b.backgroundDownloadAvailable && a.needsRebase == b.needsRebase &&
           a.updateMethod == b.updateMethod && a.updateProgress == b.updateProgress &&
           a.supportsMultibox == b.supportsMultibox && a.lastPlayed == b.lastPlayed &&
           a.selectedLocale == b.selectedLocale && a.localVersion == b.localVersion &&
           a.currentVersion == b.currentVersion && a.installDir == b.installDir &&
           a.displayLocales == b.displayLocales && a.installedLocales == b.installedLocales;
}

GameData::GameData(const std::string& uid)
    : policyKey("game data " + uid), serverData_(new ServerData), localRequestInfo_(new LocalRequestInfo) {}

// Adopts the caller's record itself, not a copy, so later in-place changes show through `next` as
// well. The equality test ignores `received`: a first answer that matches the defaults returns
// false, yet still marks the stored record.
bool GameData::UpdateServerData(const Scoped<ServerData>& next) {
    Corvanth::Lock::ScopedLock lock(mutex_);
    const bool changed = !ServerDataEquals(*serverData_, *next);
    if (changed)
        serverData_ = next;
    // Comes after the swap so that the mark lands on whichever record is now stored.
    serverData_->received = true;
    return changed;
}

bool GameData::SetPresent(bool present) {
    Corvanth::Lock::ScopedLock lock(mutex_);
    if (serverData_->present == present)
        return false;
    serverData_->present = present;
    return true;
}

bool GameData::SetPlayable(bool playable) {
    Corvanth::Lock::ScopedLock lock(mutex_);
    if (serverData_->playable == playable)
        return false;
    serverData_->playable = playable;
    return true;
}

// Leaves `received` as the new record has it, unlike UpdateServerData.
void GameData::SetServerData(const Scoped<ServerData>& record) {
    Corvanth::Lock::ScopedLock lock(mutex_);
    serverData_ = record;
}

void GameData::SetLocalRequestInfo(const Scoped<LocalRequestInfo>& record) {
    Corvanth::Lock::ScopedLock lock(mutex_);
    localRequestInfo_ = record;
}

// The copy is made before the lock is released, so its fields all belong to one moment.
ServerDataValues GameData::ServerDataSnapshot() const {
    Corvanth::Lock::ScopedLock lock(mutex_);
    return *serverData_;
}

Scoped<ServerData> GameData::GetServerData() const {
    Corvanth::Lock::ScopedLock lock(mutex_);
    return serverData_;
}

Scoped<LocalRequestInfo> GameData::GetLocalRequestInfo() const {
    Corvanth::Lock::ScopedLock lock(mutex_);
    return localRequestInfo_;
}

const char* InstallTypeName(int type) {
    // The value is the index: 0 gives "torrent", 1 gives "disk", and -1 or 2 gives the empty text.
    static const char* const kNames[] = {"torrent", "disk"};
    if (type < 0 || type >= static_cast<int>(std::size(kNames)))
        return "";
    return kNames[type];
}

namespace {

template <class Value>
bool AssignWhenDifferent(Value& target, const Value& value) {
    // operator== compares lengths, then elements in order; for doubles a NaN is
    // unequal to everything, itself included.
    if (target == value)
        return false;
    target = value;
    return true;
}

}  // namespace

// The template is private to this file, so a field of another type needs an overload of its own
// here and in the header.
bool AssignIfChanged(std::string& target, const std::string& value) {
    return AssignWhenDifferent(target, value);
}

bool AssignIfChanged(std::vector<std::string>& target, const std::vector<std::string>& value) {
    return AssignWhenDifferent(target, value);
}

bool AssignIfChanged(std::map<std::string, std::string>& target,
                     const std::map<std::string, std::string>& value) {
    return AssignWhenDifferent(target, value);
}

bool AssignIfChanged(std::vector<double>& target, const std::vector<double>& value) {
    return AssignWhenDifferent(target, value);
}

bool AssignIfChanged(std::vector<int64_t>& target, const std::vector<int64_t>& value) {
    return AssignWhenDifferent(target, value);
}

}  // namespace Agent
