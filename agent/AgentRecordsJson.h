// The JSON form of the Agent client's records: how the Agent's reply objects
// are read into them, member by member, and how the install answers and the
// registration instructions are written as request bodies.
//
// Reading goes through the typed getters (agent/JsonGetters.h): a member is
// taken only when it has exactly the expected kind, and otherwise the field
// keeps its value; nothing here throws for a missing or mistyped member. The
// merges compare what they read with the target and report whether anything
// changed; a game's stored record is merged only through
// GameData::ChangeServerData, under its lock.
//
// Plain functions on the caller's records, called on the "Policy Handler
// Thread" for the records the client keeps.
#pragma once

#include <string>

#include "agent/AgentRecords.h"
#include "json/Elements.h"

namespace Agent {

// What the Agent reports of the machine.
struct SystemInfo {
    std::string os;
    std::string memory;
    std::string cpu;
};

// ---- Readers ---------------------------------------------------------------------

// Every member straight into the record; an "update_method" other than the
// two known texts leaves the field as it was. Always true.
bool ReadServerData(const json::Object& object, ServerData& data);
// Only the members that were taken and differ are assigned; an unknown
// "update_method" text counts as kUpdateUnknown. True when a field changed.
bool MergeServerData(const json::Object& object, ServerData& target);
// `previousError` becomes `error` first; "error_details" is taken only when
// every member of it is a string. True when a field changed.
bool MergeInstallProgress(const json::Object& object, InstallProgressInfo& target);

// The sections in order, then "finalized". A failing section ends the read
// with false, the sections before it filled.
bool ReadInstallForm(const json::Object& object, InstallForm& form);
// Each section reader resets its section first. The game folder needs a
// numeric "required_space" and the language section a "list" that is an array
// with strings (or empty); the others always succeed.
bool ReadEulaSection(const json::Object& object, EulaSection& section);
bool ReadTomeSection(const json::Object& object, TomeSection& section);
bool ReadAuthenticationSection(const json::Object& object, AuthenticationSection& section);
bool ReadGameDirSection(const json::Object& object, GameDirSection& section);
bool ReadLanguageSection(const json::Object& object, LanguageSection& section);
// Needs a numeric "pid". "launch_arguments" (or "" without it) is appended to
// the session's arguments as one entry, so each read adds one.
bool ReadGameSession(const json::Object& object, GameSession& session);
bool ReadSystemInfo(const json::Object& object, SystemInfo& info);

// ---- Nested records --------------------------------------------------------------
// The member `name` read with the record's reader. Present but not an object:
// false, the record untouched. Missing: false for the form and the session; a
// section is reset instead, with true.

bool JsonGetInstallForm(const json::Object& object, const std::string& name, InstallForm& form);
bool JsonGetGameSession(const json::Object& object, const std::string& name, GameSession& session);
bool JsonGetEulaSection(const json::Object& object, const std::string& name, EulaSection& section);
bool JsonGetTomeSection(const json::Object& object, const std::string& name, TomeSection& section);
bool JsonGetAuthenticationSection(const json::Object& object, const std::string& name,
                                  AuthenticationSection& section);
bool JsonGetGameDirSection(const json::Object& object, const std::string& name, GameDirSection& section);
bool JsonGetLanguageSection(const json::Object& object, const std::string& name, LanguageSection& section);

// ---- Request bodies --------------------------------------------------------------

// The body of an install or update request: `out` is replaced by an object
// whose members each appear only when the record asks for them.
void WriteInstallAnswers(std::string& out, const LocalRequestInfo& info);
// The body of a registration: {"instructions_url": url} when the URL is not
// empty, else the inline instructions parsed as a JSON object (malformed text
// throws json::Exception); with `includeUid` its "uid" is set in place, or
// appended last. `out` is cleared first.
void WriteRegisterInstructions(std::string& out, const std::string& uid, const std::string& instructionsUrl,
                               const std::string& instructionsText, bool includeUid);

}  // namespace Agent
