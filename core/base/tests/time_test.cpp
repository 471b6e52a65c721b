/*
 * Tests the clocks, the calendar and scale conversions, and the reading and writing of HTTP dates.
 * Core time is a signed count of nanoseconds from 2000-01-01 00:00 UTC, and the expected values
 * rest on that. Tests on FakeClock set two globals in place of the system's clocks, so wraps and
 * jumps can be produced exactly. Now() fixes its base at the first use after the sources are set,
 * so such a test must fill in the fakes it depends on before its first clock call.
 */
#include "core/base/Time.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "core/base/ClockSources.h"

namespace Corvanth::Time {
namespace {

// One tick is one nanosecond. Neither fake is reset between tests.
uint64_t gFakeTicks = 0;
// Core time in nanoseconds since 2000, not Unix time: the first Now() returns it unchanged.
int64_t gFakeWall = 0;
uint64_t FakeTicks() {
    return gFakeTicks;
}
int64_t FakeWall() {
    return gFakeWall;
}

// Drives the clocks from the two fakes above; restores the system's at the end.
class FakeClock : public ::testing::Test {
  protected:
    // Setting the sources also drops the captured base, so each test starts Now() from its own
    // fakes.
    void SetUp() override { internal::SetClockSourcesForTesting(FakeTicks, FakeWall); }
    void TearDown() override { internal::SetClockSourcesForTesting(nullptr, nullptr); }
};

TEST_F(FakeClock, MillisecondTickWrapsAndUnsignedDifferencesSpanTheWrap) {
    // The largest 32-bit millisecond count, given in nanoseconds; one more millisecond wraps the
    // counter to 0.
    gFakeTicks = 4294967295ull * 1000000;
    EXPECT_EQ(MillisecondsSinceBoot(), 4294967295u);
    const uint32_t before = MillisecondsSinceBoot();
    gFakeTicks += 1000000;
    EXPECT_EQ(MillisecondsSinceBoot(), 0u);
    gFakeTicks += 9 * 1000000;
    // The counter now reads 9, and 9 - 4294967295 modulo 2^32 is 10, the milliseconds that really
    // passed. This holds for spans shorter than one full wrap.
    EXPECT_EQ(static_cast<uint32_t>(MillisecondsSinceBoot() - before), 10u);
}

TEST_F(FakeClock, UnitsTruncateWithoutLosingWholeUnits) {
    // Values whose products with decimal fractions round just below a whole unit.
    for (uint64_t ms : {3ull, 7ull, 1000ull, 4294967295ull, 123456789ull}) {
        gFakeTicks = ms * 1000000;
        EXPECT_EQ(MillisecondsSinceBoot(), static_cast<uint32_t>(ms));
        EXPECT_EQ(MicrosecondsSinceBoot(), ms * 1000);
        EXPECT_EQ(NanosecondsSinceBoot(), ms * 1000000);
        // One nanosecond short of the next millisecond, which must not be rounded up.
        gFakeTicks += 999999;
        EXPECT_EQ(MillisecondsSinceBoot(), static_cast<uint32_t>(ms));
    }
    // 90.999999999 seconds, which has to read as 90.
    gFakeTicks = 90 * 1000000000ull + 999999999;
    EXPECT_EQ(SecondsSinceBoot(), 90u);
    EXPECT_EQ(TicksPerSecond(), 1000000000u);
    EXPECT_EQ(TicksToNanoseconds(12345), 12345u);
    EXPECT_EQ(MachineTime(), gFakeTicks);
}

TEST_F(FakeClock, NowFollowsTheMonotonicClockNotLaterWallClockChanges) {
    gFakeTicks = 5000;
    // The first Now() pairs tick 5000 with this wall time; later calls add just the ticks elapsed
    // since.
    gFakeWall = 1000000000000;
    EXPECT_EQ(Now(), 1000000000000);
    // The wall clock jumps back; core time keeps running forward from its base.
    gFakeWall = 7;
    gFakeTicks = 5000 + 250;
    // 5250 - 5000 is 250 ticks past the base; the new wall value plays no part.
    EXPECT_EQ(Now(), 1000000000250);
}

TEST_F(FakeClock, NowTimeOfDayKeepsHoursAndMinutesOnly) {
    Calendar c{2014, 5, 17, 13, 47, 12, 500000000, 0, 0};
    gFakeWall = FromCalendar(c);
    // 13:47 is 49620 seconds into the day; the 12.5 seconds after it are dropped.
    EXPECT_EQ(NowTimeOfDay(), (13 * 3600 + 47 * 60) * kNanosecondsPerSecond);
}

TEST(Time, ClocksNeverRunBackwards) {
    int64_t last = Now();
    uint64_t lastNs = NanosecondsSinceBoot();
    for (int i = 0; i < 10000; ++i) {
        int64_t now = Now();
        uint64_t ns = NanosecondsSinceBoot();
        // Equality is allowed because two reads in a row can fall on the same tick.
        ASSERT_GE(now, last);
        ASSERT_GE(ns, lastNs);
        last = now;
        lastNs = ns;
    }
}

TEST(Time, NowStartsAtTheWallClock) {
    // Within a minute of the C library's clock (the base is taken once).
    int64_t unixNow = ToUnixTime(Now());
    EXPECT_LE(std::llabs(unixNow - static_cast<int64_t>(time(nullptr))), 60);
}

// The last two wanted fields are the weekday, with 0 for Sunday, and the day of the year counted
// from 0. Times before 2000 round down, so -1 is the last nanosecond of 1999 with a fraction of
// 999999999, not a negative one. Day 59 of 2000 is 29 February, as the year is a leap year.
TEST(Time, ToCalendarBreaksDownEdgesOfTheRange) {
    struct Case {
        int64_t t;
        Calendar want;
    } cases[] = {
        {0, {2000, 1, 1, 0, 0, 0, 0, 6, 0}},
        {-1, {1999, 12, 31, 23, 59, 59, 999999999, 5, 364}},
        {-kNanosecondsPerSecond, {1999, 12, 31, 23, 59, 59, 0, 5, 364}},
        {(31 + 28) * 86400 * kNanosecondsPerSecond + 5, {2000, 2, 29, 0, 0, 0, 5, 2, 59}},
        // Beyond the signed 32-bit Unix range the seconds are clamped.
        {INT64_MAX, {2038, 1, 19, 3, 14, 7, 854775807, 2, 18}},
        {INT64_MIN, {1901, 12, 13, 20, 45, 52, 145224192, 5, 346}},
    };
    // In the two extreme cases just the seconds are clamped and the fraction is kept. INT64_MAX is
    // 9223372036 seconds and 854775807 nanoseconds; INT64_MIN rounds down to -9223372037 seconds
    // plus 145224192 nanoseconds.
    for (const Case& c : cases) {
        Calendar got;
        ToCalendar(c.t, &got);
        EXPECT_TRUE(CalendarEqual(got, c.want))
            << c.t << ": " << got.year << "-" << got.month << "-" << got.day << " " << got.hour << ":"
            << got.minute << ":" << got.second << "." << got.nanosecond << " wd" << got.weekday << " yd"
            << got.dayOfYear;
    }
}

TEST(Time, FromCalendarInvertsToCalendarAndNormalises) {
    // A fixed seed, so a failure comes back on the next run.
    std::mt19937_64 rng(11);
    for (int i = 0; i < 10000; ++i) {
        // Instants within the signed 32-bit Unix range.
        int64_t seconds = static_cast<int64_t>(rng() % 4294967296ull) + INT32_MIN;
        // The fraction is below one second, so the instant stays inside the range. Outside it
        // ToCalendar would clamp the seconds and the way back could not give t.
        int64_t t = FromUnixTime(seconds) + static_cast<int64_t>(rng() % 1000000000);
        Calendar c;
        ToCalendar(t, &c);
        ASSERT_EQ(FromCalendar(c), t);
    }
    // Month 13 of 2000 carries over into January 2001.
    Calendar overflow{2000, 13, 1, 0, 0, 0, 0, 0, 0};
    Calendar normal{2001, 1, 1, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(FromCalendar(overflow), FromCalendar(normal));
    // 64 bits of nanoseconds reach about 292 years either side of 2000, so this year saturates.
    Calendar huge{INT32_MAX, 1, 1, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(FromCalendar(huge), INT64_MAX);
}

TEST(Time, UnixAndFileTimeScales) {
    // Rounds down, not towards zero: truncation would give 946684800, the same as for 0.
    EXPECT_EQ(ToUnixTime(-1), 946684799);
    EXPECT_EQ(ToUnixTime(0), 946684800);
    // File time counts units of 100 nanoseconds, and a part of a unit before 2000 also rounds
    // down.
    EXPECT_EQ(ToFileTime(-1), 125911583999999999);
    EXPECT_EQ(ToFileTime(0), 125911584000000000);
    EXPECT_EQ(FromUnixTime(0), -946684800000000000);
    EXPECT_EQ(FromUnixTime(946684800), 0);
    // The last second that fits: -8276687236 - 946684800 is -9223372036, and its nanoseconds still
    // fit in 64 bits. One second earlier they do not, and the result saturates. The upper limit
    // mirrors this at +9223372036.
    EXPECT_EQ(FromUnixTime(-8276687236), (-8276687236 - 946684800) * kNanosecondsPerSecond);
    EXPECT_EQ(FromUnixTime(-8276687237), INT64_MIN);
    EXPECT_EQ(FromUnixTime(10170056836), (10170056836 - 946684800) * kNanosecondsPerSecond);
    EXPECT_EQ(FromUnixTime(10170056837), INT64_MAX);
    EXPECT_EQ(FromFileTime(125911584000000000), 0);
    // Here the limit is 92233720368547758 units from 2000; times 100 that ends in 5800, just
    // inside the 64-bit limit.
    EXPECT_EQ(FromFileTime(33677863631452242), (33677863631452242 - 125911584000000000) * 100);
    EXPECT_EQ(FromFileTime(33677863631452241), INT64_MIN);
    EXPECT_EQ(FromFileTime(218145304368547758), (218145304368547758 - 125911584000000000) * 100);
    EXPECT_EQ(FromFileTime(218145304368547759), INT64_MAX);
    // A multiple of 100 survives the trip; other values would lose their last two digits.
    EXPECT_EQ(FromFileTime(ToFileTime(123456700)), 123456700);
}

TEST(Time, LocalOffsetFollowsTheZone) {
    const char* old = getenv("TZ");
    // Copied because setenv may invalidate the text getenv returned. After that, the old pointer
    // serves just to tell an unset TZ from an empty one.
    std::string saved = old ? old : "";
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(LocalOffset(), 0);
    // The number in a TZ string is what is added to local time to reach UTC, so a minus means
    // east.
    setenv("TZ", "XYZ-5", 1);  // five hours east of UTC, no daylight time
    tzset();
    EXPECT_EQ(LocalOffset(), 5 * 3600 * kNanosecondsPerSecond);
    EXPECT_EQ(UtcToLocal(0), 5 * 3600 * kNanosecondsPerSecond);
    EXPECT_EQ(LocalToUtc(0), -5 * 3600 * kNanosecondsPerSecond);
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    // Makes the C library take up the restored zone for the tests that follow.
    tzset();
}

TEST(HttpDate, FormatsTheRfc1123Form) {
    char buffer[64];
    FormatHttpDate(0, buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "Sat, 01 Jan 2000 00:00:00 GMT");
    FormatHttpDate(FromUnixTime(784111777), buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "Sun, 06 Nov 1994 08:49:37 GMT");
    char small[6];
    std::memset(small, 'x', sizeof small);
    // Size 5 holds four characters and the terminator; the sixth byte must keep its 'x'.
    FormatHttpDate(0, small, 5);
    EXPECT_STREQ(small, "Sat,");
    EXPECT_EQ(small[5], 'x');
}

TEST(HttpDate, ParsesAllThreeForms) {
    const int64_t want = FromUnixTime(784111777);
    // Names match without regard to case. Two-digit years turn at 69: 68 reads as 2068 and 69 as
    // 1969. Text after the first form is ignored, while even one space after the second makes it
    // fail. Failure answers 0, which is also the instant 2000-01-01 00:00:00.
    struct Case {
        const char* text;
        int64_t want;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", want},
        {"Sunday, 06-Nov-94 08:49:37 GMT", want},
        {"Sun Nov  6 08:49:37 1994", want},
        {"sun, 06 nOV 1994 08:49:37 GMT", want},
        {"Thursday, 01-Jan-68 00:00:00 GMT", FromUnixTime(3092601600)},
        {"Wednesday, 01-Jan-69 00:00:00 GMT", FromUnixTime(-31536000)},
        {"Sun, 06 Nov 1994 08:49:37 GMT trailing", want},
        {"Sun, 06 Foo 1994 08:49:37 GMT", 0},
        {"Sunday, 06-Nov-94 08:49:37 GMT ", 0},
        {"Sunday 06-Nov-94 08:49:37 GMT", 0},
        {"abc", 0},
        {"", 0},
        {nullptr, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParseHttpDate(c.text), c.want) << (c.text ? c.text : "(null)");
}

TEST(HttpDate, AbsurdYearsSaturateInsteadOfOverflowing) {
    EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 999999999999 08:49:37 GMT"), INT64_MAX);
}

// Formats in the two other spellings, from a breakdown.
std::string Rfc850(const Calendar& c) {
    static const char* days[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                 "Thursday", "Friday", "Saturday"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buffer[64];
    // Months count from 1, hence the minus 1 for the table. The year keeps two digits: 1994
    // becomes 94 and 2005 becomes 05.
    snprintf(buffer, sizeof buffer, "%s, %02d-%s-%02d %02d:%02d:%02d GMT", days[c.weekday], c.day,
             months[c.month - 1], c.year % 100, c.hour, c.minute, c.second);
    return buffer;
}

std::string Asctime(const Calendar& c) {
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buffer[64];
    // The day is padded with a space, not a zero, so the sixth gives two spaces after the month.
    snprintf(buffer, sizeof buffer, "%s %s %2d %02d:%02d:%02d %04d", days[c.weekday], months[c.month - 1],
             c.day, c.hour, c.minute, c.second, c.year);
    return buffer;
}

TEST(HttpDate, RandomInstantsRoundTripThroughEveryForm) {
    std::mt19937_64 rng(1994);
    const int64_t from = 0;         // 1970, in Unix seconds
    const int64_t to = 2145916800;  // 2038-01-01
    for (int i = 0; i < 100000; ++i) {
        // Whole seconds, because the text forms carry no fraction. The end of the range stays
        // below the point where ToCalendar clamps.
        const int64_t t = FromUnixTime(from + static_cast<int64_t>(rng() % static_cast<uint64_t>(to - from)));
        char text[64];
        FormatHttpDate(t, text, sizeof text);
        ASSERT_EQ(ParseHttpDate(text), t) << text;
        Calendar c;
        ToCalendar(t, &c);
        // Two-digit years stand for 1969-2068, which covers this range.
        ASSERT_EQ(ParseHttpDate(Rfc850(c).c_str()), t) << Rfc850(c);
        ASSERT_EQ(ParseHttpDate(Asctime(c).c_str()), t) << Asctime(c);
    }
}

TEST(HttpDate, PrefixesGiveZeroOrAValueWithoutReadingPastTheirEnd) {
    std::mt19937_64 rng(5);
    for (int i = 0; i < 300; ++i) {
        const int64_t t = FromUnixTime(static_cast<int64_t>(rng() % 2145916800));
        Calendar c;
        ToCalendar(t, &c);
        char formatted[64];
        FormatHttpDate(t, formatted, sizeof formatted);
        // The list of temporary strings lives until the loop ends, so the reference stays valid.
        for (const std::string& full : {std::string(formatted), Rfc850(c), Asctime(c)}) {
            // Runs from the empty text up to and including the full length, where the exact
            // instant is required.
            for (size_t n = 0; n <= full.size(); ++n) {
                // Each prefix in a heap block of exactly its size, so that asan sees any overread.
                std::unique_ptr<char[]> prefix(new char[n + 1]);
                std::memcpy(prefix.get(), full.data(), n);
                prefix[n] = '\0';
                int64_t got = ParseHttpDate(prefix.get());
                // A cut near the end can leave all the needed fields whole, so t is accepted as
                // well as 0, but no other time.
                if (n < full.size())
                    EXPECT_TRUE(got == 0 || got == t) << prefix.get();
                else
                    EXPECT_EQ(got, t);
            }
        }
    }
}

}  // namespace
}  // namespace Corvanth::Time
