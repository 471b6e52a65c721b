// The records read from the Agent's reply objects, merged into what the client
// holds, and the request bodies written from the user's answers and the
// registration instructions.
#include "agent/AgentRecordsJson.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "json/Exception.h"
#include "json/Reader.h"

namespace Agent {
namespace {

json::Object Parse(const std::string& text) {
    json::Object object;
    json::Reader::Read(object, text);
    return object;
}

using Strings = std::vector<std::string>;

// Each case reads one reply object and checks what the reader left behind.
struct ReadCase {
    const char* what;
    const char* reply;
    // Each check builds its own record with starting values, so it can tell a field that was kept
    // from one that was reset or overwritten.
    std::function<void(const json::Object&)> check;
};

// The reply is parsed again for each case, so no case sees an object that another one has used.
// The trace puts the case's description into any failure message.
void RunReadCases(const std::vector<ReadCase>& cases) {
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.what);
        c.check(Parse(c.reply));
    }
}

// A merge reports whether the record changed, and keeps a list when the reply has no usable entry
// for it. A read empties such a list, and its result is no sign of a change.
TEST(AgentRecordsJson, ServerDataReadAndMergeDifferWhereTheyMust) {
    RunReadCases({
        {"an unknown update method is a change in a merge", R"({"update_method":"weekly"})",
         [](const json::Object& reply) {
             ServerData data;
             // Starting from a known method makes the outcomes differ: the merge replaces it with
             // kUpdateUnknown and counts that as a change, while the read in the next case keeps
             // it.
             data.updateMethod = kUpdatePatchOnDemand;
             EXPECT_TRUE(MergeServerData(reply, data));
             EXPECT_EQ(data.updateMethod, kUpdateUnknown);
         }},
        {"an unknown update method leaves a read alone", R"({"update_method":"weekly"})",
         [](const json::Object& reply) {
             ServerData data;
             data.updateMethod = kUpdatePatchOnDemand;
             // The read returns true although it took nothing from this reply.
             EXPECT_TRUE(ReadServerData(reply, data));
             EXPECT_EQ(data.updateMethod, kUpdatePatchOnDemand);
         }},
        {"the known update methods", R"({"update_method":"client update"})",
         [](const json::Object& reply) {
             ServerData read;
             ReadServerData(reply, read);
             EXPECT_EQ(read.updateMethod, kUpdateClientUpdate);
             ServerData merged;
             EXPECT_TRUE(MergeServerData(reply, merged));
             EXPECT_EQ(merged.updateMethod, kUpdateClientUpdate);
         }},
        {"locales of numbers are kept by a merge", R"({"display_locales":[1,2]})",
         [](const json::Object& reply) {
             ServerData data;
             data.displayLocales = {"enUS"};
             // Neither number is a text, so no locale is left to take. The merge then keeps enUS
             // and reports no change, instead of storing an empty list.
             EXPECT_FALSE(MergeServerData(reply, data));
             EXPECT_EQ(data.displayLocales, Strings{"enUS"});
         }},
        {"locales of numbers empty the list in a read", R"({"display_locales":[1,2]})",
         [](const json::Object& reply) {
             ServerData data;
             data.displayLocales = {"enUS"};
             ReadServerData(reply, data);
             EXPECT_TRUE(data.displayLocales.empty());
         }},
        {"an equal reply is no change, a NaN progress always is",
         R"({"local_version":"1.2","playable":true})",
         [](const json::Object& reply) {
             ServerData data;
             data.localVersion = "1.2";
             data.playable = true;
             EXPECT_FALSE(MergeServerData(reply, data));
             // NaN compares unequal to every number, itself included, so a stored NaN makes any
             // progress in the reply a change. Here 0 replaces it, and later comparisons work
             // normally again.
             data.updateProgress = std::numeric_limits<double>::quiet_NaN();
             EXPECT_TRUE(MergeServerData(Parse(R"({"update_progress":0})"), data));
             EXPECT_EQ(data.updateProgress, 0);
         }},
        {"a read takes every member of its kind",
         R"({"install_dir":"/g","current_version":7.9,"last_played":12345678901,"needs_rebase":true,
             "installed_locales":["deDE","x",3],"update_progress":0.5,"playable":"yes"})",
         [](const json::Object& reply) {
             ServerData data;
             ReadServerData(reply, data);
             EXPECT_EQ(data.installDir, "/g");
             // A fraction is cut off, not rounded: 7.9 becomes 7.
             EXPECT_EQ(data.currentVersion, 7);
             // The value is beyond the 32-bit range, so it would come out wrong if it passed
             // through an int on the way.
             EXPECT_EQ(data.lastPlayed, 12345678901);
             EXPECT_TRUE(data.needsRebase);
             // Entries are filtered one by one: the number 3 is skipped and the texts around it
             // are kept in order.
             EXPECT_EQ(data.installedLocales, (Strings{"deDE", "x"}));
             EXPECT_EQ(data.updateProgress, 0.5);
             EXPECT_FALSE(data.playable);  // a text is no Boolean
         }},
    });
}

TEST(AgentRecordsJson, MergeIntoAStoredGameGoesThroughItsLock) {
    Scoped<GameData> game(new GameData("g"));
    const json::Object reply = Parse(R"({"local_version":"2.0"})");
    // ChangeServerData hands back what the function returns. The first merge stores "2.0" and
    // gives true; the second finds the same text and gives false.
    EXPECT_TRUE(game->ChangeServerData([&](ServerData& data) { return MergeServerData(reply, data); }));
    EXPECT_FALSE(game->ChangeServerData([&](ServerData& data) { return MergeServerData(reply, data); }));
    EXPECT_EQ(game->ServerDataSnapshot().localVersion, "2.0");
}

TEST(AgentRecordsJson, ProgressMergeKeepsThePreviousErrorAndReportsOnlyChanges) {
    RunReadCases({
        {"a new error", R"({"error":2601,"progress":0.25})",
         [](const json::Object& reply) {
             InstallProgressInfo progress;
             // The starting error of 5 makes the shift visible. The first merge moves 5 to
             // previousError and stores 2601; the second moves 2601 across, which does not count
             // as a change.
             progress.error = 5;
             EXPECT_TRUE(MergeInstallProgress(reply, progress));
             EXPECT_EQ(progress.previousError, 5);
             EXPECT_EQ(progress.error, 2601);
             EXPECT_EQ(progress.progress, 0.25);
             // The same reply again changes nothing but the previous error.
             EXPECT_FALSE(MergeInstallProgress(reply, progress));
             EXPECT_EQ(progress.previousError, 2601);
         }},
        {"partial details are not taken", R"({"error_details":{"a":"1","b":2,"c":"3"}})",
         [](const json::Object& reply) {
             InstallProgressInfo progress;
             // The number under "b" rejects the whole map, including the valid "a" and "c". This
             // differs from the locale lists, where a bad entry is merely skipped, and the old
             // details stay.
             progress.errorDetails = {{"old", "x"}};
             EXPECT_FALSE(MergeInstallProgress(reply, progress));
             EXPECT_EQ(progress.errorDetails.size(), 1u);
         }},
        {"whole details and the lists are",
         R"({"error_details":{"a":"1"},"thresholds":[0.5,1],"download_total":[10,20.7],"paused":true})",
         [](const json::Object& reply) {
             InstallProgressInfo progress;
             EXPECT_TRUE(MergeInstallProgress(reply, progress));
             EXPECT_EQ(progress.errorDetails.at("a"), "1");
             // The whole number 1 is accepted among the fractions, since both are JSON numbers.
             EXPECT_EQ(progress.thresholds, (std::vector<double>{0.5, 1}));
             // Here too the fraction is cut off, so 20.7 is stored as 20.
             EXPECT_EQ(progress.downloadTotal, (std::vector<int64_t>{10, 20}));
             EXPECT_TRUE(progress.paused);
         }},
    });
}

// A form whose sections carry values, so that "untouched" can be seen.
void Fill(InstallForm& form) {
    // These three values belong to parts read after the game folder, so they show how far a failed
    // read got. finalized starts as true because a form without that member sets it to false.
    form.languageSection.list = {"old"};
    form.authenticationSection.authenticationKey = "old key";
    form.finalized = true;
}

// The eula and tome path come before the game folder, then the language, then the authentication
// key and finalized. A failure returns false at once: earlier sections keep what was read and
// later ones keep their old values, so a failed form can be half updated.
TEST(AgentRecordsJson, InstallFormStopsAtTheFirstFailingSection) {
    RunReadCases({
        {"no required space", R"({"form":{"eula":{"url":"u","eula":true},"tome_path":{"tome_path":"/t"},
                                   "game_dir":{"default":"/g"},"language":{"list":["enUS"]}}})",
         [](const json::Object& reply) {
             InstallForm form;
             Fill(form);
             EXPECT_FALSE(JsonGetInstallForm(reply, "form", form));
             EXPECT_EQ(form.eulaSection.url, "u");
             EXPECT_TRUE(form.eulaSection.eula);
             EXPECT_EQ(form.tomeSection.tomePath, "/t");
             // The reply does hold "/g" as the default folder, but required_space is checked first
             // and its absence ends the section.
             EXPECT_EQ(form.gameDirSection.defaultDir, "");  // reset, then nothing read
             EXPECT_EQ(form.languageSection.list, Strings{"old"});
             EXPECT_EQ(form.authenticationSection.authenticationKey, "old key");
             EXPECT_TRUE(form.finalized);
         }},
        {"no language section", R"({"form":{"game_dir":{"required_space":1e10,"dirname":"G"}}})",
         [](const json::Object& reply) {
             InstallForm form;
             Fill(form);
             // A section missing from the form is no failure: it is reset to its defaults and
             // reading goes on. The game folder is the only section present here, and it has its
             // required space.
             EXPECT_TRUE(JsonGetInstallForm(reply, "form", form));
             EXPECT_TRUE(form.languageSection.list.empty());
             // The number may be written with an exponent: 1e10 is stored as the integer
             // 10000000000, which needs 64 bits.
             EXPECT_EQ(form.gameDirSection.requiredSpace, 10000000000);
             EXPECT_EQ(form.gameDirSection.dirName, "G");
             EXPECT_EQ(form.authenticationSection.authenticationKey, "");
             EXPECT_FALSE(form.finalized);
         }},
        {"a language list without texts", R"({"form":{"language":{"list":[1]},"authentication_key":{}}})",
         [](const json::Object& reply) {
             InstallForm form;
             Fill(form);
             // A list with entries but no text among them fails the section. An empty list is
             // accepted, as the whole form below shows.
             EXPECT_FALSE(JsonGetInstallForm(reply, "form", form));
             EXPECT_EQ(form.authenticationSection.authenticationKey, "old key");
         }},
        {"a section that is no object", R"({"form":{"eula":"yes"}})",
         [](const json::Object& reply) {
             InstallForm form;
             Fill(form);
             // The eula is among the first sections read, so its failure leaves the language list
             // as Fill set it.
             EXPECT_FALSE(JsonGetInstallForm(reply, "form", form));
             EXPECT_EQ(form.languageSection.list, Strings{"old"});
         }},
        {"a whole form", R"({"form":{"authentication_key":{"url":["a","b"],"authentication_key":"k"},
                             "language":{"list":[],"default":["enUS"]},"finalized":true}})",
         [](const json::Object& reply) {
             InstallForm form;
             // The form has no eula, tome path or game folder and still succeeds, because those
             // sections are optional.
             EXPECT_TRUE(JsonGetInstallForm(reply, "form", form));
             EXPECT_EQ(form.authenticationSection.urls, (Strings{"a", "b"}));
             EXPECT_EQ(form.authenticationSection.authenticationKey, "k");
             EXPECT_EQ(form.languageSection.defaults, Strings{"enUS"});
             EXPECT_TRUE(form.finalized);
         }},
        {"a missing or mistyped form", R"({"form":[]})",
         [](const json::Object& reply) {
             InstallForm form;
             Fill(form);
             EXPECT_FALSE(JsonGetInstallForm(reply, "form", form));
             // A missing form fails just like a mistyped one, while a missing section inside a
             // form is accepted. In both calls the record stays as it was.
             EXPECT_FALSE(JsonGetInstallForm(reply, "none", form));
             EXPECT_EQ(form.languageSection.list, Strings{"old"});
         }},
        {"a missing section resets, a mistyped one does not", R"({"eula":3})",
         [](const json::Object& reply) {
             EulaSection section;
             section.url = "kept";
             EXPECT_FALSE(JsonGetEulaSection(reply, "eula", section));
             EXPECT_EQ(section.url, "kept");
             EXPECT_TRUE(JsonGetEulaSection(reply, "missing", section));
             EXPECT_EQ(section.url, "");
         }},
    });
}

TEST(AgentRecordsJson, GameSessionAppendsOneArgumentPerRead) {
    RunReadCases({
        {"without arguments", R"({"s":{"pid":42,"launch_path":"/p"}})",
         [](const json::Object& reply) {
             GameSession session;
             EXPECT_TRUE(JsonGetGameSession(reply, "s", session));
             // The second read appends to launchArguments and does not replace it, and a reply
             // without arguments adds an empty text. Reusing a session therefore grows the list by
             // one entry per successful read, while pid and launchPath are overwritten.
             EXPECT_TRUE(JsonGetGameSession(reply, "s", session));
             EXPECT_EQ(session.pid, 42);
             EXPECT_EQ(session.launchPath, "/p");
             EXPECT_EQ(session.launchArguments, (Strings{"", ""}));
         }},
        {"with arguments", R"({"s":{"pid":1,"launch_arguments":"-a -b"}})",
         [](const json::Object& reply) {
             GameSession session;
             EXPECT_TRUE(JsonGetGameSession(reply, "s", session));
             // The text is stored as one entry and is not split at the space.
             EXPECT_EQ(session.launchArguments, Strings{"-a -b"});
         }},
        {"without a pid nothing is read", R"({"s":{"pid":"1","launch_path":"/p"}})",
         [](const json::Object& reply) {
             GameSession session;
             // The text "1" is not converted to a number. The pid is checked before the rest, so
             // the valid launch_path is not taken and no argument is appended.
             EXPECT_FALSE(JsonGetGameSession(reply, "s", session));
             EXPECT_FALSE(JsonGetGameSession(reply, "missing", session));
             EXPECT_EQ(session.launchPath, "");
             EXPECT_TRUE(session.launchArguments.empty());
         }},
        {"system information", R"({"os":"x","cpu":"y","memory":8})",
         [](const json::Object& reply) {
             SystemInfo info;
             EXPECT_TRUE(ReadSystemInfo(reply, info));
             EXPECT_EQ(info.os, "x");
             EXPECT_EQ(info.cpu, "y");
             // The memory field holds text, so the number 8 is not taken; the read still succeeds
             // with the other members.
             EXPECT_EQ(info.memory, "");
         }},
    });
}

// The bodies must be JSON any parser takes, not only our own reader.
void ExpectParsedByNlohmann(const std::string& body) {
    EXPECT_TRUE(nlohmann::json::accept(body)) << body;
}

TEST(AgentRecordsJson, InstallAnswersWriteTheirMembersInOrder) {
    LocalRequestInfo full;
    full.gameDir = "/Games/G";
    full.eulaAccepted = true;
    full.primaryLanguage = "A";
    full.languages = {"A", "B"};
    full.selectedLocaleAudio = "deDE";
    full.selectedLocale = "enUS";
    full.shortcut = "all";
    full.authenticationKey = "KEY";
    full.finalized = true;
    // The install type decides which member carries the tome location: a disk install writes
    // tome_path, a download writes tome_torrent. It is written even when the location is empty, as
    // it is here.
    full.installType = kInstallDisk;
    full.tomeLocation = "";

    // A record with default values is a download, so its body holds tome_torrent alone; the other
    // unset members are left out.
    LocalRequestInfo empty;
    LocalRequestInfo other;
    // The cast makes a value that the writer has no member for, so neither tome_path nor
    // tome_torrent is written.
    other.installType = static_cast<InstallType>(5);
    other.languages = {"B"};  // no primary language, no list

    struct Case {
        const char* what;
        // A reference, not a copy, so the records above must outlive the table.
        const LocalRequestInfo& info;
        const char* body;
    };
    const std::vector<Case> cases = {
        {"a full record", full,
         R"({"game_dir":"/Games/G","eula":true,"language":["A","B"],"selected_locale_audio":"deDE",)"
         R"("selected_locale":"enUS","shortcut":"all","authentication_key":"KEY","finalized":true,"tome_path":""})"},
        {"an empty download", empty, R"({"tome_torrent":""})"},
        {"an unknown install type", other, "{}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The old text shows that the writer replaces the output: if it appended, the body would
        // begin with "stale".
        std::string out = "stale";
        WriteInstallAnswers(out, c.info);
        // The bodies are compared as text, so the order of the members and the absence of spaces
        // are checked as well.
        EXPECT_EQ(out, c.body);
        ExpectParsedByNlohmann(out);
    }
}

TEST(AgentRecordsJson, RegisterInstructionsFromAUrlOrInlineText) {
    struct Case {
        const char* what;
        // A URL that is not empty is used and the text is then ignored; an empty one selects the
        // inline text.
        const char* url;
        const char* text;
        // When set, the uid "g" goes into the body. An existing uid member keeps its place and
        // gets the new value, so the order of the text is preserved; without one, it is added at
        // the end.
        bool includeUid;
        const char* body;
    };
    const std::vector<Case> cases = {
        {"a URL wins over the text", "https://i/x", R"({"a":1})", false,
         R"({"instructions_url":"https://i/x"})"},
        {"a URL with the uid", "https://i/x", "", true, R"({"instructions_url":"https://i/x","uid":"g"})"},
        {"inline uid replaced in place", "", R"({"uid":"other","a":[1,"b"]})", true,
         R"({"uid":"g","a":[1,"b"]})"},
        {"inline uid appended last", "", R"({"a":true,"b":null})", true, R"({"a":true,"b":null,"uid":"g"})"},
        {"inline text as it is", "", R"({"uid":"other"})", false, R"({"uid":"other"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out = "stale";
        WriteRegisterInstructions(out, "g", c.url, c.text, c.includeUid);
        EXPECT_EQ(out, c.body);
        ExpectParsedByNlohmann(out);
    }
    // "[1]" is valid JSON but no object, so there is nowhere to put the uid. Empty text fails too:
    // with neither a URL nor a text there are no instructions to write.
    for (const char* malformed : {"{", "[1]", "not json", ""}) {
        SCOPED_TRACE(malformed);
        std::string out;
        EXPECT_THROW(WriteRegisterInstructions(out, "g", "", malformed, true), json::Exception);
    }
}

}  // namespace
}  // namespace Agent
