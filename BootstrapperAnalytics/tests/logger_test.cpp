/*
 * Drives loggers with sinks that write each call into a journal, then compares the journal with
 * the exact calls expected. A logger gets sinks by name from the registry through the live
 * Analytics instance, or takes them directly; its Put calls pass each value on to its sinks at
 * once, and its end dispatches them with the instance's processor. The instance must therefore
 * still exist when a logger ends, and a second one may not be created beside it. The registry,
 * list fields and the context printer are also tested without a logger.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "BootstrapperAnalytics/Analytics.h"
#include "BootstrapperAnalytics/AnalyticsEventProcessor.h"
#include "BootstrapperAnalytics/Logger.h"
#include "BootstrapperAnalytics/SinkRegistry.h"
#include "BootstrapperAnalytics/tests/LogCapture.h"
#include "core/log/Sinks.h"

namespace zta::analytics {
namespace {

using test::LogCapture;
using test::LoggedLine;

// A sink that notes every call, prefixed with its label, in a journal that
// several sinks may share; so the journal shows the order across sinks too.
class RecordingSink final : public Sink {
  public:
    // The journal is borrowed, not owned, and must outlive the sink. Sharing one between sinks is
    // what makes their relative order visible.
    RecordingSink(std::string label, std::vector<std::string>* journal)
        : label_(std::move(label)), journal_(journal) {}

    // Writes the three switches as digits in the order enabled, logPacket, logResponse: "settings
    // 101" means enabled, packets not logged, responses logged.
    void ApplySettings(const AnalyticsSettings& s) override {
        Note("settings " + std::to_string(s.enabled) + std::to_string(s.logPacket) +
             std::to_string(s.logResponse));
    }
    void SetType(const std::string& type) override { Note("type " + type); }
    // Each overload notes its own type name, so a value that reaches the wrong overload shows up
    // even when its digits are the same.
    void Write(const Field<int32_t>& f) override { Note("int32 " + f.name + "=" + std::to_string(f.value)); }
    void Write(const Field<int64_t>& f) override { Note("int64 " + f.name + "=" + std::to_string(f.value)); }
    void Write(const Field<uint32_t>& f) override {
        Note("uint32 " + f.name + "=" + std::to_string(f.value));
    }
    void Write(const Field<uint64_t>& f) override {
        Note("uint64 " + f.name + "=" + std::to_string(f.value));
    }
    void Write(const Field<float>& f) override { Note("float " + f.name + "=" + std::to_string(f.value)); }
    void Write(const Field<double>& f) override { Note("double " + f.name + "=" + std::to_string(f.value)); }
    void Write(const Field<bool>& f) override { Note("bool " + f.name + "=" + (f.value ? "true" : "false")); }
    void Write(const Field<std::string>& f) override { Note("string " + f.name + "=" + f.value); }
    void WriteCustomVariables(const Field<std::vector<CustomVariable>>& f) override {
        Note("custom " + f.name + "=" + std::to_string(f.value.size()));
    }
    void SetContext(const Context& context) override {
        Note("context " + std::to_string(context.session_id));
    }
    // Notes whether the pointer is the fixture's processor rather than its address, which would
    // change from run to run.
    void Dispatch(RequestProcessor* processor) override {
        Note(std::string("dispatch ") +
             (processor == expectedProcessor ? "with the processor" : "elsewhere"));
    }

    // Static because the factories create the sinks and take no processor. The fixture sets it for
    // the length of one test.
    static inline RequestProcessor* expectedProcessor = nullptr;

  private:
    void Note(const std::string& what) { journal_->push_back(label_ + ": " + what); }

    std::string label_;
    std::vector<std::string>* journal_;
};

// The label is copied into the factory, since the argument is often a temporary that is gone when
// the registry calls it. The journal is captured as a pointer, so all sinks made here write to the
// same one.
SinkFactory RecordingFactory(const std::string& label, std::vector<std::string>* journal) {
    return [label, journal] { return boost::make_shared<RecordingSink>(label, journal); };
}

// A registered instance over a real processor, as the analytics manager builds it.
class LoggerTest : public ::testing::Test {
  protected:
    // Members are constructed before this body runs, so the address is that of a finished
    // processor. The destructor clears it again, so no later test compares against a dead object.
    LoggerTest() { RecordingSink::expectedProcessor = &processor; }
    ~LoggerTest() override { RecordingSink::expectedProcessor = nullptr; }

    // The caller holds the instance and so decides when it ends. Kept in a local of the test body,
    // it goes before the fixture's processor and registry, to which it was given pointers. The
    // default settings appear in the journal as "settings 100".
    std::unique_ptr<Analytics> Register(const AnalyticsSettings& settings = {}) {
        return std::make_unique<Analytics>(&processor, &registry, settings);
    }

    AnalyticsEventProcessor processor;
    SinkRegistry registry;
    std::vector<std::string> journal;
};

// Sinks must take turns within each call: BI then GA for the type, BI then GA for the next field,
// and so on, rather than one sink receiving the whole event first.
TEST_F(LoggerTest, EverySinkOfOneLoggerGetsEveryFieldInTheOrderTheSinksWereAdded) {
    ASSERT_TRUE(registry.Register("BI", RecordingFactory("BI", &journal)));
    ASSERT_TRUE(registry.Register("GA", RecordingFactory("GA", &journal)));
    const auto analytics = Register({/*enabled=*/true, /*logPacket=*/false, /*logResponse=*/true});
    Context context;
    context.session_id = 42;
    {
        Logger logger;
        logger.SetSinkType("BI")
            .AddSink(boost::shared_ptr<Sink>())
            .SetSinkType("GA");  // null sinks are skipped
        logger.PutType("event")
            .PutString({"category", "App_Error"})
            .PutInt32({"bootstrapper_version", 2696})
            .PutBool({"is_igr_mode", true})
            .PutContext(context)
            .PutUInt64({"timestamp", 7})
            .PutCustomVariables({"custom_variables", {{3, "BootstrapperVersion", 2, "1.0.0.2696"}}});
        // Two sinks with eight entries each: the settings, the type, four fields, the context and
        // the custom variables. The two dispatch entries appear once the block closes, which makes
        // 18.
        EXPECT_EQ(journal.size(), 16u) << "nothing is dispatched before the logger ends";
    }
    const std::vector<std::string> each = {
        "settings 101",
        "type event",
        "string category=App_Error",
        "int32 bootstrapper_version=2696",
        "bool is_igr_mode=true",
        "context 42",
        "uint64 timestamp=7",
        "custom custom_variables=1",
        "dispatch with the processor",
    };
    std::vector<std::string> expected;
    // Expands the nine entries into BI and GA pairs, the order in which the sinks were added.
    for (const std::string& what : each) {
        expected.push_back("BI: " + what);
        expected.push_back("GA: " + what);
    }
    EXPECT_EQ(journal, expected);
}

// The instance is needed for the error line: without one, an unknown name passes silently, as the
// next test shows. The failed lookup leaves the logger usable, and PutType on it does nothing.
TEST_F(LoggerTest, UnknownSinkTypeIsLoggedAndTheEmptyLoggerWarnsAtItsEnd) {
    ASSERT_TRUE(registry.Register("BI", RecordingFactory("BI", &journal)));
    const auto analytics = Register();
    LogCapture log;
    {
        Logger logger;
        logger.SetSinkType("bi");  // names compare with case
        logger.PutType("event");
    }
    EXPECT_TRUE(journal.empty());
    EXPECT_EQ(log.Lines(),
              (std::vector<LoggedLine>{
                  {zntv::log::kLevelError, "Unable to set sink type on logger, sink type unknown. type=bi"},
                  {zntv::log::kLevelWarning, "No sinks available for dispatch"}}));
}

// The loggers are temporaries and end with their statement, so dispatch is attempted before the
// checks. Neither the registered name nor the unknown one yields a sink or an error line, and the
// two lookups together give a single warning, from the logger's end.
TEST_F(LoggerTest, WithoutAnInstanceALoggerGetsNoSinksByNameAndAddedOnesNoSettings) {
    ASSERT_TRUE(registry.Register("BI", RecordingFactory("BI", &journal)));
    LogCapture log;
    { Logger().SetSinkType("BI").SetSinkType("unknown"); }
    EXPECT_TRUE(journal.empty());
    EXPECT_EQ(log.Lines(),
              (std::vector<LoggedLine>{{zntv::log::kLevelWarning, "No sinks available for dispatch"}}));

    // A sink added directly is written to, but without an instance it is not
    // dispatched: there is no processor to send through.
    { Logger().AddSink(boost::make_shared<RecordingSink>("own", &journal)).PutType("pageview"); }
    // One entry is the whole point: no "settings" before it, as there is no instance to take them
    // from, and no "dispatch" after it.
    EXPECT_EQ(journal, std::vector<std::string>{"own: type pageview"});
}

TEST_F(LoggerTest, LoggerThatOutlivesTheInstanceDispatchesAndLogsNothing) {
    ASSERT_TRUE(registry.Register("BI", RecordingFactory("BI", &journal)));
    auto analytics = Register();
    LogCapture log;
    // Held by pointer so that the test can end it after the instance, the reverse of the usual
    // order.
    auto logger = std::make_unique<Logger>();
    logger->SetSinkType("BI").PutType("BootstrapperSession");
    analytics.reset();
    EXPECT_EQ(Analytics::Instance(), nullptr);
    logger.reset();
    // The settings and the type arrived while the instance was alive; the missing dispatch entry
    // shows that the event is dropped. The logger does have a sink, so it gives no warning either.
    EXPECT_EQ(journal, (std::vector<std::string>{"BI: settings 100", "BI: type BootstrapperSession"}));
    EXPECT_TRUE(log.Lines().empty());

    // The place is free again for the next instance.
    const auto next = Register();
    EXPECT_EQ(Analytics::Instance(), next.get());
}

// A refused registration returns false and leaves the first factory in place, which the "first:"
// label on the sinks made later confirms.
TEST(SinkRegistry, FirstRegistrationOfANameWinsAndUnknownNamesMakeNothing) {
    std::vector<std::string> journal;
    SinkRegistry registry;
    EXPECT_TRUE(registry.Register("BI", RecordingFactory("first", &journal)));
    EXPECT_FALSE(registry.Register("BI", RecordingFactory("second", &journal)));
    EXPECT_TRUE(registry.Register("GA", RecordingFactory("ga", &journal)));
    EXPECT_TRUE(registry.Contains("BI"));
    EXPECT_FALSE(registry.Contains("Bi"));

    registry.Create("BI")->PutType("x");
    registry.Create("BI")->PutType("y");  // a new sink each time
    // An unknown name gives a null pointer, so a caller has to check before using the result.
    // Names are compared with case here too.
    EXPECT_EQ(registry.Create("Bi"), nullptr);
    EXPECT_EQ(registry.Create(""), nullptr);
    EXPECT_EQ(journal, (std::vector<std::string>{"first: type x", "first: type y"}));

    std::vector<boost::shared_ptr<Sink>> all;
    // Makes one new sink for each registered name; the refused second "BI" does not count, so
    // there are two.
    registry.CreateAll(all);
    ASSERT_EQ(all.size(), 2u);
    for (const auto& sink : all)
        sink->PutType("z");
    // The first two entries have a known order and stay put; sorting from index 2 touches just the
    // pair made by CreateAll.
    std::sort(journal.begin() + 2, journal.end());  // the map's order is its own
    EXPECT_EQ(journal,
              (std::vector<std::string>{"first: type x", "first: type y", "first: type z", "ga: type z"}));
}

// An empty list leaves no trace at all, not even its name, so the first call adds nothing to the
// journal. The bits check that vector<bool>, which has no real bool elements, still arrives as
// single bools, and the largest uint64_t checks that no signed type lies on the way.
TEST(Sink, ListFieldsArriveAsRepeatedFieldsOfOneNameInOrder) {
    std::vector<std::string> journal;
    RecordingSink sink("s", &journal);
    sink.PutList(Field<std::vector<std::string>>{"tags", {}})
        .PutList(Field<std::vector<std::string>>{"tags", {"a", "b", "c"}})
        .PutList(Field<std::vector<bool>>{"bits", {true, false, false, true}})
        .PutList(Field<std::vector<int32_t>>{"n", {-1, 2}})
        .PutList(Field<std::vector<uint64_t>>{"big", {18446744073709551615ull}});
    EXPECT_EQ(journal, (std::vector<std::string>{"s: string tags=a", "s: string tags=b", "s: string tags=c",
                                                 "s: bool bits=true", "s: bool bits=false",
                                                 "s: bool bits=false", "s: bool bits=true", "s: int32 n=-1",
                                                 "s: int32 n=2", "s: uint64 big=18446744073709551615"}));
}

TEST(Context, PrinterWritesEveryFieldUnderItsLabel) {
    Context initial;  // the session's context before the session starts
    // Set by hand: this is the id reported before a session, while the remaining fields print as
    // the zeros and empty strings of a new Context.
    initial.session_id = 4294967295u;
    std::ostringstream out;
    out << initial;
    EXPECT_EQ(out.str(),
              "{session_id:4294967295, zntv_account_id:0, rngseed:0, version:, locale:, region:, igr_mode:0, "
              "screen_width:0, screen_height:0}");

    // Fields are filled in a different order from the printed one, so the output must follow the
    // printer's own order. The label for account_id is "zntv_account_id", the flag prints as 1,
    // and client_id is left out.
    Context filled;
    filled.igr_mode = true;
    filled.screen_width = 1920;
    filled.screen_height = -1;
    filled.session_id = 18446744073709551615ull;
    filled.account_id = 7;
    filled.rngseed = 12;
    filled.version = "1.0.0.2696";
    filled.locale = "enUS";
    filled.region = "US";
    filled.client_id = "not printed";
    std::ostringstream more;
    more << filled;
    EXPECT_EQ(
        more.str(),
        "{session_id:18446744073709551615, zntv_account_id:7, rngseed:12, version:1.0.0.2696, locale:enUS, "
        "region:US, igr_mode:1, screen_width:1920, screen_height:-1}");
}

TEST(AnalyticsDeathTest, SecondInstanceEndsTheProcessAfterTheFatalLine) {
    SinkRegistry registry;
    // A null processor is enough because nothing is dispatched here.
    AnalyticsEventProcessor* none = nullptr;
    Analytics first(none, &registry, {});
    EXPECT_EQ(Analytics::Instance(), &first);
    // The statement runs in a child process, so the added log sink and the death do not affect
    // this one. The first instance must still be alive at this point, or the second would simply
    // take the free place. The pattern ties the message to its level letter and its category.
    EXPECT_DEATH(
        {
            zntv::log::AddSink(new zntv::log::DebugSink);  // standard error, where the death test looks
            Analytics second(none, &registry, {});
        },
        "F .*\\[Analytics\\].* An Analytics instance already exists");
}

}  // namespace
}  // namespace zta::analytics
