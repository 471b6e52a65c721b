// What the client may launch as the Agent: as root only an Agent.app inside the
// product family folder that nobody else could have replaced, also inside the
// user namespace the test elevation helper makes; and never an argument
// holding a line break.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "agent/AgentServer.h"
#include "agent/tests/AgentTree.h"
#include "tools/testsupport/TestSupport.h"

namespace Agent::test {
namespace {

using zn::test::ScopedEnv;

// One launch attempt as seen from outside. connected is set only when Refresh returns normally;
// exception holds the path carried by AgentLaunchException and stays empty when none was thrown.
struct Outcome {
    bool connected = false;
    int lastError = 0;
    std::string exception;
};

Outcome RefreshAs(const AgentTree& tree, const std::string& locale, const std::string& session = "S1") {
    AgentServer* server = new AgentServer(tree.reference, locale, "default", kAgentTransportHttp, session);
    // The server is reference counted, so the helper takes its own reference and gives it back at
    // the end instead of deleting the object.
    server->AddRef();
    Outcome o;
    try {
        server->Refresh();
        o.connected = true;
    } catch (const AgentLaunchException& e) {
        o.exception = e.path();
    }
    // The error is read after success and failure alike, and before Release, which may destroy the
    // server.
    o.lastError = server->statusCheck().GetLastError();
    server->Release();
    return o;
}

bool Holds(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(AgentLaunch, AsRootOnlyAnAgentNobodyElseCouldReplaceStarts) {
    // The root rule applies only to an effective user id of 0, and giving the app to another owner
    // needs root too. Without root the test fails here instead of passing on launches the rule
    // never judged.
    ASSERT_EQ(geteuid(), 0u) << "these are the root launches (CI runs as root)";
    struct Case {
        const char* what;
        // Makes one change to a valid tree; a null function leaves it as built. Mode 0775 adds the
        // group's write bit, while 0757 keeps the group from writing and opens the folder to
        // others.
        std::function<void(AgentTree&)> change;
        std::string named;  // the path the warning names, relative to the root; "" when it starts
    } cases[] = {
        {"a valid one", nullptr, ""},
        {"under a group-writable folder of the family folder",
         [](AgentTree& t) { chmod(t.agentFolder.c_str(), 0775); }, "/Apps/Zentrove/Agent"},
        {"under a folder writable by others", [](AgentTree& t) { chmod(t.family.c_str(), 0757); },
         "/Apps/Zentrove"},
        {"owned by 65534", [](AgentTree& t) { ASSERT_EQ(lchown(t.agentApp.c_str(), 65534, 65534), 0); },
         "/Apps/Zentrove/Agent/Agent.app"},
        {"reached through a symbolic link",
         [](AgentTree& t) {
             // The folder moves aside and a link takes its name, so the old path still leads to
             // the same files. The launch must be refused for the link itself, and the warning
             // names the link, not its target.
             std::filesystem::rename(t.agentFolder, t.family + "/Real");
             std::filesystem::create_directory_symlink("Real", t.agentFolder);
         },
         "/Apps/Zentrove/Agent"},
        {"named by an override outside the family folder",
         [](AgentTree& t) {
             t.InstallAgent(t.dir / "Outside/Agent.app");
             // Adding the outside app to the list makes a start of it count as well; otherwise the
             // check for no starts would look at the regular Agent alone.
             t.launchedApps.push_back(t.dir / "Outside/Agent.app");
             // The slash binds before the plus, so the line written is agentdir= followed by the
             // full path of the Outside folder and a line end. A failed ASSERT here leaves the
             // lambda only, not the test.
             ASSERT_TRUE(zn::test::WriteFile(t.family + "/Setup.DEBUG", "agentdir=" + t.dir / "Outside\n"));
             t.reference = t.family + "/Setup.app";
         },
         "/Outside/Agent.app/Contents/MacOS/agent-standin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new tree for each case keeps changed modes, owners and links from carrying over into
        // the next one.
        AgentTree tree;
        if (c.change)
            c.change(tree);
        ScopedEnv platformRoot("ZENTROVE_PLATFORM_ROOT", tree.dir.path());
        ScopedSettings settings(200, c.named.empty() ? 20000 : 200);
        KeptLog log;
        const Outcome o = RefreshAs(tree, "enUS");
        size_t starts = 0;
        for (const std::string& app : tree.launchedApps)
            starts += tree.Starts(app).size();
        if (c.named.empty()) {
            EXPECT_TRUE(o.connected) << log.Text();
            EXPECT_EQ(starts, 1u);
            continue;
        }
        EXPECT_FALSE(o.connected);
        EXPECT_EQ(o.lastError, 2115);
        EXPECT_EQ(starts, 0u) << "something was launched";
        // The space after the path closes it. Without it, the case expecting /Apps/Zentrove would
        // also accept a warning about /Apps/Zentrove/Agent.
        const std::string warning =
            "3 Main: Not launching the Agent with administrator rights: " + tree.dir.path() + c.named + " ";
        EXPECT_TRUE(Holds(log.Text(), warning)) << log.Text();
    }
}

TEST(AgentLaunch, ThroughTheElevationHelperTheUsersOwnAgentStarts) {
    ASSERT_EQ(geteuid(), 0u) << "dropping to 65534 needs root (CI runs as root)";
    // The user's tree; the real root's folders above it show as the overflow id
    // inside the helper's user namespace, which the rule does not look at.
    AgentTree tree(true);
    const std::string helper = tree.dir / "fake-elevate";
    const std::string probe = tree.dir / "agent-connect-probe";
    std::filesystem::copy_file(BuildDir() + "/tools/fake-elevate/fake-elevate", helper);
    std::filesystem::copy_file(BuildDir() + "/agent/agent-connect-probe", probe);
    tree.Settle();
    ScopedEnv platformRoot("ZENTROVE_PLATFORM_ROOT", tree.dir.path());
    ScopedEnv mode("FAKE_ELEVATE_MODE", "grant");
    // The connection is made by the probe, a separate process, so the settings for it are passed
    // through the environment.
    ScopedEnv probeTimeout("ZENTROVE_AGENT_PROBE_TIMEOUT_MS", "2000");
    ScopedEnv wait("ZENTROVE_AGENT_LAUNCH_WAIT_MS", "20000");
    const std::string out = tree.dir / "probe.json";
    const auto status =
        zn::test::RunCommand({helper, probe, tree.reference, "enUS", "S1", "default", out}, true);
    ASSERT_TRUE(status.ExitedWith(0)) << status.Describe();
    // With exceptions turned off, text that is not JSON gives a discarded value. The is_object
    // check then fails and prints the raw output, where a throw would hide it.
    const Json held = Json::parse(zn::test::ReadFile(out), nullptr, false);
    ASSERT_TRUE(held.is_object()) << zn::test::ReadFile(out);
    // An effective id of 0 in the probe shows that this was a launch as root. Without this check
    // the test could pass as a plain launch by the user.
    EXPECT_EQ(held["euid"], 0) << "the helper made no user namespace";
    EXPECT_EQ(held["ok"], true) << held.dump();
    EXPECT_EQ(held["game_status"], 200);
    const std::vector<Json> starts = tree.Starts();
    ASSERT_EQ(starts.size(), 1u);
    // The three are the program, the locale and the session; the default channel adds no switch.
    EXPECT_EQ(starts[0]["argv"].size(), 3u);
}

TEST(AgentLaunch, ALineBreakInAnOptionRefusesARootLaunchAndIsDroppedFromAPlainOne) {
    ASSERT_EQ(geteuid(), 0u) << "both sides need root to begin with (CI runs as root)";
    const std::string exe = "/Contents/MacOS/agent-standin";
    for (const char* option : {"locale", "session"}) {
        SCOPED_TRACE(option);
        // One option at a time holds the break, a bare \n in the locale or \r\n in the session.
        // The other stays valid, so the plain launch can show that it is still passed on.
        const bool inLocale = std::string(option) == "locale";
        const std::string locale = inLocale ? "en\n--evil" : "enUS";
        const std::string session = inLocale ? "S1" : "S1\r\n--evil";
        {
            AgentTree tree;
            ScopedEnv platformRoot("ZENTROVE_PLATFORM_ROOT", tree.dir.path());
            ScopedSettings settings(200, 200);
            KeptLog log;
            const Outcome o = RefreshAs(tree, locale, session);
            EXPECT_FALSE(o.connected);
            EXPECT_EQ(o.lastError, 2115);
            EXPECT_TRUE(tree.Starts().empty()) << "launched as root";
            EXPECT_TRUE(Holds(log.Text(),
                              std::string("3 Main: Not launching the Agent with administrator rights: its ") +
                                  option + " option holds a line break"))
                << log.Text();
            // The log names the option but must not repeat its value, whose line break would put
            // the rest of the text on a log line of its own.
            EXPECT_FALSE(Holds(log.Text(), "evil"));
        }
        {
            // The second half runs in its own scope, with a new tree and its own environment, so
            // nothing from the refused launch can count as a start here.
            AgentTree tree(true);
            ScopedEnv platformRoot("ZENTROVE_PLATFORM_ROOT", tree.dir.path());
            ScopedEnv probeTimeout("ZENTROVE_AGENT_PROBE_TIMEOUT_MS", "2000");
            ScopedEnv wait("ZENTROVE_AGENT_LAUNCH_WAIT_MS", "20000");
            const std::string out = tree.dir / "probe.json";
            // The probe is run directly, without the elevation helper, so the same value meets the
            // rule for plain launches: the Agent starts without that option.
            const auto status = zn::test::RunCommand(
                {BuildDir() + "/agent/agent-connect-probe", tree.reference, locale, session, "default", out},
                true);
            ASSERT_TRUE(status.ExitedWith(0)) << status.Describe();
            const Json held = Json::parse(zn::test::ReadFile(out), nullptr, false);
            EXPECT_EQ(held["ok"], true) << held.dump();
            const std::vector<Json> starts = tree.Starts();
            ASSERT_EQ(starts.size(), 1u);
            // The option disappears as a whole and is not cut at the break. A bad locale leaves
            // the program and --session=S1, with no --locale=en.
            const Json expected = inLocale ? Json::array({tree.agentApp + exe, "--session=S1"})
                                           : Json::array({tree.agentApp + exe, "--locale=enUS"});
            EXPECT_EQ(starts[0]["argv"], expected);
            // Comparing the whole array also proves that there was exactly one warning.
            EXPECT_EQ(held["warnings"], Json::array({std::string("Launching the Agent without its ") +
                                                     option + " option: the value holds a line break"}));
        }
    }
}

}  // namespace
}  // namespace Agent::test

namespace Agent::test {
namespace {

TEST(AgentLaunch, TheChannelChoosesTheSwitchAndTheDefaultNone) {
    ASSERT_EQ(geteuid(), 0u) << "CI runs as root";
    struct Case {
        std::string text;  // "" : the number below, as it is
        int number;
        // Text is matched without regard to case, as "BETA" and "DeFault" show. An unset channel
        // is not the same as the default one: number 0 without text still passes --switcherretail,
        // while "default" passes no switch.
        int channel;
        const char* switchArgument;  // null: none
    } cases[] = {
        {"default", 0, kAgentChannelDefault, nullptr},
        {"DeFault", 0, kAgentChannelDefault, nullptr},
        {"BETA", 0, kAgentChannelBeta, "--switcherbeta"},
        {"ptr", 0, kAgentChannelPtr, "--switcherptr"},
        {"retail", 0, kAgentChannelRetail, "--switcherretail"},
        {"", 0, kAgentChannelUnset, "--switcherretail"},
        {"", 4, kAgentChannelPtr, "--switcherptr"},
    };
    for (const Case& c : cases) {
        // Two rows have no text, so the number is needed to tell them apart: they show as "/0" and
        // "/4".
        SCOPED_TRACE(c.text + "/" + std::to_string(c.number));
        AgentTree tree;
        ScopedEnv platformRoot("ZENTROVE_PLATFORM_ROOT", tree.dir.path());
        ScopedSettings settings(2000, 20000);
        // Create takes the channel as a number or as text, and the type of the last argument picks
        // the overload. The empty string before it is the session.
        auto check = c.text.empty()
                         ? AsyncStatusCheck::Create("emberwild", tree.reference, "deDE", "", c.number)
                         : AsyncStatusCheck::Create("emberwild", tree.reference, "deDE", "", c.text);
        // The channel is read before Check runs, so it must already be settled when the object is
        // created.
        EXPECT_EQ(check->GetImpl().channel, c.channel);
        ASSERT_TRUE(check->Check(false));
        const std::vector<Json> starts = tree.Starts();
        ASSERT_EQ(starts.size(), 1u);
        // The arrays are compared element by element, so the order counts too: program, locale,
        // then the switch if there is one.
        Json expected = Json::array({tree.agentApp + "/Contents/MacOS/agent-standin", "--locale=deDE"});
        if (c.switchArgument)
            expected.push_back(c.switchArgument);
        EXPECT_EQ(starts[0]["argv"], expected);  // no session given, none passed
    }
}

}  // namespace
}  // namespace Agent::test
