// Runs of copies of the real Zentrove-Setup.app as child processes, each with
// its own platform root, controller record and analytics peer; what a run did
// is read from its record, its run log and the peer.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bootstrapper/tests/SetupRun.h"
#include "core/util/Base64.h"

namespace zn::test {
namespace {

// The first message of that name among a run's business-intelligence messages.
const json::Object* FindMessage(const std::vector<json::Object>& messages, const std::string& type) {
    // The result points into `messages`, so the caller has to keep that vector alive and unchanged
    // while using it. Null means that no message has this type.
    for (const json::Object& message : messages) {
        if (Text(message, "type") == type)
            return &message;
    }
    return nullptr;
}

std::string Base64(const std::string& text) {
    // Four characters for every three bytes begun: 3 bytes give 4 * (5 / 3) = 4, and 4 bytes give
    // 4 * (6 / 3) = 8. The encoder gets the length by address, and the string is cut to whatever
    // it holds afterwards.
    size_t length = 4 * ((text.size() + 2) / 3);
    std::string out(length, '\0');
    EXPECT_TRUE(Corvanth::Util::Base64Encode(out.data(), &length, text.data(), text.size()));
    out.resize(length);
    return out;
}

// The one run log of a run, by its name template.
std::vector<std::string> RunLog(const SetupRun& run, const std::string& prefix) {
    std::vector<std::string> logs = FilesStartingWith(run.LogsFolder(), prefix);
    // A fatal assertion needs a function that returns void, so this one records the failure and
    // goes on. The return below copes with an empty list, and the caller's own checks then fail on
    // an empty log instead of reading past its end.
    EXPECT_EQ(logs.size(), 1u) << "logs named " << prefix << " in " << run.LogsFolder();
    return logs.empty() ? std::vector<std::string>() : LogMessages(logs[0]);
}

// The error option is raised before any state runs, so this run shows the start-up path alone: the
// banner and configuration in the log, one error in the record, and the session messages at the
// peer. The number 15 is 0x0F, which is why the code shown ends in 0000000F.
TEST(SetupRun, LauncherErrorOptionShowsItsCodeAfterTheBannerAndStartsTheSession) {
    TempDir dir;
    SetupRun run(dir, CopySetupBundle(dir.path()));
    // SetupRun only names the platform root and does not create it, so the folder for a
    // preferences file has to be made before the run starts.
    ASSERT_EQ(RunCommand({"mkdir", "-p", run.root + "/Library/Preferences"}).code, 0);
    // The UserUUID planted here must come back as the `uuid` of the analytics messages checked
    // below, which shows that the run read this file under its own root.
    ASSERT_TRUE(WriteFile(run.root + "/Library/Preferences/com.corvanth.corvantherror.plist",
                          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                          "\t<key>UserUUID</key>\n\t<string>5F0C6B1E-0000-4000-8000-00000000AB12</string>\n"
                          "</dict>\n</plist>\n"));
    ChildStatus status = run.Run({"--mode=launcher", "--error=15", "--region=US"});
    ASSERT_TRUE(status.ExitedWith(0)) << status.Describe();

    std::vector<std::string> log = RunLog(run, "zentrove-launcher-");
    const std::vector<std::string> expected = {
        "Zentrove Launcher 1.0.0.2696 started. ",
        "Running from: " + run.bundle,
        "Configuration: locale= uid=zntv productCode=ZNTVSETUP",
        "An error code is set via command line argument. Raising that error now",
    };
    // The expected lines must appear in this order, but others may stand between them. Each search
    // starts at the previous match, which is harmless because the four lines differ from one
    // another.
    auto at = log.begin();
    for (const std::string& line : expected) {
        at = std::find(at, log.end(), line);
        ASSERT_NE(at, log.end()) << "missing, or out of order: \"" << line << "\"";
    }
    EXPECT_EQ(FirstStartingWith(log, "Bootstrapper State: "), "(none)");  // no step ran

    std::vector<json::Object> record = ReadRecord(run.record);
    EXPECT_EQ(RecordCalls(record), (std::vector<std::string>{"ShowError", "MarkWorkerDone", "exit"}));
    // The checks below index up to record[2], so a shorter record has to end the test here.
    ASSERT_EQ(record.size(), 3u);
    EXPECT_EQ(Text(record[0], "code"), "QXRZNTBTS0000000F");
    // The option carries no details, so the {directory} placeholder stays in the text. A failure
    // that knows its folder fills it in, as the test of the elevated copy shows.
    EXPECT_EQ(
        Text(record[0], "message"),
        "Something went wrong while trying to create a directory (\"{directory}\"). Please ensure you have "
        "permission to create the directory and try again.");
    EXPECT_EQ(Number(record[2], "exit"), 0);
    // One pid on each line shows that a single process wrote the whole record, with no restarted
    // copy among them.
    for (const json::Object& line : record)
        EXPECT_EQ(Number(line, "pid"), Number(record[0], "pid"));

    // A generated session is announced, then the session starts; the setup
    // mode is false on purpose, also in Setup mode, so no page view comes first.
    std::vector<json::Object> messages = BiMessages(*run.analytics);
    // A lower bound, not an exact count, because the run may report more after these two. Their
    // order is fixed: the session is generated first and started second.
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(Text(messages[0], "type"), "SessionGenerate");
    EXPECT_EQ(Text(messages[0], "uuid"), "5F0C6B1E-0000-4000-8000-00000000AB12");
    const json::Object& session = messages[1];
    EXPECT_EQ(Text(session, "type"), "BootstrapperSession");
    EXPECT_EQ(Text(session, "step"), "launcher-start");
    EXPECT_EQ(Text(session, "game_locale"), "");
    // This field carries the product code, not the "zntv" that the log's configuration line prints
    // as uid.
    EXPECT_EQ(Text(session, "game_uid"), "ZNTVSETUP");
    EXPECT_EQ(Text(session, "uuid"), Text(messages[0], "uuid"));
    EXPECT_EQ(Text(session, "session_id"), Text(messages[0], "session_id"));
    // Text gives "" for a field that is missing, so the comparison above would also hold if both
    // messages lacked a session id. This line rules that out.
    EXPECT_NE(Text(session, "session_id"), "");
    // The error screen's impression may send its hit; no page view is sent.
    for (const PeerRequest& request : run.analytics->Requests())
        EXPECT_EQ(request.body.find("&t=pageview"), std::string::npos) << request.body;
}

// The arguments are those of the launcher error test, which does reach the peer, so the
// AnalyticsEnabled preference is what makes the difference here.
TEST(SetupRun, AnalyticsTurnedOffInThePreferencesSendsNothing) {
    TempDir dir;
    SetupRun run(dir, CopySetupBundle(dir.path()));
    ASSERT_EQ(RunCommand({"mkdir", "-p", run.root + "/Library/Preferences"}).code, 0);
    ASSERT_TRUE(WriteFile(run.root + "/Library/Preferences/net.zentrove.plist",
                          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                          "\t<key>AnalyticsEnabled</key>\n\t<false/>\n</dict>\n</plist>\n"));
    ChildStatus status = run.Run({"--mode=launcher", "--error=15", "--region=US"});
    ASSERT_TRUE(status.ExitedWith(0)) << status.Describe();
    // The preference silences the analytics and nothing else: the error is still shown and the
    // worker still ends as before.
    EXPECT_EQ(RecordCalls(ReadRecord(run.record)),
              (std::vector<std::string>{"ShowError", "MarkWorkerDone", "exit"}));
    EXPECT_TRUE(run.analytics->Requests().empty());  // the run is over: whatever it would send has been sent
}

// Each row names just what differs from a plain Setup run; the defaults in Case supply the rest.
// The expiry rows show which embedded data is dropped: "0" lies in the past, so data and session
// are both ignored, while "abc", a bare number or a far future time leave session 777 in use. The
// launcher rows show that this mode logs the embedded data but generates its own session.
TEST(SetupRun, ModeFirstStateEmbeddedDataAndSessionFollowTheirRules) {
    // The prefix with nothing after it is itself a complete log line: it is what a run without
    // usable embedded data writes. The checks compare it whole, so data that slipped through would
    // be noticed.
    const std::string kNoData = "Embedded data found in binary: ";
    const std::string kGenerated = "Session hash generated. hash=";
    const std::string kExtracted = "Session hash extracted from process. hash=777";
    // The rows use designated initialisers, which must follow the order of the fields here. Moving
    // a field means reordering the rows that name it.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string bundleName = "(unique)";  // a Setup bundle name no other run uses
        const char* embedded = nullptr;       // the bundle's embedded data, if any
        const char* mode = "Setup";
        const char* firstState = "STATE_SELECT_LANGUAGE";
        const char* locale = "";
        // The word "base64" is a marker, replaced at the check by the encoded text of `embedded`.
        // A row using it must therefore set `embedded`, or a null pointer would be turned into a
        // string.
        std::string embeddedLine = "Embedded data found in binary: ";  // "base64": of the embedded data
        // A generated hash cannot be known in advance, so this is matched as the beginning of the
        // line and not as the whole of it.
        std::string sessionLine = "Session hash generated. hash=";     // a prefix
    } cases[] = {
        {.what = "mode LAUNCHER", .args = {"--mode=LAUNCHER"}, .mode = "Launcher"},
        {.what = "mode launchers", .args = {"--mode=launchers"}},
        {.what = "mode launch", .args = {"--mode=launch"}},
        {.what = "started by a setup", .args = {"--processpath=/opt/zen/Zentrove-Setup.app"}},
        {.what = "started by a launcher",
         .args = {"--processpath=/opt/zen/Launcher.app"},
         .mode = "Launcher"},
        {.what = "processpath without a file name takes the bundle's",
         .args = {"--processpath=/opt/zen/"},
         .bundleName = "Launcher.app",
         .mode = "Launcher"},
        {.what = "no option: the settings", .args = {}},
        {.what = "locale given",
         .args = {"--lang=enUS"},
         .firstState = "STATE_CHECK_ENVIRONMENT",
         .locale = "enUS"},
        {.what = "selectlang asks again",
         .args = {"--lang=enUS", "--selectlang"},
         .firstState = "STATE_SELECT_LANGUAGE",
         .locale = "enUS"},
        {.what = "selectlang in a copy of ours",
         .args = {"--lang=deDE", "--selectlang", "--cmdver=1"},
         .firstState = "STATE_CHECK_ENVIRONMENT",
         .locale = "deDE"},
        {.what = "selectlang with a process path",
         .args = {"--lang=enUS", "--selectlang", "--processpath=/opt/zen/Zentrove-Setup.app"},
         .firstState = "STATE_CHECK_ENVIRONMENT",
         .locale = "enUS"},
        {.what = "expired at 0",
         .args = {},
         .embedded = R"({"session":"777","client_id":"c1","expires_at":"0"})",
         .embeddedLine = kNoData,
         .sessionLine = kGenerated},
        {.what = "expiry not a number",
         .args = {},
         .embedded = R"({"session":"777","client_id":"c1","expires_at":"abc"})",
         .embeddedLine = "base64",
         .sessionLine = kExtracted},
        {.what = "expiry not a string",
         .args = {},
         .embedded = R"({"session":"777","expires_at":0})",
         .embeddedLine = "base64",
         .sessionLine = kExtracted},
        {.what = "expiry in the future",
         .args = {},
         .embedded = R"({"session":"777","client_id":"c1","expires_at":"99999999999999"})",
         .embeddedLine = "base64",
         .sessionLine = kExtracted},
        {.what = "metadata wins",
         .args = {"--metadata=eyJ4IjoxfQ=="},
         .embedded = R"({"session":"777","client_id":"c1"})",
         .embeddedLine = "Embedded data found on command line: eyJ4IjoxfQ==",
         .sessionLine = kExtracted},
        {.what = "launcher ignores the embedded session",
         .args = {"--mode=launcher"},
         .embedded = R"({"session":"777","client_id":"c1"})",
         .mode = "Launcher",
         .embeddedLine = "base64",
         .sessionLine = kGenerated},
        {.what = "session option", .args = {"--session=4242"}, .sessionLine = "Session hash found: 4242"},
        {.what = "not JSON", .args = {}, .embedded = "session=777", .embeddedLine = kNoData},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        // An empty name makes CopySetupBundle pick a unique one. A row that gives a name gets
        // exactly that, since the mode can follow from it: "Launcher.app" with a processpath that
        // ends in "/" gives Launcher mode.
        SetupRun run(dir, CopySetupBundle(dir / "apps", c.bundleName == "(unique)" ? "" : c.bundleName));
        // The data goes into this case's copy after it was made, so the built bundle and the other
        // cases stay without it.
        if (c.embedded != nullptr) {
            ASSERT_TRUE(WriteFile(run.bundle + "/Contents/Resources/embeddeddata", c.embedded));
        }
        ChildStatus status = run.Run(c.args);
        ASSERT_TRUE(status.ExitedWith(0)) << status.Describe();

        // The log's file name follows the mode, so a run that chose the wrong mode already fails
        // in RunLog, which then finds no log under this prefix.
        const std::string logName = std::string(c.mode) == "Setup" ? "zentrove-setup-" : "zentrove-launcher-";
        std::vector<std::string> log = RunLog(run, logName);
        EXPECT_EQ(FirstStartingWith(log, "Zentrove "),
                  std::string("Zentrove ") + c.mode + " 1.0.0.2696 started. ");
        EXPECT_EQ(FirstStartingWith(log, "Configuration: "),
                  std::string("Configuration: locale=") + c.locale + " uid=zntv productCode=ZNTVSETUP");
        // FirstStartingWith returns the earliest match, so this checks the state the run began in,
        // whatever states came after it.
        EXPECT_EQ(FirstStartingWith(log, "Bootstrapper State: "),
                  std::string("Bootstrapper State: ") + c.firstState);
        EXPECT_EQ(FirstStartingWith(log, "Embedded data found "),
                  c.embeddedLine == "base64" ? kNoData + Base64(c.embedded) : c.embeddedLine);
        std::string session = FirstStartingWith(log, "Session hash ");
        // rfind with position 0 can match at the very beginning only, so a result of 0 means that
        // the line starts with the expected text.
        EXPECT_EQ(session.rfind(c.sessionLine, 0), 0u) << session;

        std::vector<json::Object> messages = BiMessages(*run.analytics);
        // A SessionGenerate message is due exactly when the session was made up by the run. An id
        // taken from the option or from the embedded data must not be announced as new.
        EXPECT_EQ(FindMessage(messages, "SessionGenerate") != nullptr, c.sessionLine == kGenerated);
        const json::Object* start = FindMessage(messages, "BootstrapperSession");
        // `start` is dereferenced right after this, so a run without a session message must stop
        // the test here.
        ASSERT_NE(start, nullptr);
        EXPECT_EQ(Text(*start, "step"), "launcher-start");
        EXPECT_EQ(Text(*start, "game_locale"), c.locale);
        if (c.sessionLine == kExtracted) {
            EXPECT_EQ(Text(*start, "session_id"), "777");
        }
        // Every run ends at STATE_EXITING: the placeholder steps end it after the first state.
        EXPECT_EQ(log.empty() ? "" : FirstStartingWith(log, "Bootstrapper State: STATE_EXITING"),
                  "Bootstrapper State: STATE_EXITING");
    }
}

// The last eight digits of each code are the error number in hexadecimal: 14 is 0E, 90 is 5A, 35
// is 23 and 2602 is A2A. The Agent's errors carry a prefix of their own, and when both options are
// given the code shown is that of --error.
TEST(SetupRun, FailuresBeforeTheStateLoopShowTheirCode) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string code;
        bool deepBundle = false;
    };
    // Made once outside the loop: the first row holds a path into this folder, so it has to
    // outlive the runs.
    TempDir files;
    const std::string productFile = files / "Zentrove";
    ASSERT_TRUE(WriteFile(productFile, "not a folder"));
    const Case cases[] = {
        {"product family folder is a file", {"--zntvdir=" + productFile}, "QXRZNTBTS0000000E"},
        {"bundle path of 1024 characters", {}, "QXRZNTBTS0000005A", true},
        {"agent error option", {"--agenterror=2602"}, "QXRZNTAGT00000A2A"},
        {"error option wins over agent error", {"--error=35", "--agenterror=2602"}, "QXRZNTBTS00000023"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string folder = dir / "apps";
        if (c.deepBundle) {
            // Adds components until the folder and "/Zentrove-Setup.app" (19 characters) reach
            // 1024. From a folder of 60 characters the sizes are 261, 462, 663, 864 and then 1025,
            // as the last name is just 160 long. Names stop at 200 characters because file systems
            // commonly limit one name to 255. The copy's real name is longer than the one counted,
            // so the path ends up no shorter than intended.
            while (folder.size() + std::string("/Zentrove-Setup.app").size() < 1024)
                folder += "/" + std::string(std::min<size_t>(200, 1024 - folder.size()), 'd');
        }
        SetupRun run(dir, CopySetupBundle(folder));
        ChildStatus status = run.Run(c.args);
        ASSERT_TRUE(status.ExitedWith(0)) << status.Describe();
        std::vector<json::Object> record = ReadRecord(run.record);
        // No RequestUIState and no other call comes before the error, which shows that the run
        // failed before it asked the user anything. The exit status is still 0, so the record is
        // what tells a failed run from a good one.
        EXPECT_EQ(RecordCalls(record), (std::vector<std::string>{"ShowError", "MarkWorkerDone", "exit"}));
        // The comparison above does not stop the test, so an empty record has to be kept away from
        // the index.
        if (!record.empty()) {
            EXPECT_EQ(Text(record[0], "code"), c.code);
        }
    }
}

// Follows one error to the two places it appears: the record gets the code with the message for
// the user, the log the posted exception. The option takes a decimal number and the code shows it
// in hexadecimal, so 12 ends in 0C and 33 in 21. The general message for 33 prints the decimal
// number again.
TEST(SetupRun, ErrorOptionsShowTheCodeTextWithItsLocalisedMessage) {
    struct Case {
        std::vector<std::string> args;
        const char* code;
        const char* message;
        // The rest of the log line after its prefix, compared whole. `details={}` is empty because
        // an error option brings a number and nothing else.
        const char* posted;
    } cases[] = {
        {{"--error=12"},
         "QXRZNTBTS0000000C",
         "Your hard drive is full! Please clear some space and try again.",
         "BootstrapperException(code=QXRZNTBTS0000000C, details={}"},
        // Only a step's Agent error is converted: the option's 2602 keeps its
        // own text, placeholder and all.
        {{"--agenterror=2602"},
         "QXRZNTAGT00000A2A",
         "We're trying to patch \"{filename}\" but it's running so we can't.  Please close it and try again.",
         "AgentException(code=QXRZNTAGT00000A2A, details={}"},
        {{"--lang=frFR", "--error=12"},
         "QXRZNTBTS0000000C",
         "Votre disque dur est plein ! Veuillez libérer de l'espace et réessayer.",
         "BootstrapperException(code=QXRZNTBTS0000000C, details={}"},
        {{"--error=33"},
         "QXRZNTBTS00000021",
         "Whoops! Looks like something broke. Error Code: 33",
         "BootstrapperException(code=QXRZNTBTS00000021, details={}"},
    };
    for (const Case& c : cases) {
        // The error option is last in each row, also in the one that sets a language first, so it
        // names the case in a failure.
        SCOPED_TRACE(c.args.back());
        TempDir dir;
        SetupRun run(dir, CopySetupBundle(dir.path()));
        ChildStatus status = run.Run(c.args);
        ASSERT_TRUE(status.ExitedWith(0)) << status.Describe();
        std::vector<json::Object> record = ReadRecord(run.record);
        // Fatal, because the lines below read record[0].
        ASSERT_EQ(RecordCalls(record), (std::vector<std::string>{"ShowError", "MarkWorkerDone", "exit"}));
        EXPECT_EQ(Text(record[0], "code"), c.code);
        EXPECT_EQ(Text(record[0], "message"), c.message);
        // Flag also gives false when the field is missing, so this rules out a true value but does
        // not prove that the field was written.
        EXPECT_FALSE(Flag(record[0], "native"));
        std::vector<std::string> log = RunLog(run, "zentrove-setup-");
        EXPECT_EQ(FirstStartingWith(log, "Posting exception to controller: "),
                  std::string("Posting exception to controller: ") + c.posted);
    }
}

TEST(SetupRun, QuitWhileTheLanguageIsChosenEndsTheLoopWithoutAnotherState) {
    TempDir dir;
    SetupRun run(dir, CopySetupBundle(dir.path()));
    // The answer would come after ten minutes, so the quit at this state is certain to come first
    // and the test does not depend on timing.
    ASSERT_TRUE(WriteFile(dir / "script", R"({"quit_at":"STATE_SELECT_LANGUAGE","answer_delay_ms":600000})"));
    run.environment = {{"ZENTROVE_USER_SCRIPT", dir / "script"}};
    ChildStatus status = run.Run({});
    ASSERT_TRUE(status.ExitedWith(0)) << status.Describe();
    // RequestUIState shows that the language screen was really asked for before the quit. No
    // ShowError follows: quitting is not a failure.
    EXPECT_EQ(RecordCalls(ReadRecord(run.record)),
              (std::vector<std::string>{"RequestUIState", "MarkWorkerDone", "exit"}));
    std::vector<std::string> log = RunLog(run, "zentrove-setup-");
    // Exactly one state line: the quit ends the loop inside the language state, and not even
    // STATE_EXITING is entered.
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& m) { return m.rfind("Bootstrapper State: ", 0) == 0; }),
              1);
    // The worker returned by itself and logged its end, so it was not merely cut off when the
    // process exited.
    EXPECT_NE(std::find(log.begin(), log.end(), "Bootstrapper thread completed"), log.end());
}

// The script answers the language screen with frFR, and the run then leaves STATE_SELECT_LANGUAGE
// and goes through the later states. No --lang is given, since that would skip the screen.
TEST(SetupRun, ChosenLanguageBecomesTheLocaleOfTheRun) {
    TempDir dir;
    SetupRun run(dir, CopySetupBundle(dir.path()));
    ASSERT_TRUE(WriteFile(dir / "script", R"({"language":"frFR"})"));
    run.environment = {{"ZENTROVE_USER_SCRIPT", dir / "script"}};
    ChildStatus status = run.Run({});
    ASSERT_TRUE(status.ExitedWith(0)) << status.Describe();
    std::vector<json::Object> record = ReadRecord(run.record);
    ASSERT_FALSE(record.empty());
    EXPECT_EQ(Text(record[0], "call"), "RequestUIState");
    EXPECT_EQ(Number(record[0], "state"), 1);  // the language screen
    std::vector<std::string> log = RunLog(run, "zentrove-setup-");
    std::vector<std::string> states;
    // Collects the state lines in log order, so the comparison below covers the whole path and
    // would notice a state that was added, skipped or repeated.
    for (const std::string& m : log) {
        if (m.rfind("Bootstrapper State: ", 0) == 0)
            states.push_back(m);
    }
    // As root no elevation is needed: the environment check leads on to the
    // Agent, whose step has not landed.
    EXPECT_EQ(states,
              (std::vector<std::string>{
                  "Bootstrapper State: STATE_SELECT_LANGUAGE", "Bootstrapper State: STATE_CHECK_ENVIRONMENT",
                  "Bootstrapper State: STATE_RUN_AS_TEMPORARY", "Bootstrapper State: STATE_EXTRACT_AGENT",
                  "Bootstrapper State: STATE_EXITING"}));
    // Folders are made 0777 as the run's umask leaves them.
    EXPECT_EQ(ModeOf(run.root + "/Users/Shared/Zentrove"), 0777 & ~SetupRun::kUmask);
    // 0777 & ~027 is 0750: group members may enter and others may not. The same value for both
    // folders shows that the run kept the umask it was started with instead of clearing it.
    EXPECT_EQ(ModeOf(run.LogsFolder()), 0777 & ~SetupRun::kUmask);
}

// With a delay of 1 and a unit of 1 ms the trap fires almost at once. This bundle holds no error
// reporter, so the signal itself ends the process and the parent sees SIGILL, where the next test
// sees an exit status.
TEST(SetupRun, CrashDelayEndsTheRunByTheTrapsSignal) {
    TempDir dir;
    SetupRun run(dir, CopySetupBundle(dir.path()));
    // The user never answers, so only the trap can end the run.
    ASSERT_TRUE(WriteFile(dir / "script", R"({"answer_delay_ms":600000})"));
    run.environment = {{"ZENTROVE_USER_SCRIPT", dir / "script"}, {"ZENTROVE_CRASH_DELAY_UNIT_MS", "1"}};
    ChildStatus status = run.Run({"--crashdelay=1"});
    EXPECT_TRUE(status.signaled && status.signal == SIGILL) << status.Describe();
    std::vector<std::string> calls = RecordCalls(ReadRecord(run.record));
    // The exit line is written by a run that ends in order. A process killed by a signal never
    // gets that far, so the record must lack it.
    EXPECT_EQ(std::find(calls.begin(), calls.end(), "exit"), calls.end());
}

TEST(SetupRun, CrashDelayWithTheReporterInTheBundleLeavesAReportAndStartsTheReporter) {
    TempDir dir;
    // The report names the application by its bundle; this run never reaches
    // the check for other copies, so the plain name is safe.
    SetupRun run(dir, CopySetupBundle(dir.path(), "Zentrove-Setup.app"));
    // The reporter goes inside the bundle, one of the places where a run looks for it. Its
    // presence is what turns the death by signal of the previous test into a written report.
    std::filesystem::copy(ZN_ERROR_REPORTER_APP, run.bundle + "/Contents/MacOS/Corvanth Error.app",
                          std::filesystem::copy_options::recursive);
    ASSERT_TRUE(WriteFile(dir / "script", R"({"answer_delay_ms":600000})"));
    // The ASAN_OPTIONS entry matters in sanitizer builds: AddressSanitizer would otherwise handle
    // these signals itself, and the program's own handler would not get to write its report. The
    // leak check is off too, as it could change the exit status.
    run.environment = {
        {"ZENTROVE_USER_SCRIPT", dir / "script"},
        {"ZENTROVE_CRASH_DELAY_UNIT_MS", "1"},
        {"ZENTROVE_CRASH_HANG_SPAN_MS", "100"},
        {"ZENTROVE_ERROR_REPORTER_RECORD", dir / "reporter-record"},
        {"ASAN_OPTIONS", "handle_segv=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0:detect_leaks=0"}};
    ChildStatus status = run.Run({"--crashdelay=1"});
    // Status 1 and not a signal: the crash was caught, reported and turned into an ordinary exit.
    EXPECT_TRUE(status.ExitedWith(1)) << status.Describe();
    std::vector<std::string> reports;
    // The reports land in "Errors" beside the bundle, in the folder that holds it. Exactly one is
    // expected, since a second would mean that the crash was reported twice.
    for (const auto& entry : std::filesystem::directory_iterator(dir / "Errors"))
        reports.push_back(entry.path().string());
    ASSERT_EQ(reports.size(), 1u);
    std::string report = ReadFile(reports[0]);
    EXPECT_NE(report.find("<Application:>\r\nZentrove-Setup\r\n"), std::string::npos);
    // EXC_BAD_INSTRUCTION is the Mach name for what a Unix process sees as SIGILL, the signal of
    // the previous test. These lines end in a bare line feed, unlike the header's CR LF, so the
    // two searches must not be made alike.
    EXPECT_NE(report.find("Mac\nEXC_BAD_INSTRUCTION\nEXC_I386_INVOP\n"), std::string::npos);
    // The reporter is started, not waited for.
    std::string record;
    // Polls up to 500 times, 10 ms apart, which is about five seconds. A reporter that never
    // starts makes the check below fail instead of hanging the test.
    for (int i = 0; i < 500 && record.empty(); ++i) {
        record = ReadFile(dir / "reporter-record");
        if (record.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The reporter must get the path of this very report as its first argument, followed by
    // "-simple".
    EXPECT_NE(record.find("\"argv\":[\"" + reports[0] + "\",\"-simple\"]"), std::string::npos) << record;
}

// The rows walk outwards from the bundle in apps/: inside it, beside it, one folder up, and then a
// folder named by --agentdir. The last row has no reporter anywhere, and the run must go on with
// just a line in its log.
TEST(SetupRun, ErrorReporterIsNamedWhereverItWasFound) {
    struct Case {
        const char* what;
        std::string place;  // relative to the test folder ("." itself); "" = nowhere
        bool viaAgentDir = false;
    } cases[] = {
        {"inside the bundle", "apps/BUNDLE/Contents/MacOS"},
        {"beside the bundle", "apps"},
        {"above the bundle's folder", "."},
        {"in the Agent folder", "agent", true},
        {"nowhere", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Unprivileged: a root run takes only a reporter it may start (the
        // crash tests hold those rules).
        TempDir dir(true);
        // The name is made here and not left to CopySetupBundle, because the first row needs it to
        // build the path inside the bundle.
        const std::string name = UniqueSetupBundleName();
        SetupRun run(dir, CopySetupBundle(dir / "apps", name));
        run.dropToNobody = true;
        std::string relative = c.place;
        // "BUNDLE" is six characters long, hence the 6. The first row becomes
        // apps/<name>/Contents/MacOS, and rows without the word stay as they are.
        if (size_t at = relative.find("BUNDLE"); at != std::string::npos)
            relative.replace(at, 6, name);
        // Three forms: "." is the test folder itself, "" means nowhere and stays empty, and the
        // rest is taken relative to the test folder.
        std::string place = c.place == "." ? dir.path() : c.place.empty() ? "" : dir / relative;
        std::string reporter = place.empty() ? "" : place + "/Corvanth Error.app";
        if (!reporter.empty()) {
            // create_directories returns true only when it made something, so this also proves
            // that the reporter was not there already. An empty folder of the right name is enough
            // to be found.
            ASSERT_TRUE(std::filesystem::create_directories(reporter));
        }
        std::vector<std::string> args;
        // `/` binds before `+`, so this reads as the option, the full path and a closing slash.
        if (c.viaAgentDir)
            args.push_back("--agentdir=" + dir / c.place + "/");
        ChildStatus status = run.Run(args);
        ASSERT_TRUE(status.ExitedWith(0)) << status.Describe();
        std::vector<std::string> log = RunLog(run, "zentrove-setup-");
        if (reporter.empty()) {
            EXPECT_NE(std::find(log.begin(), log.end(), "Couldn't find error reporter."), log.end());
        } else {
            EXPECT_EQ(FirstStartingWith(log, "Crash reporter found at: "),
                      "Crash reporter found at: " + reporter);
        }
    }
}

// The key is "langauge", which the script reader does not know. The whole script is refused with
// status 2 instead of the entry being skipped; otherwise a misspelt script would quietly test the
// default behaviour.
TEST(SetupRun, ScriptThatIsNoScriptEndsTheDriverBeforeAnythingRuns) {
    TempDir dir;
    SetupRun run(dir, CopySetupBundle(dir.path()));
    ASSERT_TRUE(WriteFile(dir / "script", R"({"langauge":"deDE"})"));
    run.environment = {{"ZENTROVE_USER_SCRIPT", dir / "script"}};
    ChildStatus status = run.Run({});
    EXPECT_TRUE(status.ExitedWith(2)) << status.Describe();
    // Neither the record nor the platform root exists, so the script was refused before the worker
    // touched the disk.
    EXPECT_FALSE(Exists(run.record));
    EXPECT_FALSE(Exists(run.root));
}

// Waits (bounded) until the record holds `exits` exit lines: a restarted copy
// is not waited for by the copy that started it.
std::vector<json::Object> WaitForExits(const std::string& record, size_t exits) {
    // 6000 rounds of 10 ms are at least a minute. Running out of time is not reported here: the
    // caller gets what the record holds and has to check the number of exits itself.
    for (int i = 0; i < 6000; ++i) {
        std::vector<std::string> calls = RecordCalls(ReadRecord(record));
        if (static_cast<size_t>(std::count(calls.begin(), calls.end(), "exit")) >= exits)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Read afresh, so that on a timeout the last lines written are included as well.
    return ReadRecord(record);
}

// The record's lines of one process.
std::vector<json::Object> LinesOf(const std::vector<json::Object>& record, double pid) {
    // The pid is a double because Number returns one. Process ids are small whole numbers, which a
    // double holds exactly, so comparing with == is sound.
    std::vector<json::Object> lines;
    for (const json::Object& line : record) {
        if (Number(line, "pid") == pid)
            lines.push_back(line);
    }
    return lines;
}

// The messages of every run log in the folder, log by log.
std::vector<std::vector<std::string>> AllRunLogs(const SetupRun& run) {
    // The order is that of the sorted file names, which need not be the order of the processes.
    // Callers have to tell the logs apart by their content.
    std::vector<std::vector<std::string>> logs;
    for (const std::string& path : FilesStartingWith(run.LogsFolder(), "zentrove-setup-"))
        logs.push_back(LogMessages(path));
    return logs;
}

// An unprivileged Setup run as 65534 in a folder 65534 owns, with the test
// helper in place of the real one.
struct UnprivilegedRun {
    // The folder must stay declared before `run` and `helperLog`, whose initialisers use it.
    // Members are destroyed in reverse, so it also outlives both of them.
    TempDir dir{true};
    SetupRun run;
    std::string helperLog;

    explicit UnprivilegedRun(const std::string& mode)
        : run(dir, CopySetupBundle(dir / "apps")), helperLog(dir / "helper-log") {
        run.dropToNobody = true;
        // Naming the helper and its mode here keeps Prepare from adding its own default, under
        // which the user dismisses the request. `mode` thus decides what the helper does with the
        // restart.
        run.environment = {{"ZENTROVE_ELEVATION_HELPER", ZN_FAKE_ELEVATE},
                           {"FAKE_ELEVATE_MODE", mode},
                           {"FAKE_ELEVATE_LOG", helperLog}};
    }
    // The helper's calls, each its argument list.
    std::vector<std::vector<std::string>> HelperCalls() const {
        // The helper's log holds one call per line with tabs between the arguments, so "a\tb"
        // becomes the fields a and b. A log that was never written gives no calls.
        std::vector<std::vector<std::string>> calls;
        std::string text = ReadFile(helperLog);
        for (size_t start = 0; start < text.size();) {
            size_t end = text.find('\n', start);
            std::string line = text.substr(start, end - start);
            std::vector<std::string> fields;
            for (size_t at = 0;;) {
                size_t tab = line.find('\t', at);
                // For the last field `tab` is npos and the count is far larger than what is left.
                // substr cuts it to the end of the line, so that field needs no case of its own.
                fields.push_back(line.substr(at, tab - at));
                if (tab == std::string::npos)
                    break;
                at = tab + 1;
            }
            calls.push_back(fields);
            start = end + 1;
        }
        return calls;
    }
};

// The first process has no rights and hands its options to the helper; the copy started by the
// helper runs as administrator and does the work. The test follows this through three sources: the
// helper's argument list, the shared record, where pids separate the two processes, and the two
// run logs.
TEST(SetupRun, UnprivilegedSetupRestartsItselfElevatedAndTheCopyGoesOn) {
    UnprivilegedRun u("grant");
    const std::vector<std::string> args = {"--lang=enUS", "--region=US", "--patchurl=http://127.0.0.1:9"};
    ChildStatus status = u.run.Run(args);
    ASSERT_TRUE(status.ExitedWith(0)) << status.Describe();
    // Run returns when the first process ends, but the copy may still be at work. Two exit lines
    // mean that both are finished, and only then can the record and the logs be compared.
    std::vector<json::Object> record = WaitForExits(u.run.record, 2);

    std::vector<std::vector<std::string>> calls = u.HelperCalls();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_FALSE(calls[0].empty());
    // The helper is given the executable inside the bundle, while the log line checked further
    // down names the bundle itself.
    EXPECT_EQ(calls[0][0], SetupExecutable(u.run.bundle));
    std::vector<std::string> arguments(calls[0].begin() + 1, calls[0].end());
    ASSERT_EQ(arguments.size(), 8u) << ::testing::PrintToString(arguments);
    // The session id is made up by the first process, so it is taken from the last argument and
    // put back into the expected list. The comparison then proves the position and form of the
    // option, and a later check finds the same id in the copy's log.
    const std::string session = arguments.back().substr(std::string("--session=").size());
    // The arguments come sorted by name. Three are the test's own options, passed on unchanged;
    // --cmdver, --elevated, --locale, --mode and --session are added by the restart.
    EXPECT_EQ(arguments, (std::vector<std::string>{"--cmdver=1", "--elevated", "--lang=enUS", "--locale=enUS",
                                                   "--mode=setup", "--patchurl=http://127.0.0.1:9",
                                                   "--region=US", "--session=" + session}));
    EXPECT_FALSE(session.empty());

    ASSERT_FALSE(record.empty());
    // The first line belongs to the unprivileged process, since the copy exists only after that
    // process has asked for it. Its pid splits the record in two.
    const double first = Number(record[0], "pid");
    std::vector<std::string> firstCalls = RecordCalls(LinesOf(record, first));
    // The first process shows no window and no error: it stays invisible, marks its worker done
    // and leaves the rest to the copy.
    EXPECT_EQ(firstCalls, (std::vector<std::string>{"SetStayInvisible", "MarkWorkerDone", "exit"}));
    std::vector<json::Object> copyLines;
    // Whatever does not carry the first pid is taken as the copy's.
    for (const json::Object& line : record) {
        if (Number(line, "pid") != first)
            copyLines.push_back(line);
    }
    std::vector<std::string> copyCalls = RecordCalls(copyLines);
    ASSERT_FALSE(copyCalls.empty());
    EXPECT_EQ(copyCalls.back(), "exit");
    EXPECT_EQ(Number(copyLines.back(), "exit"), 0);
    EXPECT_EQ(std::find(copyCalls.begin(), copyCalls.end(), "ShowError"), copyCalls.end());

    std::vector<std::vector<std::string>> logs = AllRunLogs(u.run);
    ASSERT_EQ(logs.size(), 2u);
    const std::vector<std::string>* firstLog = nullptr;
    const std::vector<std::string>* copyLog = nullptr;
    // Both logs share a name prefix, so the content decides. The copy got its session by option
    // and logs "Session hash found", which the first process does not. If both logs were alike,
    // one pointer would stay null and the assertions below would stop the test.
    for (const auto& log : logs)
        (FirstStartingWith(log, "Session hash found: ") == "(none)" ? firstLog : copyLog) = &log;
    ASSERT_NE(firstLog, nullptr);
    ASSERT_NE(copyLog, nullptr);
    // The whole line is compared, so the logged arguments must match, number by number, those the
    // helper really received.
    EXPECT_EQ(FirstStartingWith(*firstLog, "Respawning bootstrapper: "),
              "Respawning bootstrapper: path=" + u.run.bundle +
                  " elevate=1 arguments={[0]=--cmdver=1, "
                  "[1]=--elevated, [2]=--lang=enUS, [3]=--locale=enUS, [4]=--mode=setup, "
                  "[5]=--patchurl=http://127.0.0.1:9, [6]=--region=US, [7]=--session=" +
                  session + "}");
    EXPECT_EQ(FirstStartingWith(*copyLog, "Session hash found: "), "Session hash found: " + session);
    // An ordered search with gaps allowed, as in the launcher test: the copy must find that it
    // needs no elevation before it goes on to the states after the environment check.
    auto at = copyLog->begin();
    for (const std::string& line :
         {std::string("Elevation is unnecessary. The current user is an administrator."),
          std::string("Bootstrapper State: STATE_RUN_AS_TEMPORARY"),
          std::string("Bootstrapper State: STATE_EXTRACT_AGENT")}) {
        at = std::find(at, copyLog->end(), line);
        ASSERT_NE(at, copyLog->end()) << "missing, or out of order: \"" << line << "\"";
    }
    std::string found;
    // `-perm -0002` matches what others may write, and an elevated run must leave nothing of the
    // kind under the root. Symbolic links are left out because their own mode bits commonly read
    // 0777 and say nothing about access.
    ASSERT_EQ(RunCommand({"find", u.run.root, "-perm", "-0002", "-not", "-type", "l"}, false, &found).code,
              0);
    EXPECT_EQ(found, "");
}

// With "cancel" and "deny" the first process shows code 5B (91) itself. With "plain" a copy does
// start, and the one error of the record is 23 (35). In the last row an argument holds a line
// break, and the restart is refused before the helper is even called, although that helper would
// have granted it.
TEST(SetupRun, ElevationThatCannotHappenShowsItsCode) {
    struct Case {
        const char* mode;
        std::vector<std::string> extra;
        const char* code;  // shown by the last process of the record
        size_t exits;      // processes that ran
        bool helperStarted;
    } cases[] = {
        {"cancel", {}, "QXRZNTBTS0000005B", 1, true},
        {"deny", {}, "QXRZNTBTS0000005B", 1, true},
        {"plain", {}, "QXRZNTBTS00000023", 2, true},
        {"grant", {"--metadata=e30=\n--zntvdir=/etc"}, "QXRZNTBTS0000005B", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + (c.extra.empty() ? "" : " with a line break"));
        UnprivilegedRun u(c.mode);
        std::vector<std::string> args = {"--lang=enUS", "--region=US"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        ChildStatus status = u.run.Run(args);
        ASSERT_TRUE(status.ExitedWith(0)) << status.Describe();
        // Waits for the number of processes the row expects, since a copy may outlive the process
        // that the test started.
        std::vector<json::Object> record = WaitForExits(u.run.record, c.exits);
        std::vector<std::string> calls = RecordCalls(record);
        // WaitForExits stops at this many or more, so the exact count is checked here. It would
        // show a copy that ran although it should not have.
        EXPECT_EQ(static_cast<size_t>(std::count(calls.begin(), calls.end(), "exit")), c.exits);
        std::vector<std::string> shown;
        for (const json::Object& line : record) {
            if (Text(line, "call") == "ShowError")
                shown.push_back(Text(line, "code"));
        }
        // Exactly one error in the whole record: when two processes run, they must not both show
        // one to the user.
        EXPECT_EQ(shown, std::vector<std::string>{c.code});
        // The helper writes its log when it runs, so the existence of the file tells whether it
        // was started at all.
        EXPECT_EQ(Exists(u.helperLog), c.helperStarted);
    }
}

// The options of an elevated copy come from a process with fewer rights, so a product folder
// elsewhere must not be created on its word. The error is number 15, the failed directory creation
// of the launcher test, this time with the refused path in its message.
TEST(SetupRun, ElevatedCopyRefusesAProductFolderOutsideItsOwn) {
    TempDir dir;
    SetupRun run(dir, CopySetupBundle(dir / "apps"));
    const std::string elsewhere = dir / "elsewhere/Zentrove";
    ChildStatus status =
        run.Run({"--elevated", "--cmdver=1", "--lang=enUS", "--region=US", "--zntvdir=" + elsewhere});
    ASSERT_TRUE(status.ExitedWith(0)) << status.Describe();
    std::vector<json::Object> record = ReadRecord(run.record);
    ASSERT_EQ(RecordCalls(record), (std::vector<std::string>{"ShowError", "MarkWorkerDone", "exit"}));
    EXPECT_EQ(Text(record[0], "code"), "QXRZNTBTS0000000F");
    // The path stands where the {directory} placeholder was, inside the parentheses and quotes of
    // the message.
    EXPECT_NE(Text(record[0], "message").find("(\"" + elsewhere + "\")"), std::string::npos)
        << Text(record[0], "message");
    // The parent is checked, not just the product folder, because making the latter would have
    // left this one behind. The line below shows that the run did not fall back to its usual
    // folder either.
    EXPECT_FALSE(Exists(dir / "elsewhere"));
    EXPECT_FALSE(Exists(run.root + "/Users/Shared/Zentrove"));
}

// Both runs use the same bundle but have separate roots, records and peers. What the second can
// notice is therefore the running process with its bundle name, and not a file left by the first.
TEST(SetupRun, SecondCopyOfTheSameBundleNameStops) {
    TempDir dir;
    const std::string bundle = CopySetupBundle(dir / "apps");
    SetupRun first(dir, bundle);
    // The first copy waits on the language screen until it is ended.
    ASSERT_TRUE(WriteFile(dir / "script", R"({"answer_delay_ms":600000})"));
    first.environment = {{"ZENTROVE_USER_SCRIPT", dir / "script"}};
    // Started without waiting, because the first copy has to be alive while the second one runs.
    // From here on the test owns the child and must end and reap it.
    pid_t running = first.Start({});
    ASSERT_GT(running, 0);
    std::vector<std::string> calls;
    // Waits until the first copy has asked for the language screen, where the script holds it for
    // ten minutes. Starting the second copy earlier could let it look before the first is up. The
    // wait is bounded at 6000 rounds of 10 ms.
    for (int i = 0; i < 6000 && std::find(calls.begin(), calls.end(), "RequestUIState") == calls.end(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        calls = RecordCalls(ReadRecord(first.record));
    }
    TempDir other;
    SetupRun second(other, bundle);
    ChildStatus status = second.Run({"--lang=enUS", "--region=US"});
    // The first copy is killed and reaped before the assertions, since a fatal one would leave the
    // test with the child still running.
    kill(running, SIGKILL);
    int ignored = 0;
    waitpid(running, &ignored, 0);
    ASSERT_TRUE(status.ExitedWith(0)) << status.Describe();
    std::vector<json::Object> record = ReadRecord(second.record);
    ASSERT_EQ(RecordCalls(record), (std::vector<std::string>{"ShowError", "MarkWorkerDone", "exit"}));
    // The code ends in 0B, which is error 11.
    EXPECT_EQ(Text(record[0], "code"), "QXRZNTBTS0000000B");
    std::vector<std::string> log = RunLog(second, "zentrove-setup-");
    EXPECT_NE(
        std::find(log.begin(), log.end(), "Another instance of bootstrapper is running. Shutting down..."),
        log.end());
    // The second copy gives up before it checks the permissions of any path, so it does not work
    // on folders that the first may be using.
    EXPECT_EQ(FirstStartingWith(log, "Checking permissions on path: "), "(none)");
}

}  // namespace
}  // namespace zn::test
