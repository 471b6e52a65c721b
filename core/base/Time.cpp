/*
 * Turns two raw sources, a monotonic tick counter and the wall clock, into core time, and converts
 * core time to and from other scales. The first call that needs the time base captures one reading
 * of each source; Now() then adds the ticks elapsed since to the captured wall time. Calendar
 * conversions go through whole Unix seconds and the C library's UTC functions, with the
 * nanoseconds carried separately. HTTP dates are formatted and parsed on top of those calendar
 * conversions.
 */
#include "core/base/Time.h"

#include <strings.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <thread>

#include "core/base/ClockSources.h"
#include "core/util/StringUtil.h"

namespace Corvanth::Time {

namespace {

uint64_t SystemTicks() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Shifts Unix time to the 2000 epoch: 946684801.5 Unix seconds become 1,500,000,000.
int64_t SystemWallClock() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * kNanosecondsPerSecond + static_cast<int64_t>(tv.tv_usec) * 1000 -
           kUnixEpochToCoreEpochSeconds * kNanosecondsPerSecond;
}

// The monotonic clock ticks in nanoseconds: the rates are exact integers, so
// the conversions below divide instead of multiplying by rounded fractions
// (which would lose whole milliseconds to truncation).
constexpr uint64_t kTicksPerSecond = 1000000000;

enum : int { kNoBase = 0, kCapturing = 1, kReady = 2 };

// `state` guards the two plain fields. Only the thread that moved it from kNoBase to kCapturing
// writes them, and others read them only after seeing kReady.
struct TimeBase {
    std::atomic<int> state;
    uint64_t baseTicks;
    int64_t baseCore;
};

// Zero initialisation leaves `state` at 0, so kNoBase has to keep that value.
constinit TimeBase gBase = {};
constinit std::atomic<internal::TickSource> gTickSource{nullptr};
constinit std::atomic<internal::WallSource> gWallSource{nullptr};

uint64_t ReadTicks() {
    internal::TickSource source = gTickSource.load(std::memory_order_acquire);
    return source ? source() : SystemTicks();
}

int64_t ReadWallClock() {
    internal::WallSource source = gWallSource.load(std::memory_order_acquire);
    return source ? source() : SystemWallClock();
}

// The first caller captures the base; callers that arrive meanwhile wait for
// it, so that nobody reads a half-written base.
const TimeBase& Base() {
    if (gBase.state.load(std::memory_order_acquire) == kReady)
        return gBase;
    int expected = kNoBase;
    // Exactly one thread wins this exchange and captures. A replaced clock source must not call
    // Now() or another function that needs the base: during the capture it would wait for itself
    // forever.
    if (gBase.state.compare_exchange_strong(expected, kCapturing, std::memory_order_acquire)) {
        gBase.baseTicks = ReadTicks();
        gBase.baseCore = ReadWallClock();
        // The release store pairs with the acquire loads above and below, so a thread that sees
        // kReady also sees both base values.
        gBase.state.store(kReady, std::memory_order_release);
    } else {
        while (gBase.state.load(std::memory_order_acquire) != kReady)
            std::this_thread::yield();
    }
    return gBase;
}

// Rounds towards minus infinity, where C++ division rounds towards zero. With b = 1000000000, a =
// -1 gives -1 here and 999999999 from FloorMod, so instants before 2000 keep a non-negative
// fraction. FloorMod expects a positive b.
int64_t FloorDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

int64_t FloorMod(int64_t a, int64_t b) {
    int64_t r = a % b;
    return r < 0 ? r + b : r;
}

int64_t Saturate(__int128 v) {
    if (v > INT64_MAX)
        return INT64_MAX;
    if (v < INT64_MIN)
        return INT64_MIN;
    return static_cast<int64_t>(v);
}

int ClampInt(int64_t v) {
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

constexpr const char* kWeekdays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

namespace internal {

void SetClockSourcesForTesting(TickSource ticks, WallSource wall) {
    gTickSource.store(ticks, std::memory_order_release);
    gWallSource.store(wall, std::memory_order_release);
    ResetTimeBaseForTesting();
}

void ResetTimeBaseForTesting() {
    gBase.state.store(kNoBase, std::memory_order_release);
}

}  // namespace internal

void InitTimeBase() {
    Base();
}

// With a base of 500 ticks and core time 1000, a reading of 800 ticks gives 1300.
int64_t Now() {
    const TimeBase& base = Base();
    return base.baseCore + static_cast<int64_t>(ReadTicks() - base.baseTicks);
}

uint64_t NanosecondsSinceBoot() {
    Base();
    return ReadTicks();
}

uint64_t MicrosecondsSinceBoot() {
    Base();
    return ReadTicks() / (kTicksPerSecond / 1000000);
}

// Divides in 64 bits and truncates afterwards, so the result wraps cleanly from 4294967295 to 0.
uint32_t MillisecondsSinceBoot() {
    Base();
    return static_cast<uint32_t>(ReadTicks() / (kTicksPerSecond / 1000));
}

uint32_t SecondsSinceBoot() {
    Base();
    return static_cast<uint32_t>(ReadTicks() / kTicksPerSecond);
}

// Reads the counter without capturing the time base, unlike the functions around it.
uint64_t MachineTime() {
    return ReadTicks();
}

uint64_t TicksPerSecond() {
    Base();
    return kTicksPerSecond;
}

uint64_t TicksToNanoseconds(uint64_t ticks) {
    Base();
    return ticks;
}

void ToCalendar(int64_t t, Calendar* out) {
    int64_t seconds = FloorDiv(t, kNanosecondsPerSecond) + kUnixEpochToCoreEpochSeconds;
    // The clamp limits the dates to 1901-12-13 through 2038-01-19. The nanosecond below still
    // comes from the unclamped `t`.
    if (seconds > INT32_MAX)
        seconds = INT32_MAX;
    if (seconds < INT32_MIN)
        seconds = INT32_MIN;
    time_t s = static_cast<time_t>(seconds);
    tm fields{};
    gmtime_r(&s, &fields);
    out->year = fields.tm_year + 1900;
    out->month = fields.tm_mon + 1;
    out->day = fields.tm_mday;
    out->hour = fields.tm_hour;
    out->minute = fields.tm_min;
    out->second = fields.tm_sec;
    out->nanosecond = static_cast<int32_t>(FloorMod(t, kNanosecondsPerSecond));
    out->weekday = fields.tm_wday;
    out->dayOfYear = fields.tm_yday;
}

// Relies on timegm to carry out-of-range fields: month 13 of 2014 becomes January 2015. The
// nanosecond is simply added, so 1500000000 moves the result on by a second and a half. Weekday
// and day of year are ignored.
int64_t FromCalendar(const Calendar& calendar) {
    tm fields{};
    // Subtracting in 64 bits keeps a year near INT_MIN from overflowing before the clamp.
    fields.tm_year = ClampInt(static_cast<int64_t>(calendar.year) - 1900);
    fields.tm_mon = ClampInt(static_cast<int64_t>(calendar.month) - 1);
    fields.tm_mday = calendar.day;
    fields.tm_hour = calendar.hour;
    fields.tm_min = calendar.minute;
    fields.tm_sec = calendar.second;
    int64_t seconds = static_cast<int64_t>(timegm(&fields));
    // A far-off year times 1000000000 doesn't fit in 64 bits, so the product is formed in 128 bits
    // and then saturated.
    return Saturate(static_cast<__int128>(seconds - kUnixEpochToCoreEpochSeconds) * kNanosecondsPerSecond +
                    calendar.nanosecond);
}

// Moving the date to the core epoch leaves just the nanoseconds since midnight: 13:45:30 gives
// 49500 seconds' worth, the 30 seconds being dropped.
int64_t NowTimeOfDay() {
    Calendar c;
    ToCalendar(Now(), &c);
    c.year = 2000;
    c.month = 1;
    c.day = 1;
    c.second = 0;
    c.nanosecond = 0;
    return FromCalendar(c);
}

// Rounds down, so -1 gives 946684799, the last second of 1999.
int64_t ToUnixTime(int64_t t) {
    return FloorDiv(t, kNanosecondsPerSecond) + kUnixEpochToCoreEpochSeconds;
}

int64_t FromUnixTime(int64_t seconds) {
    // The limits are the first and last whole seconds whose core time fits: INT64_MAX holds
    // 9223372036 full seconds, and adding 946684800 gives 10170056836. The multiplication below
    // therefore can't overflow.
    if (seconds < -8276687236)
        return INT64_MIN;
    if (seconds > 10170056836)
        return INT64_MAX;
    return (seconds - kUnixEpochToCoreEpochSeconds) * kNanosecondsPerSecond;
}

int64_t ToFileTime(int64_t t) {
    return FloorDiv(t, 100) + kFileTimeToCoreEpoch;
}

int64_t FromFileTime(int64_t fileTime) {
    // These limits follow the same way from INT64_MAX / 100 = 92233720368547758 intervals on
    // either side of the epoch constant.
    if (fileTime < 33677863631452242)
        return INT64_MIN;
    if (fileTime > 218145304368547758)
        return INT64_MAX;
    return (fileTime - kFileTimeToCoreEpoch) * 100;
}

// In a zone one hour ahead, the local fields read 13:00 when UTC reads 12:00, which gives 3600
// seconds.
int64_t LocalOffset() {
    time_t now = static_cast<time_t>(ToUnixTime(Now()));
    tm local{};
    tm utc{};
    localtime_r(&now, &local);
    gmtime_r(&now, &utc);
    // Both breakdowns read back as UTC: their difference is the zone's offset.
    return (static_cast<int64_t>(timegm(&local)) - static_cast<int64_t>(timegm(&utc))) *
           kNanosecondsPerSecond;
}

// Applies the offset in force now, not the one at `t`, so a summer instant converted in winter
// gets the winter offset.
int64_t UtcToLocal(int64_t t) {
    return t + LocalOffset();
}

int64_t LocalToUtc(int64_t t) {
    return t - LocalOffset();
}

// Weekday and day of year count too, so a calendar filled in by hand without them differs from the
// one ToCalendar gives for the same instant.
bool CalendarEqual(const Calendar& a, const Calendar& b) {
    return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
           a.minute == b.minute && a.second == b.second && a.nanosecond == b.nanosecond &&
           a.weekday == b.weekday && a.dayOfYear == b.dayOfYear;
}

// ToCalendar keeps the weekday in 0-6 and the month in 1-12, so both table lookups stay in range.
// Its clamp applies here as well: later instants print as 19 Jan 2038 03:14:07. The name tables
// keep the text independent of the locale.
void FormatHttpDate(int64_t t, char* buffer, int size) {
    Calendar c;
    ToCalendar(t, &c);
    Util::StrPrintf(buffer, size, "%s, %02d %s %04d %02d:%02d:%02d GMT", kWeekdays[c.weekday], c.day,
                    kMonths[c.month - 1], c.year, c.hour, c.minute, c.second);
}

namespace {

// A decimal number after optional blanks, stopping at the first non-digit.
// Saturates instead of overflowing on absurdly long digit runs.
int ReadNumber(const char* p) {
    while (*p == ' ' || *p == '\t')
        ++p;
    int64_t v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        // Once nine significant digits are held, further ones are skipped, so the result is at
        // most 999999999 and fits an int.
        if (v < 100000000)
            v = v * 10 + (*p - '0');
    }
    return static_cast<int>(v);
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// 1-12, or 0 for an unknown name.
int ReadMonth(const char* p) {
    for (int i = 0; i < 12; ++i) {
        if (::strncasecmp(p, kMonths[i], 3) == 0)
            return i + 1;
    }
    return 0;
}

}  // namespace

// The fourth character tells the three forms apart: a blank, a comma, or a further letter of a
// full weekday name. Each form then reads its fields at fixed offsets, which is why the length is
// checked first. The weekday and the zone aren't checked.
int64_t ParseHttpDate(const char* text) {
    if (text == nullptr)
        return 0;
    const size_t length = std::strlen(text);
    if (length < 4)
        return 0;
    const char* day;
    const char* month;
    const char* time;
    const char* year;
    if (text[3] == ' ') {
        // asctime: "Sun Nov  6 08:49:37 1994"; the year ends at 23.
        if (length < 24)
            return 0;
        day = text + 8;
        month = text + 4;
        time = text + 11;
        year = text + 20;
    } else if (text[3] == ',') {
        // RFC 1123: "Sun, 06 Nov 1994 08:49:37 GMT"; the seconds end at 24.
        if (length < 25)
            return 0;
        day = text + 5;
        month = text + 8;
        year = text + 12;
        time = text + 17;
    } else {
        // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT".
        const char* comma = std::strchr(text, ',');
        // From the comma on, ", 06-Nov-94 08:49:37 GMT" is exactly 24 characters; the weekday
        // before it varies in length, so offsets count from the comma.
        if (comma == nullptr || std::strlen(comma) != 24)
            return 0;
        day = comma + 2;
        month = comma + 5;
        year = comma + 9;
        time = comma + 12;
    }
    Calendar c{};
    c.month = ReadMonth(month);
    if (c.month == 0)
        return 0;
    c.day = ReadNumber(day);
    c.year = ReadNumber(year);
    // No digit in third place means a two-digit year: 94 becomes 1994, 68 becomes 2068 and 69
    // becomes 1969.
    if (!IsDigit(year[2]))
        c.year += c.year < 69 ? 2000 : 1900;
    c.hour = ReadNumber(time);
    c.minute = ReadNumber(time + 3);
    c.second = ReadNumber(time + 6);
    c.nanosecond = 0;
    // Day and time values aren't range-checked, so FromCalendar carries them over: 31 Feb 2015
    // comes out as 3 March.
    return FromCalendar(c);
}

}  // namespace Corvanth::Time
