/*
 * Turns the Agent's JSON answers into the client's records and writes the user's answers and the
 * register instructions back as JSON. Plain reads fill a record, while merges read each member
 * into a scratch record first and report whether the target changed. An install form is read
 * section by section: each section goes through a lookup that separates a missing member from one
 * of the wrong type, and the first section that fails ends the read. The writers leave out most
 * values that are empty or false.
 */
#include "agent/AgentRecordsJson.h"

#include <type_traits>
#include <vector>

#include "agent/JsonGetters.h"
#include "json/Reader.h"
#include "json/Writer.h"

namespace Agent {

namespace {

// The merges' comparison: the field gets the value read when one was taken and
// it differs. A NaN never equals, so a NaN on either side is a change.
template <class Value>
bool MergeField(bool taken, Value& target, const Value& value) {
    // `taken` comes from a getter call in the same argument list that fills `value`. Because
    // `value` is bound by reference, the body sees what was read whichever argument is evaluated
    // first; passing it by value would break that.
    if (!taken)
        return false;
    // AssignIfChanged has overloads for texts, lists and maps only, so numbers and flags are
    // compared here. The branch must stay `if constexpr`, since the other one would not compile
    // for them.
    if constexpr (std::is_arithmetic_v<Value>) {
        if (target == value)
            return false;
        target = value;
        return true;
    } else {
        return AssignIfChanged(target, value);
    }
}

// "update_method" as the merge sees it; false when the member is no string.
bool GetUpdateMethod(const json::Object& object, int32_t& method) {
    std::string text;
    if (!JsonGetString(object, "update_method", text))
        return false;
    // A text other than these two still counts as read and yields kUpdateUnknown. The callers
    // treat that differently: the merge stores it, the plain read ignores it.
    if (text == "patch on demand")
        method = kUpdatePatchOnDemand;
    else if (text == "client update")
        method = kUpdateClientUpdate;
    else
        method = kUpdateUnknown;
    return true;
}

// The nested-record getters' common part: `read` runs on a copy of the member
// object; a missing member gives `missing()`.
template <class Record, class Read, class Missing>
bool GetNested(const json::Object& object, const std::string& name, Record& record, Read read,
               Missing missing) {
    const json::UnknownElement* element = object.Find(name);
    if (element == nullptr)
        return missing(record);
    // A member that is present but is no object fails even where a missing one would be accepted,
    // and the record is left as it was.
    const json::Object* member = element->As<json::Object>();
    if (member == nullptr)
        return false;
    // A whole form is copied here once, and each of its sections again when its own getter comes
    // through.
    const json::Object copy = *member;
    return read(copy, record);
}

// The `missing` choice for form sections: the Agent may leave a section out, which counts as
// success with default values, so nothing from an earlier form stays behind.
template <class Section>
bool ResetSection(Section& section) {
    section.Reset();
    return true;
}

// The `missing` choice for records that have to be there: the lookup fails and the record is not
// touched.
template <class Record>
bool Missing(Record& /*record*/) {
    return false;
}

}  // namespace

// Every member is optional and the result is always true, so the return value says nothing about
// what was found. `present` and `received` are not read from the JSON; they are set through
// GameData.
bool ReadServerData(const json::Object& object, ServerData& data) {
    JsonGetString(object, "install_dir", data.installDir);
    JsonGetString(object, "local_version", data.localVersion);
    GetJsonInt(object, "current_version", data.currentVersion);
    JsonGetString(object, "selected_locale", data.selectedLocale);
    GetJsonBool(object, "supports_multibox", data.supportsMultibox);
    JsonGetStringArray(object, "display_locales", data.displayLocales);
    JsonGetStringArray(object, "installed_locales", data.installedLocales);
    GetJsonBool(object, "playable", data.playable);
    GetJsonBool(object, "needs_rebase", data.needsRebase);
    JsonGetInt64(object, "last_played", data.lastPlayed);
    GetJsonBool(object, "background_download_available", data.backgroundDownloadAvailable);
    GetJsonBool(object, "background_download_complete", data.backgroundDownloadComplete);
    GetJsonDouble(object, "update_progress", data.updateProgress);
    GetJsonBool(object, "download_complete", data.downloadComplete);
    GetJsonBool(object, "patch_application_complete", data.patchApplicationComplete);
    int32_t method = kUpdateUnknown;
    // Only the two known texts replace the field in a plain read.
    if (GetUpdateMethod(object, method) && method != kUpdateUnknown)
        data.updateMethod = method;
    return true;
}

// Reads into a scratch record and copies over only what was taken and differs, so members absent
// from the answer keep their value in `target`. With a stored `current_version` of 5, an answer of
// 5 or none at all leaves it alone, and 6 stores 6 and returns true.
bool MergeServerData(const json::Object& object, ServerData& target) {
    ServerDataValues read;
    bool changed = false;
    // The `|=` makes every merge run. Writing `changed = changed || ...` would skip all the fields
    // after the first difference.
    changed |=
        MergeField(JsonGetString(object, "install_dir", read.installDir), target.installDir, read.installDir);
    changed |= MergeField(JsonGetString(object, "local_version", read.localVersion), target.localVersion,
                          read.localVersion);
    changed |= MergeField(GetJsonInt(object, "current_version", read.currentVersion), target.currentVersion,
                          read.currentVersion);
    changed |= MergeField(JsonGetString(object, "selected_locale", read.selectedLocale),
                          target.selectedLocale, read.selectedLocale);
    changed |= MergeField(GetJsonBool(object, "supports_multibox", read.supportsMultibox),
                          target.supportsMultibox, read.supportsMultibox);
    changed |= MergeField(JsonGetStringArray(object, "display_locales", read.displayLocales),
                          target.displayLocales, read.displayLocales);
    changed |= MergeField(JsonGetStringArray(object, "installed_locales", read.installedLocales),
                          target.installedLocales, read.installedLocales);
    changed |= MergeField(GetJsonBool(object, "playable", read.playable), target.playable, read.playable);
    changed |= MergeField(GetJsonBool(object, "needs_rebase", read.needsRebase), target.needsRebase,
                          read.needsRebase);
    changed |=
        MergeField(JsonGetInt64(object, "last_played", read.lastPlayed), target.lastPlayed, read.lastPlayed);
    changed |=
        MergeField(GetJsonBool(object, "background_download_available", read.backgroundDownloadAvailable),
                   target.backgroundDownloadAvailable, read.backgroundDownloadAvailable);
    changed |=
        MergeField(GetJsonBool(object, "background_download_complete", read.backgroundDownloadComplete),
                   target.backgroundDownloadComplete, read.backgroundDownloadComplete);
    // Once a NaN is stored or read here, each answer carrying this member reports a change, even
    // if it repeats the last one.
    changed |= MergeField(GetJsonDouble(object, "update_progress", read.updateProgress),
                          target.updateProgress, read.updateProgress);
    changed |= MergeField(GetJsonBool(object, "download_complete", read.downloadComplete),
                          target.downloadComplete, read.downloadComplete);
    changed |= MergeField(GetJsonBool(object, "patch_application_complete", read.patchApplicationComplete),
                          target.patchApplicationComplete, read.patchApplicationComplete);
    // An unfamiliar text replaces a known method with kUpdateUnknown here, whereas ReadServerData
    // would keep the known one.
    changed |= MergeField(GetUpdateMethod(object, read.updateMethod), target.updateMethod, read.updateMethod);
    return changed;
}

// Saves the old error before anything is merged, so a caller can see the transition. With 7 stored
// and 0 in the answer, `previousError` becomes 7 and `error` 0; a further merge with 0 makes both
// 0. That last step alone does not count as a change, so `previousError` can move while the result
// is false.
bool MergeInstallProgress(const json::Object& object, InstallProgressInfo& target) {
    target.previousError = target.error;
    // This counted record lives on the stack and must never be given to a Scoped holder, which
    // would delete it on letting go.
    InstallProgressInfo read;
    bool changed = false;
    changed |= MergeField(GetJsonInt(object, "state", read.state), target.state, read.state);
    changed |= MergeField(GetJsonInt(object, "error", read.error), target.error, read.error);
    // A details object with anything but strings is not taken at all.
    changed |= MergeField(JsonGetStringMap(object, "error_details", read.errorDetails), target.errorDetails,
                          read.errorDetails);
    changed |= MergeField(GetJsonDouble(object, "progress", read.progress), target.progress, read.progress);
    changed |= MergeField(GetJsonDouble(object, "playable_progress", read.playableProgress),
                          target.playableProgress, read.playableProgress);
    changed |= MergeField(GetJsonInt(object, "time_playable", read.timePlayable), target.timePlayable,
                          read.timePlayable);
    changed |= MergeField(GetJsonInt(object, "time_complete", read.timeComplete), target.timeComplete,
                          read.timeComplete);
    changed |= MergeField(GetJsonInt(object, "download_rate", read.downloadRate), target.downloadRate,
                          read.downloadRate);
    changed |= MergeField(JsonGetInt64(object, "download_remaining", read.downloadRemaining),
                          target.downloadRemaining, read.downloadRemaining);
    changed |= MergeField(JsonGetString(object, "error_message", read.errorMessage), target.errorMessage,
                          read.errorMessage);
    changed |= MergeField(JsonGetDoubleArray(object, "thresholds", read.thresholds), target.thresholds,
                          read.thresholds);
    changed |= MergeField(GetJsonBool(object, "paused", read.paused), target.paused, read.paused);
    changed |= MergeField(GetJsonBool(object, "update_applied", read.updateApplied), target.updateApplied,
                          read.updateApplied);
    changed |= MergeField(GetJsonBool(object, "critical_update", read.criticalUpdate), target.criticalUpdate,
                          read.criticalUpdate);
    changed |= MergeField(JsonGetInt64(object, "size", read.size), target.size, read.size);
    changed |= MergeField(JsonGetInt64Array(object, "download_total", read.downloadTotal),
                          target.downloadTotal, read.downloadTotal);
    changed |= MergeField(JsonGetInt64Array(object, "download_current", read.downloadCurrent),
                          target.downloadCurrent, read.downloadCurrent);
    changed |= MergeField(JsonGetInt64Array(object, "update_total", read.updateTotal), target.updateTotal,
                          read.updateTotal);
    changed |= MergeField(JsonGetInt64Array(object, "update_current", read.updateCurrent),
                          target.updateCurrent, read.updateCurrent);
    return changed;
}

// Stops at the first section that fails; sections already read keep their new values and
// `finalized` its old one, so a form is only meaningful after true. Missing sections do not fail:
// an object holding just "finalized": true gives five default sections and returns true. A section
// present without its required member, such as a "game_dir" without "required_space", fails the
// whole form.
bool ReadInstallForm(const json::Object& object, InstallForm& form) {
    if (!JsonGetEulaSection(object, "eula", form.eulaSection))
        return false;
    // "tome_path" names both the section and a key inside it.
    if (!JsonGetTomeSection(object, "tome_path", form.tomeSection))
        return false;
    if (!JsonGetGameDirSection(object, "game_dir", form.gameDirSection))
        return false;
    if (!JsonGetLanguageSection(object, "language", form.languageSection))
        return false;
    if (!JsonGetAuthenticationSection(object, "authentication_key", form.authenticationSection))
        return false;
    // Cleared first because the member is optional; a reused form would otherwise stay finalized
    // from its previous read.
    form.finalized = false;
    GetJsonBool(object, "finalized", form.finalized);
    return true;
}

// Starting from the defaults keeps an earlier form's values out of members that this answer omits.
// The other section readers do the same.
bool ReadEulaSection(const json::Object& object, EulaSection& section) {
    section.Reset();
    JsonGetString(object, "url", section.url);
    GetJsonBool(object, "eula", section.eula);
    GetJsonInt(object, "error", section.error);
    return true;
}

bool ReadTomeSection(const json::Object& object, TomeSection& section) {
    section.Reset();
    GetJsonInt(object, "error", section.error);
    JsonGetString(object, "tome_path", section.tomePath);
    JsonGetString(object, "tome_dir", section.tomeDir);
    JsonGetString(object, "tome_torrent", section.tomeTorrent);
    return true;
}

bool ReadAuthenticationSection(const json::Object& object, AuthenticationSection& section) {
    section.Reset();
    JsonGetStringArray(object, "url", section.urls);
    JsonGetString(object, "authentication_key", section.authenticationKey);
    GetJsonInt(object, "error", section.error);
    return true;
}

bool ReadGameDirSection(const json::Object& object, GameDirSection& section) {
    section.Reset();
    // The one member this section cannot do without. On failure the section has already been
    // reset, so its earlier values are gone.
    if (!JsonGetInt64(object, "required_space", section.requiredSpace))
        return false;
    JsonGetString(object, "default", section.defaultDir);
    JsonGetString(object, "dirname", section.dirName);
    JsonGetString(object, "game_dir", section.gameDir);
    GetJsonBool(object, "replace_install", section.replaceInstall);
    GetJsonInt(object, "warning", section.warning);
    GetJsonInt(object, "error", section.error);
    return true;
}

bool ReadLanguageSection(const json::Object& object, LanguageSection& section) {
    section.Reset();
    // A language section must list the languages on offer; the defaults and the current choice may
    // be absent.
    if (!JsonGetStringArray(object, "list", section.list))
        return false;
    JsonGetStringArray(object, "default", section.defaults);
    JsonGetStringArray(object, "language", section.languages);
    GetJsonInt(object, "error", section.error);
    return true;
}

// Only the process id is required. `run64bit` and `binaryType` stay as they are, since they belong
// to launch requests.
bool ReadGameSession(const json::Object& object, GameSession& session) {
    if (!GetJsonInt(object, "pid", session.pid))
        return false;
    JsonGetString(object, "launch_path", session.launchPath);
    // The Agent reports the arguments as one text, which is stored unsplit as a single element:
    // "-a -b" becomes one entry, not two. The element is appended, so the session passed in should
    // be a fresh one.
    std::string arguments;
    JsonGetString(object, "launch_arguments", arguments);
    session.launchArguments.push_back(arguments);
    return true;
}

// Succeeds whatever the object holds; all three texts are optional.
bool ReadSystemInfo(const json::Object& object, SystemInfo& info) {
    JsonGetString(object, "os", info.os);
    JsonGetString(object, "memory", info.memory);
    JsonGetString(object, "cpu", info.cpu);
    return true;
}

// A missing form is a failure here, unlike a missing section inside a form, so the caller can tell
// an answer without a form from one whose form holds only defaults.
bool JsonGetInstallForm(const json::Object& object, const std::string& name, InstallForm& form) {
    return GetNested(object, name, form, ReadInstallForm, Missing<InstallForm>);
}

bool JsonGetGameSession(const json::Object& object, const std::string& name, GameSession& session) {
    return GetNested(object, name, session, ReadGameSession, Missing<GameSession>);
}

// True when the member is missing, with the section reset; false when it is there but is not an
// object. The four section getters below follow the same rule.
bool JsonGetEulaSection(const json::Object& object, const std::string& name, EulaSection& section) {
    return GetNested(object, name, section, ReadEulaSection, ResetSection<EulaSection>);
}

bool JsonGetTomeSection(const json::Object& object, const std::string& name, TomeSection& section) {
    return GetNested(object, name, section, ReadTomeSection, ResetSection<TomeSection>);
}

bool JsonGetAuthenticationSection(const json::Object& object, const std::string& name,
                                  AuthenticationSection& section) {
    return GetNested(object, name, section, ReadAuthenticationSection, ResetSection<AuthenticationSection>);
}

bool JsonGetGameDirSection(const json::Object& object, const std::string& name, GameDirSection& section) {
    return GetNested(object, name, section, ReadGameDirSection, ResetSection<GameDirSection>);
}

bool JsonGetLanguageSection(const json::Object& object, const std::string& name, LanguageSection& section) {
    return GetNested(object, name, section, ReadLanguageSection, ResetSection<LanguageSection>);
}

// Sends only what the user has answered: empty texts are left out, and the two flags are written
// only when true, so an absent "eula" means not accepted yet rather than refused.
void WriteInstallAnswers(std::string& out, const LocalRequestInfo& info) {
    out.clear();
    json::Object body;
    if (!info.gameDir.empty())
        body.Append("game_dir", json::String(info.gameDir));
    if (info.eulaAccepted)
        body.Append("eula", json::Boolean(true));
    // The primary language goes first and is skipped when it turns up again among the others:
    // primary "enUS" with "deDE" and "enUS" gives ["enUS", "deDE"]. Repeats among the further
    // languages are kept. Without a primary language the whole member is left out, even if further
    // languages are set.
    if (!info.primaryLanguage.empty()) {
        json::Array languages;
        languages.Append(json::String(info.primaryLanguage));
        for (const std::string& language : info.languages)
            if (language != info.primaryLanguage)
                languages.Append(json::String(language));
        body.Append("language", std::move(languages));
    }
    if (!info.selectedLocaleAudio.empty())
        body.Append("selected_locale_audio", json::String(info.selectedLocaleAudio));
    if (!info.selectedLocale.empty())
        body.Append("selected_locale", json::String(info.selectedLocale));
    if (!info.shortcut.empty())
        body.Append("shortcut", json::String(info.shortcut));
    if (!info.authenticationKey.empty())
        body.Append("authentication_key", json::String(info.authenticationKey));
    if (info.finalized)
        body.Append("finalized", json::Boolean(true));
    // The install type picks the key that carries the location, so at most one of the two is sent.
    // Unlike the texts above, the location is written even when empty.
    if (info.installType == kInstallTorrent)
        body.Append("tome_torrent", json::String(info.tomeLocation));
    else if (info.installType == kInstallDisk)
        body.Append("tome_path", json::String(info.tomeLocation));
    json::Writer::Write(body, out);
}

// Builds the register request from a URL or from a ready JSON text. The URL wins: when it is not
// empty, `instructionsText` is not looked at.
void WriteRegisterInstructions(std::string& out, const std::string& uid, const std::string& instructionsUrl,
                               const std::string& instructionsText, bool includeUid) {
    out.clear();
    json::Object body;
    if (!instructionsUrl.empty())
        body.Append("instructions_url", json::String(instructionsUrl));
    else
        json::Reader::Read(body, instructionsText);
    // With `includeUid` false, a "uid" already in the instructions text goes out as it is.
    if (includeUid) {
        // Replacing the value in place avoids a second "uid" member: instructions with "uid": "a"
        // and a `uid` of "b" go out with "b" alone.
        if (json::UnknownElement* existing = body.Find("uid"))
            *existing = json::String(uid);
        else
            body.Append("uid", json::String(uid));
    }
    json::Writer::Write(body, out);
}

}  // namespace Agent
