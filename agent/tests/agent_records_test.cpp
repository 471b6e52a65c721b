// The game records' change detection, the install-type names, and the base
// message's defaults and error report.
#include "agent/AgentRecords.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "agent/BaseMessage.h"
#include "agent/HashedKey.h"
#include "agent/tests/RecordingEvents.h"
#include "json/Reader.h"

namespace Agent {
namespace {

// A NaN compares unequal to everything, itself included, so a record or list that holds one counts
// as changed even against an identical copy.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Starts from a default record on the heap and lets fill alter it in place; without fill the
// record stays at its defaults. In the tables below the result is dereferenced as a temporary,
// which lives until the end of the full expression, so the comparison still sees a live record.
Scoped<ServerData> Record(const std::function<void(ServerData&)>& fill = nullptr) {
    Scoped<ServerData> record(new ServerData);
    if (fill)
        fill(*record);
    return record;
}

TEST(AgentRecords, ChangesAreDetectedExactly) {
    // Each closure builds its own data and returns the one result under test, so the cases do not
    // depend on their order.
    struct Case {
        const char* what;
        std::function<bool()> run;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"two default states are equal", [] { return ServerDataEquals(ServerData(), ServerData()); }, true},
        {"received takes no part",
         [] { return ServerDataEquals(*Record([](ServerData& s) { s.received = true; }), ServerData()); },
         true},
        {"a NaN progress is never equal, not even to itself",
         [] {
             // The same object goes in on both sides, so a comparison that took a shortcut on
             // equal addresses would answer true and fail this case.
             Scoped<ServerData> nan = Record([](ServerData& s) { s.updateProgress = kNaN; });
             return ServerDataEquals(*nan, *nan);
         },
         false},
        {"locale lists count their order",
         [] {
             // Both lists hold the same two locales, so only a comparison position by position can
             // tell them apart.
             return ServerDataEquals(*Record([](ServerData& s) {
                 s.displayLocales = {"enUS", "deDE"};
             }),
                                     *Record([](ServerData& s) {
                                         s.displayLocales = {"deDE", "enUS"};
                                     }));
         },
         false},
        {"set playable once changes it",
         [] {
             GameData data("g");
             return data.SetPlayable(true);
         },
         true},
        {"set playable twice: the second changes nothing",
         [] {
             GameData data("g");
             // The result of this first call is dropped; it only brings the flag to true, so that
             // the second call has nothing left to change.
             data.SetPlayable(true);
             return data.SetPlayable(true);
         },
         false},
        {"set present to its default changes nothing", [] { return GameData("g").SetPresent(false); }, false},
        {"a NaN in a list is a change",
         [] {
             // The first elements are equal, so the answer rests on the second pair alone, where
             // NaN against NaN counts as different.
             std::vector<double> target = {1.0, kNaN};
             return AssignIfChanged(target, std::vector<double>{1.0, kNaN});
         },
         true},
        {"an equal list is no change",
         [] {
             std::vector<int64_t> target = {1, 2};
             return AssignIfChanged(target, std::vector<int64_t>{1, 2});
         },
         false},
        {"a shorter list is a change",
         [] {
             std::vector<std::string> target = {"a", "b"};
             // The size is checked as well, because reporting the change is not enough: the target
             // must also have shrunk from two elements to one.
             return AssignIfChanged(target, std::vector<std::string>{"a"}) && target.size() == 1;
         },
         true},
        {"another map value is a change",
         [] {
             std::map<std::string, std::string> target = {{"k", "v"}};
             return AssignIfChanged(target, {{"k", "w"}}) && target.at("k") == "w";
         },
         true},
        {"an equal text is no change",
         [] {
             std::string target = "same";
             return AssignIfChanged(target, std::string("same"));
         },
         false},
        {"install type 1 is disk", [] { return std::string(InstallTypeName(kInstallDisk)) == "disk"; }, true},
        {"install type 0 is torrent",
         [] { return std::string(InstallTypeName(kInstallTorrent)) == "torrent"; }, true},
        {"another install type has no name", [] { return std::string(InstallTypeName(2)).empty(); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An EXPECT lets the loop go on after a mismatch, so one run shows each case that fails,
        // named by its trace.
        EXPECT_EQ(c.run(), c.expected);
    }
}

TEST(AgentRecords, EveryFieldButReceivedTakesPartInTheComparison) {
    // Each entry moves one field away from its default and leaves the others alone, so an equal
    // result means that field is left out of the comparison. The value must differ from the
    // default, or the entry would fail for the wrong reason. A field added to the record needs an
    // entry here, as nothing else in this test would notice it.
    const std::vector<std::function<void(ServerData&)>> changes = {
        [](ServerData& s) { s.present = true; },
        [](ServerData& s) { s.playable = true; },
        [](ServerData& s) { s.downloadComplete = true; },
        [](ServerData& s) { s.patchApplicationComplete = true; },
        [](ServerData& s) { s.backgroundDownloadComplete = true; },
        [](ServerData& s) { s.backgroundDownloadAvailable = true; },
        [](ServerData& s) { s.needsRebase = true; },
        [](ServerData& s) { s.updateMethod = kUpdateClientUpdate; },
        [](ServerData& s) { s.updateProgress = 0.5; },
        [](ServerData& s) { s.installDir = "/games/g"; },
        [](ServerData& s) { s.localVersion = "1.0.0.1"; },
        [](ServerData& s) { s.currentVersion = 7; },
        [](ServerData& s) { s.supportsMultibox = true; },
        [](ServerData& s) { s.selectedLocale = "enUS"; },
        [](ServerData& s) { s.displayLocales = {"enUS"}; },
        [](ServerData& s) { s.installedLocales = {"enUS"}; },
        [](ServerData& s) { s.lastPlayed = 1; },
    };
    for (size_t i = 0; i < changes.size(); ++i) {
        // The entries carry no names, so the trace gives the zero-based position in the list:
        // "field 8" is the updateProgress entry.
        SCOPED_TRACE("field " + std::to_string(i));
        EXPECT_FALSE(ServerDataEquals(*Record(changes[i]), ServerData()));
        // The operands are swapped to catch a comparison that looks at one side only, such as one
        // that skips a field when the left record has its default.
        EXPECT_FALSE(ServerDataEquals(ServerData(), *Record(changes[i])));
    }
}

TEST(AgentRecords, DefaultsAreThoseTheAgentAssumes) {
    ServerData state;
    EXPECT_EQ(state.updateMethod, kUpdateUnknown);
    EXPECT_EQ(state.localVersion, "0.0.0.0");
    EXPECT_FALSE(state.received);
    EXPECT_FALSE(state.present);

    GameData data("Some Game");
    EXPECT_EQ(data.policyKey.name, "game data Some Game");
    // The key compares equal to one made from the same words in another letter case, while its
    // name, checked just before, keeps the spelling it was given.
    EXPECT_EQ(data.policyKey, HashedKey("GAME DATA some game"));
    EXPECT_FALSE(data.GetServerData().IsEmpty());
    EXPECT_FALSE(data.GetLocalRequestInfo().IsEmpty());
    EXPECT_EQ(data.GetLocalRequestInfo()->installType, kInstallTorrent);

    InstallForm form;
    // The fields get values other than their defaults first; otherwise a Reset that did nothing
    // would pass.
    form.gameDirSection.requiredSpace = 5;
    form.gameDirSection.gameDir = "/g";
    form.languageSection.list = {"enUS"};
    form.gameDirSection.Reset();
    form.languageSection.Reset();
    EXPECT_EQ(form.gameDirSection.requiredSpace, 0);
    EXPECT_TRUE(form.gameDirSection.gameDir.empty());
    EXPECT_TRUE(form.languageSection.list.empty());

    AgentErrorData error;
    EXPECT_EQ(error.target, "__system__");
    EXPECT_TRUE(error.message.empty());
    EXPECT_TRUE(error.flag);
}

TEST(GameData, AnEqualUpdateKeepsTheStoredRecordAndMarksItReceived) {
    GameData data("g");
    // This handle keeps the first record alive, so the later pointer comparison cannot be fooled
    // by a new record placed at a freed address.
    Scoped<ServerData> stored = data.GetServerData();
    // The incoming record has only default values and so equals the one a new GameData holds. The
    // update reports no change and drops the incoming record, yet still sets received on the
    // stored one.
    EXPECT_FALSE(data.UpdateServerData(Record()));
    EXPECT_EQ(data.GetServerData().get(), stored.get());
    EXPECT_TRUE(data.ServerDataSnapshot().received);
}

TEST(GameData, ADifferentUpdateReplacesTheRecord) {
    GameData data("g");
    Scoped<ServerData> next = Record([](ServerData& s) { s.localVersion = "2.0.0.0"; });
    EXPECT_TRUE(data.UpdateServerData(next));
    // The record handed in is itself stored, not a copy of it. That is why the caller's own handle
    // sees received turn true on the next line.
    EXPECT_EQ(data.GetServerData().get(), next.get());
    EXPECT_TRUE(next->received);
    // A NaN progress replaces the record at every update.
    Scoped<ServerData> nan = Record([](ServerData& s) { s.updateProgress = kNaN; });
    EXPECT_TRUE(data.UpdateServerData(nan));
    // Stored and incoming records both have a NaN progress and agree in all else, yet this still
    // counts as a change. The handle in nan keeps the earlier record alive, so the differing
    // address below proves the replacement.
    EXPECT_TRUE(data.UpdateServerData(Record([](ServerData& s) { s.updateProgress = kNaN; })));
    EXPECT_NE(data.GetServerData().get(), nan.get());
}

TEST(GameData, InPlaceChangesReachTheStoredRecord) {
    GameData data("g");
    EXPECT_TRUE(data.SetPresent(true));
    // The function's own return value comes back from ChangeServerData, so it must say truthfully
    // whether it changed something; AssignIfChanged gives just that.
    const bool changed =
        data.ChangeServerData([](ServerData& s) { return AssignIfChanged(s.installDir, "/g"); });
    EXPECT_TRUE(changed);
    // One snapshot shows both the earlier SetPresent and the change of the folder, so both reached
    // the same stored record.
    const ServerDataValues snapshot = data.ServerDataSnapshot();
    EXPECT_TRUE(snapshot.present);
    EXPECT_EQ(snapshot.installDir, "/g");

    Scoped<LocalRequestInfo> answers(new LocalRequestInfo);
    data.SetLocalRequestInfo(answers);
    data.ChangeLocalRequestInfo([](LocalRequestInfo& info) { info.shortcut = "all"; });
    // The check reads through the caller's handle instead of asking data again, which shows that
    // the object handed in is the one being changed.
    EXPECT_EQ(answers->shortcut, "all");
}

// A message that only has the base's behaviour.
class PlainMessage : public BaseMessage {
  public:
    void Notify(AgentEvents& /*events*/) override {}
};

TEST(BaseMessage, DefaultsSendAGetOfTheRootAndAbandonOnTrouble) {
    Scoped<PlainMessage> message(new PlainMessage);
    EXPECT_EQ(message->state, kMessageBegin);
    EXPECT_STREQ(message->GetPath(), "/");
    EXPECT_STREQ(message->GetText(), "");
    EXPECT_EQ(message->NotificationType(), kNotifyNothing);
    EXPECT_FALSE(message->RetryOnBadRequest());

    AgentRequest request;
    // The request starts with a body and its length of nine, so BuildRequest has to clear both; a
    // request left untouched would fail below.
    request.body = "left over";
    request.bodyLength = 9;
    message->BuildRequest(request);
    EXPECT_STREQ(request.method, "GET");
    EXPECT_STREQ(request.path, "/");
    EXPECT_EQ(request.body, nullptr);
    EXPECT_EQ(request.bodyLength, 0u);

    struct Case {
        const char* what;
        std::function<void(BaseMessage&)> step;
        int state;
    };
    const Case cases[] = {
        {"begin", [](BaseMessage& m) { m.Begin(); }, kMessageSend},
        {"reply", [](BaseMessage& m) { m.HandleResponse(200, ParsedData()); }, kMessageDone},
        {"not found", [](BaseMessage& m) { m.OnNotFound(); }, kMessageAbandoned},
        {"abandon", [](BaseMessage& m) { m.Abandon(); }, kMessageAbandoned},
        {"unreachable", [](BaseMessage& m) { EXPECT_FALSE(m.OnAgentUnreachable()); }, kMessageAbandoned},
        {"reset", [](BaseMessage& m) { m.Reset(); }, kMessageBegin},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // One message serves all the cases, so its state is set anew before each step. None of the
        // cases expects kMessageSending, so a step that does nothing fails too.
        message->state = kMessageSending;
        c.step(*message);
        EXPECT_EQ(message->state, c.state);
        // Only kMessageDone counts as done: an abandoned message is finished with as well, but
        // IsDone answers false for it.
        EXPECT_EQ(message->IsDone(), c.state == kMessageDone);
    }
}

TEST(BaseMessage, AnErrorReplyIsReportedForTheSystemWithAllOrNoneOfItsDetails) {
    struct Case {
        const char* what;
        const char* reply;
        size_t reports;
        int32_t code;
        std::map<std::string, std::string> details;
    };
    // Details are taken whole or not at all: in the second case the number under "n" also discards
    // the texts "a" and "c", while code 2101 is still reported. The error number decides whether
    // there is a report; without it, or with "2300" as a text, nothing is reported even if details
    // are present.
    const Case cases[] = {
        {"code and details",
         R"({"error":2300,"error_details":{"a":"1","b":"2"}})",
         1,
         2300,
         {{"a", "1"}, {"b", "2"}}},
        {"details with a number", R"({"error":2101,"error_details":{"a":"1","n":2,"c":"3"}})", 1, 2101, {}},
        {"details not an object", R"({"error":2101,"error_details":"text"})", 1, 2101, {}},
        {"no details", R"({"error":1})", 1, 1, {}},
        {"no error", R"({"error_details":{"a":"1"}})", 0, 0, {}},
        {"error not a number", R"({"error":"2300"})", 0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ParsedData reply;
        json::Reader::Read(reply.document, c.reply);
        testing::RecordingEvents events;
        Scoped<PlainMessage> message(new PlainMessage);
        message->HandleError(events, reply);
        // This must be an ASSERT, since errors[0] is read further down and would not exist if an
        // expected report were absent.
        ASSERT_EQ(events.errors.size(), c.reports);
        EXPECT_EQ(events.lines.size(), c.reports);
        if (c.reports == 0)
            continue;
        const AgentErrorData& error = events.errors[0];
        EXPECT_EQ(error.target, "__system__");
        EXPECT_EQ(error.code, c.code);
        EXPECT_EQ(error.details, c.details);
        EXPECT_TRUE(error.message.empty());
        EXPECT_TRUE(error.flag);
    }
}

}  // namespace
}  // namespace Agent
