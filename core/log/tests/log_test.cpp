/*
 * Checks the logging core: the text form of an entry, the conversion of times, and the way from a
 * statement's stream expression to the registered sinks. A typical test registers a sink that
 * notes what it receives in a SinkRecord, makes statements and reads the entries or formatted
 * lines back. The registry is shared by the process, so tests that touch it use the LogTest
 * fixture, while the formatting and time tests stand alone. Order matters throughout: a sink gets
 * nothing logged before AddSink, and Shutdown stops and deletes sinks only after EnableLogging.
 */
#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <iomanip>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>

#include "core/log/Log.h"
#include "core/log/Sinks.h"
#include "core/log/internal/TimeText.h"
#include "core/log/tests/RecordingSink.h"
#include "tools/testsupport/TestSupport.h"

namespace zntv::log {
namespace {

using test::LogTest;
using test::RecordingSink;
using test::SinkRecord;

// constinit makes the source ready before dynamic initialisation, so the statements below can use
// it. The tests rely on both numbers: a debug statement must pass in spite of the Info default,
// and 7 must show up as the context of an entry.
constinit const LogSource kQuietSource("Quiet", kLevelInfo, 7);

// Statements made while the program's static objects are still being built,
// through a source of this unit and one of the library's unit. Each counts
// itself from its stream expression, which runs only when the statement does.
constinit int g_staticStatements = 0;
int CountStatement() {
    return ++g_staticStatements;
}
// The lambda is called on the spot, so both statements run while this constant is being
// initialised. The result, checked in a later test, is 2 if both stream expressions were
// evaluated.
const int kStatementsDuringStaticInit = [] {
    ZNTV_LOG(kQuietSource, kLevelInfo) << "static " << CountStatement();
    ZNTV_LOG(MainSource, kLevelInfo) << "static " << CountStatement();
    return g_staticStatements;
}();

// Fixed time and thread make the formatted text predictable. An empty `file` means that the entry
// has no file part, whatever `line` holds.
Entry FixedEntry(int32_t level, const std::string& message, const std::string& file = "", int32_t line = 0) {
    Entry entry;
    entry.source = "Main";
    entry.time = "2026-12-17 09:51:30.123456";
    entry.level = level;
    entry.thread = "0x1a2b";
    entry.message = message;
    entry.file = file;
    entry.line = line;
    return entry;
}

std::string Format(const Entry& entry) {
    std::ostringstream text;
    FormatLogEntry(text, entry);
    return text.str();
}

// The expected texts have no newline at the end; a sink that writes lines has to add it. With an
// empty message the text still ends in the space after the thread. Levels 6 and -1 lie just
// outside the letters at either end.
TEST(FormatLogEntry, WritesTheTextFormWithFileAndLineOnlyWhenAFileIsSet) {
    const std::string body = " 2026-12-17 09:51:30.123456 [Main] {0x1a2b} ";
    const std::string message = "Bootstrapper work completed. Shutting down.";
    struct Case {
        Entry entry;
        std::string text;
    } cases[] = {
        {FixedEntry(kLevelInfo, message), "I" + body + message},
        {FixedEntry(kLevelInfo, message, "x", 12), "I" + body + message + " (x:12)"},
        {FixedEntry(kLevelNone, ""), "N" + body},
        {FixedEntry(kLevelDebug, "d"), "D" + body + "d"},
        {FixedEntry(kLevelWarning, "w"), "W" + body + "w"},
        {FixedEntry(kLevelError, "e"), "E" + body + "e"},
        {FixedEntry(kLevelFatal, "f"), "F" + body + "f"},
        // No letter exists beyond the table; the text stays readable.
        {FixedEntry(6, "x"), "?" + body + "x"},
        {FixedEntry(-1, "x"), "?" + body + "x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Format(c.entry), c.text);
}

TEST(LogTimeText, IsUtcWithTruncatedMicroseconds) {
    // tm counts years from 1900 and months from zero, so 11 is December.
    tm fields{};
    fields.tm_year = 2026 - 1900;
    fields.tm_mon = 11;
    fields.tm_mday = 17;
    fields.tm_hour = 9;
    fields.tm_min = 51;
    fields.tm_sec = 30;
    // Core time is in nanoseconds since 2000-01-01 UTC, which is 946684800 in Unix seconds. timegm
    // reads the fields as UTC, so the time zone of the machine does not matter.
    const int64_t at2026 = (static_cast<int64_t>(timegm(&fields)) - 946684800) * 1000000000;
    // Times before the epoch round down, not towards zero: -1 ns belongs to the last microsecond
    // of 1999. Digits below a microsecond are cut off: 123456789 ns gives .123456, and 999 ns
    // gives .000000.
    struct Case {
        int64_t coreTime;
        const char* text;
    } cases[] = {
        {0, "2000-01-01 00:00:00.000000"},
        {-1, "1999-12-31 23:59:59.999999"},
        {at2026 + 123456789, "2026-12-17 09:51:30.123456"},
        {at2026 + 999, "2026-12-17 09:51:30.000000"},
    };
    for (const auto& c : cases) {
        // One more than the text length, for the closing NUL that EXPECT_STREQ needs.
        char text[internal::kTimeTextLength + 1];
        internal::FormatTimeText(c.coreTime, text);
        EXPECT_STREQ(text, c.text);
    }
}

// The cached form converts the calendar once a second; whatever order the
// instants come in, its text must be the uncached one.
TEST(LogTimeText, CachedFormGivesTheSameTextInAnyOrderOfInstants) {
    constexpr int64_t kSecond = 1000000000;
    const int64_t at2026 = 851514690 * kSecond;  // 2026-12-25 11:51:30
    // Neighbours in this list matter, since each instant meets the cache that the one before left
    // behind. INT64_MAX followed by INT64_MIN is a step too large for an int64_t to hold.
    const int64_t instants[] = {
        at2026,
        at2026 + 1000,               // same second
        at2026 + kSecond - 1,        // its last nanosecond
        at2026 + kSecond,            // the next second
        at2026 - 1,                  // back to the one before
        at2026 + 5 * kSecond + 999,  // a jump, microseconds 0
        0,
        -1,  // before the epoch: the previous second
        -kSecond,
        -kSecond - 1,
        4200000000 * kSecond,  // beyond the 32-bit seconds the calendar takes
        4200000000 * kSecond + 7000,
        INT64_MAX,
        INT64_MIN,
        at2026 + 123456789,
    };
    // One cache serves the whole loop; a new one for each instant would not show a stale second
    // being reused.
    internal::TimeTextCache cache;
    for (const int64_t instant : instants) {
        char plain[internal::kTimeTextLength + 1];
        char cached[internal::kTimeTextLength + 1];
        internal::FormatTimeText(instant, plain);
        internal::FormatTimeText(instant, cache, cached);
        EXPECT_STREQ(cached, plain) << instant;
    }
}

// The stamp's whole second must lie between two readings of the clock, one taken before and one
// after.
TEST(LogTimeText, CurrentTimestampIsTheWallClock) {
    const time_t before = time(nullptr);
    const std::string stamp = GetTimestamp();
    const time_t after = time(nullptr);
    ASSERT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6})"))) << stamp;
    tm fields{};
    // strptime stops in front of the fraction and returns a pointer to it, so a non-null result
    // means that the date and time were read. timegm then takes them as UTC, and a stamp in local
    // time would fall outside the bounds wherever the zone has an offset.
    ASSERT_NE(strptime(stamp.c_str(), "%Y-%m-%d %H:%M:%S", &fields), nullptr);
    const time_t stamped = timegm(&fields);
    EXPECT_GE(stamped, before);
    EXPECT_LE(stamped, after);
}

TEST(LogThreadIdText, IsTheThreadHandleWrittenAsAPointer) {
    std::ostringstream expected;
    // The cast selects the stream's pointer output, which gives the 0x form.
    expected << reinterpret_cast<const void*>(pthread_self());
    const std::string text = GetThreadIdText();
    EXPECT_EQ(text, expected.str());
    EXPECT_TRUE(std::regex_match(text, std::regex("0x[0-9a-f]+"))) << text;
    // A new Entry already carries the identifier of the thread that constructs it.
    EXPECT_EQ(Entry().thread, text);
}

TEST_F(LogTest, StatementsDuringStaticInitialisationAreDroppedAndLoggingWorksAfterwards) {
    EXPECT_EQ(kStatementsDuringStaticInit, 2);
    SinkRecord& record = NewRecord();
    AddSink(new RecordingSink(&record));
    ZNTV_LOG(MainSource, kLevelInfo) << "later";
    // One entry, not three: the two early statements were not stored up for the first sink to be
    // registered.
    ASSERT_EQ(record.entries.size(), 1u);
    EXPECT_EQ(record.entries[0].message, "later");
}

// The source's own context, 7, is passed on until EnableLogging; after that the entry has 0.
// Nothing else about the source changes, as its name in the second entry shows.
TEST_F(LogTest, ContextIsTheSourcesUntilLoggingIsEnabled) {
    SinkRecord& record = NewRecord();
    AddSink(new RecordingSink(&record));
    ZNTV_LOG(kQuietSource, kLevelInfo) << "before";
    EnableLogging();
    ZNTV_LOG(kQuietSource, kLevelInfo) << "after";
    ASSERT_EQ(record.entries.size(), 2u);
    EXPECT_EQ(record.entries[0].context, 7);
    EXPECT_EQ(record.entries[1].context, 0);
    EXPECT_EQ(record.entries[1].source, "Quiet");
    EXPECT_EQ(record.entries[1].file, "");
    EXPECT_EQ(record.entries[1].line, 0);
}

TEST_F(LogTest, EveryLevelFromOneIsWrittenWhateverTheSourcesDefault) {
    SinkRecord& record = NewRecord();
    AddSink(new RecordingSink(&record));
    // Counts how often a stream expression is evaluated. The level-0 statement must not call
    // `part`, so the debug statement gets 1 and the fatal one gets 2.
    int evaluated = 0;
    auto part = [&evaluated] { return ++evaluated; };
    ZNTV_LOG(kQuietSource, kLevelNone) << "never " << part();
    ZNTV_LOG(kQuietSource, kLevelDebug) << "debug " << part();
    ZNTV_LOG(MainSource, kLevelFatal) << "fatal " << part();
    EXPECT_EQ(evaluated, 2);  // the level-0 statement evaluated nothing
    ASSERT_EQ(record.entries.size(), 2u);
    EXPECT_EQ(record.entries[0].message, "debug 1");
    EXPECT_EQ(record.entries[0].level, kLevelDebug);
    EXPECT_EQ(record.entries[1].message, "fatal 2");
    EXPECT_EQ(record.entries[1].source, "Main");
}

TEST_F(LogTest, MessageEndsAtTheFirstNul) {
    SinkRecord& record = NewRecord();
    AddSink(new RecordingSink(&record));
    // Without the length, the string would already end at the NUL and the stream would get a
    // single byte. Here it gets three, and the entry keeps "a".
    ZNTV_LOG(MainSource, kLevelInfo) << std::string("a\0b", 3);
    ASSERT_EQ(record.entries.size(), 1u);
    EXPECT_EQ(record.entries[0].message, "a");
}

// A type with a stream operator of its own, to show that a statement accepts whatever a
// std::ostream accepts.
struct Point {
    int x, y;
};
std::ostream& operator<<(std::ostream& out, const Point& p) {
    return out << '(' << p.x << ", " << p.y << ')';
}
// An unscoped enum has no operator here and is written as its number, 3.
enum Colour { kRed = 3 };

// Hands the same parts to a fresh std::ostringstream and to one statement; the
// statement's message must be the stream's text up to its first NUL. The
// statements run one after the other on one thread, so a format that one
// leaves behind shows in the next.
template <typename... Parts>
void ExpectTheTextOfAFreshStream(const SinkRecord& record, Parts... parts) {
    int index = 0;
    // `write` is generic, so the same parts can go first to the reference stream and then to the
    // statement's stream.
    auto one = [&](auto write) {
        std::ostringstream fresh;
        write(fresh);
        std::string expected = fresh.str();
        // Without a NUL, find returns npos and substr keeps the whole text.
        expected = expected.substr(0, expected.find('\0'));
        const size_t before = record.entries.size();
        {
            // The entry is sent when `statement` is destroyed at the end of this block, so the
            // record can be checked right after it.
            LogStream statement(MainSource, kLevelInfo);
            write(statement.stream());
        }
        ASSERT_EQ(record.entries.size(), before + 1);
        EXPECT_EQ(record.entries.back().message, expected) << "parts " << index;
        ++index;
    };
    (one(parts), ...);
}

TEST_F(LogTest, MessageIsTheTextAFreshStreamMakesOfTheSameParts) {
    SinkRecord& record = NewRecord();
    AddSink(new RecordingSink(&record));
    // An array that is not const, so that a plain char* is written as well as a string literal.
    char writable[] = "writable";
    // A typed variable, because the stream has to see a null const char* and not the nullptr
    // literal. The failure this sets must not carry over to the next statement.
    const char* const noText = nullptr;
    ExpectTheTextOfAFreshStream(
        record, [](auto& s) { s << 0 << ' ' << -1 << ' ' << INT_MIN << ' ' << INT_MAX; },
        [](auto& s) { s << LLONG_MIN << ' ' << ULLONG_MAX << ' ' << short{-5} << ' ' << uint16_t{65535}; },
        [](auto& s) {
            // All three character types are written as characters and bool as a digit, giving
            // "xyz10".
            s << 'x' << static_cast<signed char>('y') << static_cast<unsigned char>('z') << true << false;
        },
        [&](auto& s) { s << "literal " << writable << ' ' << std::string("a\0b", 3); },
        [](auto& s) { s << std::string_view("view") << std::string() << "" << 7u << 8l << 9ul; },
        [&](auto& s) { s << "before " << noText << "after"; },  // the stream refuses the rest
        [](auto& s) { s << 3.14159265 << ' ' << 1e20 << ' ' << 0.1f << ' ' << -0.0 << ' ' << 2.0 / 3; },
        [](auto& s) {
            // How a null pointer prints is up to the standard library, one reason to compare with
            // a real stream instead of a fixed text.
            s << reinterpret_cast<const void*>(0x1234) << ' ' << static_cast<const void*>(nullptr);
        },
        [](auto& s) {
            // Gives "3 (1, -2)".
            s << kRed << ' ' << Point{1, -2};
        },
        [](auto& s) { s << std::hex << 255 << ' ' << -1 << ' ' << std::showbase << std::uppercase << 3054; },
        [](auto& s) { s << std::setw(6) << 42 << '|' << std::setfill('*') << std::setw(4) << "ab" << '|'; },
        [](auto& s) {
            // setw holds for one insertion while std::left stays: the result is "c", four spaces,
            // "|", "s", two spaces, "|".
            s << std::left << std::setw(5) << 'c' << '|' << std::setw(3) << std::string("s") << '|';
        },
        [](auto& s) { s << std::boolalpha << true << ' ' << std::showpos << 5 << ' ' << std::oct << 8; },
        [](auto& s) {
            // The precision means three significant digits at first and three decimals after
            // std::fixed: "0.667 1.500". std::endl flushes the stream, but that must not end the
            // statement: the newline and "next" belong to the same single entry.
            s << std::setprecision(3) << 2.0 / 3 << std::fixed << ' ' << 1.5 << std::endl << "next";
        },
        // Nothing of the formats above is left for the next statement.
        [](auto& s) { s << 255 << ' ' << 2.0 / 3 << ' ' << true << ' ' << 'c' << ' ' << 42; });
}

TEST_F(LogTest, StatementMadeInsideAnotherOneIsAStatementOfItsOwn) {
    SinkRecord& record = NewRecord();
    AddSink(new RecordingSink(&record));
    // Runs while the outer statement is half built, with "outer 1 " already streamed. The inner
    // statement ends first and so reaches the sink first. If the two shared one text buffer, their
    // words would mix.
    auto inner = [] {
        ZNTV_LOG(kQuietSource, kLevelInfo) << "inner " << 2;
        return "part";
    };
    ZNTV_LOG(MainSource, kLevelInfo) << "outer " << 1 << ' ' << inner() << " end";
    // Shows that the thread's logging state is back to normal once the nested pair has ended.
    ZNTV_LOG(MainSource, kLevelInfo) << "after";
    ASSERT_EQ(record.entries.size(), 3u);
    EXPECT_EQ(record.entries[0].message, "inner 2");
    EXPECT_EQ(record.entries[0].source, "Quiet");
    EXPECT_EQ(record.entries[1].message, "outer 1 part end");
    EXPECT_EQ(record.entries[1].source, "Main");
    EXPECT_EQ(record.entries[2].message, "after");
    for (const auto& entry : record.entries)
        EXPECT_EQ(entry.thread, GetThreadIdText());
}

TEST_F(LogTest, ShutdownFromInsideAStatementDropsItAndLeavesTheNextOneWhole) {
    SinkRecord& first = NewRecord();
    // Shutdown does nothing unless logging is enabled, so without this call the sink would stay
    // and receive the statement.
    EnableLogging();
    AddSink(new RecordingSink(&first));
    // Called from within a stream expression, so the sink is already deleted when the outer
    // statement ends. That statement must find no sink and must not touch the old one.
    auto stop = [] {
        Shutdown();
        return "gone";
    };
    ZNTV_LOG(MainSource, kLevelInfo) << "dropped " << stop();
    EXPECT_EQ(first.deletions, 1);
    EXPECT_TRUE(first.entries.empty());

    // The registry after a Shutdown is empty but usable: a new sink receives statements even
    // though logging has not been enabled again.
    SinkRecord& second = NewRecord();
    AddSink(new RecordingSink(&second));
    ZNTV_LOG(MainSource, kLevelInfo) << "next " << 3;
    ASSERT_EQ(second.entries.size(), 1u);
    EXPECT_EQ(second.entries[0].message, "next 3");
    EXPECT_EQ(second.entries[0].thread, GetThreadIdText());
}

TEST_F(LogTest, LongMessageAndTheShortOnesAfterItAreEachWhole) {
    SinkRecord& record = NewRecord();
    AddSink(new RecordingSink(&record));
    std::string longText(300000, 'x');
    // Puts a changing letter at every thousandth place, 'a' at 0, 'b' at 1000 and 'a' again at
    // 26000, so that a block lost or moved inside the text shows up.
    for (size_t i = 0; i < longText.size(); i += 1000)
        longText[i] = static_cast<char>('a' + i / 1000 % 26);
    ZNTV_LOG(MainSource, kLevelInfo) << "short";
    ZNTV_LOG(MainSource, kLevelInfo) << longText << 1;
    ZNTV_LOG(MainSource, kLevelInfo) << "short " << 2;
    ASSERT_EQ(record.entries.size(), 3u);
    EXPECT_EQ(record.entries[0].message, "short");
    EXPECT_EQ(record.entries[1].message, longText + "1");
    EXPECT_EQ(record.entries[2].message, "short 2");
}

TEST_F(LogTest, FileAndLineFormCarriesThem) {
    SinkRecord& record = NewRecord();
    AddSink(new RecordingSink(&record));
    // The LogStream is a temporary that dies at the semicolon, and that is when the entry is sent.
    LogStream(MainSource, kLevelWarning, "x", 12).stream() << "m";
    // The thread's next statement has no file part again.
    ZNTV_LOG(MainSource, kLevelWarning) << "n";
    ASSERT_EQ(record.lines.size(), 2u);
    EXPECT_TRUE(record.lines[0].ends_with("} m (x:12)")) << record.lines[0];
    EXPECT_TRUE(record.lines[1].ends_with("} n")) << record.lines[1];
    EXPECT_EQ(record.entries[1].file, "");
    EXPECT_EQ(record.entries[1].line, 0);
}

TEST_F(LogTest, SinkRegisteredTwiceStartsTwiceButGetsEachRecordOnce) {
    SinkRecord& record = NewRecord();
    // The same pointer is registered twice. Start runs for both calls, but the sink must be held
    // once: otherwise it would get the record twice, and Shutdown would delete it twice.
    auto* sink = new RecordingSink(&record);
    AddSink(sink);
    AddSink(sink);
    ZNTV_LOG(MainSource, kLevelInfo) << "once";
    EXPECT_EQ(record.starts, 2);
    EXPECT_EQ(record.entries.size(), 1u);
    EnableLogging();
    Shutdown();
    EXPECT_EQ(record.deletions, 1);
}

TEST_F(LogTest, RemovingTheFirstOfThreeMovesTheLastIntoItsPlace) {
    // events_ belongs to the fixture and so outlives the test body. That matters because the
    // second and third sinks are still registered when the body ends, and they hold a pointer to
    // it.
    auto& order = events_;
    struct OrderSink : Sink {
        OrderSink(std::vector<std::string>* order, std::string name) : order(order), name(std::move(name)) {}
        void Write(const Entry&) override { order->push_back(name); }
        void Stop() override { order->push_back(name + " stopped"); }
        std::vector<std::string>* order;
        std::string name;
    };
    auto* first = new OrderSink(&order, "first");
    AddSink(first);
    AddSink(new OrderSink(&order, "second"));
    AddSink(new OrderSink(&order, "third"));
    // The list goes from first, second, third to third, second, and the next statement reaches the
    // sinks in that order. Stop is called before RemoveSink returns, so "first stopped" is the
    // first event.
    RemoveSink(first);
    ZNTV_LOG(MainSource, kLevelInfo) << "x";
    RemoveSink(first);  // no longer registered: nothing happens
    EXPECT_EQ(order, (std::vector<std::string>{"first stopped", "third", "second"}));
    delete first;  // ownership came back with RemoveSink
}

TEST_F(LogTest, ShutdownStopsAndDeletesSinksInOrderAndLaterStatementsAreDropped) {
    auto& events = events_;
    // Notes its own deletion as well, so the list of events shows how stopping and deleting follow
    // each other.
    struct EventSink : Sink {
        EventSink(std::vector<std::string>* events, std::string name)
            : events(events), name(std::move(name)) {}
        ~EventSink() override { events->push_back(name + " deleted"); }
        void Write(const Entry& entry) override { events->push_back(name + " " + entry.message); }
        void Stop() override { events->push_back(name + " stopped"); }
        std::vector<std::string>* events;
        std::string name;
    };
    EnableLogging();
    AddSink(new EventSink(&events, "a"));
    AddSink(new EventSink(&events, "b"));
    ZNTV_LOG(MainSource, kLevelInfo) << "1";
    Shutdown();
    ZNTV_LOG(MainSource, kLevelInfo) << "dropped";
    // Sinks are finished one at a time: "a" is stopped and deleted before "b" is stopped.
    // "dropped" appears nowhere.
    EXPECT_EQ(events,
              (std::vector<std::string>{"a 1", "b 1", "a stopped", "a deleted", "b stopped", "b deleted"}));

    // The next registry starts empty; a second Shutdown while not enabled leaves it alone.
    SinkRecord& record = NewRecord();
    AddSink(new RecordingSink(&record));
    Shutdown();
    ZNTV_LOG(MainSource, kLevelInfo) << "still registered";
    EXPECT_EQ(record.deletions, 0);
    ASSERT_EQ(record.entries.size(), 1u);
    EXPECT_EQ(record.entries[0].message, "still registered");
}

TEST_F(LogTest, DispatchEntryReachesEverySink) {
    SinkRecord& record = NewRecord();
    AddSink(new RecordingSink(&record));
    // The entry is passed on as it is: its fixed time and thread appear in the line, not those of
    // the moment of the call.
    DispatchEntry(FixedEntry(kLevelError, "made elsewhere"));
    ASSERT_EQ(record.lines.size(), 1u);
    EXPECT_EQ(record.lines[0], "E 2026-12-17 09:51:30.123456 [Main] {0x1a2b} made elsewhere");
}

TEST(DebugSink, PrintsOneLinePerRecordToStandardError) {
    zn::test::TempDir dir;
    const std::string path = dir / "stderr.txt";
    // Text still buffered for standard error has to go out before the switch, or it would end up
    // in the file.
    std::fflush(stderr);
    // Keeps the real standard error reachable, so it can be restored below.
    const int saved = dup(STDERR_FILENO);
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    dup2(file, STDERR_FILENO);
    // Descriptor 2 now refers to the same open file, so the first descriptor is no longer needed.
    close(file);
    {
        DebugSink sink;
        sink.Write(FixedEntry(kLevelInfo, "one"));
        sink.Write(FixedEntry(kLevelWarning, "two"));
    }
    // Restored before the check, so that a failure message goes to the real standard error and not
    // into the file. The sink is already destroyed by then.
    dup2(saved, STDERR_FILENO);
    close(saved);
    EXPECT_EQ(zn::test::ReadFile(path),
              "I 2026-12-17 09:51:30.123456 [Main] {0x1a2b} one\n"
              "W 2026-12-17 09:51:30.123456 [Main] {0x1a2b} two\n");
}

}  // namespace
}  // namespace zntv::log
