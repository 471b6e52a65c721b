// Time: the core's one representation of absolute time ("core time": signed
// 64-bit nanoseconds since 2000-01-01 00:00:00 UTC), monotonic clocks since
// boot for timeouts and measurements, calendar conversions, Unix and Windows
// file-time scales, the local offset, and HTTP dates.
//
// Every clock derives from the monotonic tick counter (CLOCK_MONOTONIC, one
// tick per nanosecond) and a time base captured once, by the first clock call
// of the process (safe when several threads make it together). Core time is
// the wall clock at that moment plus the monotonic time since, so it never
// runs backwards and ignores later changes of the system clock.
//
// The millisecond tick is 32 bits and wraps after about 49.7 days: compare
// ticks only through unsigned differences, (now - start) >= timeout.
//
// Everything here may be called from any thread.
#pragma once

#include <cstdint>

namespace Corvanth::Time {

inline constexpr int64_t kNanosecondsPerSecond = 1000000000;
// Seconds from 1970-01-01 to 2000-01-01.
inline constexpr int64_t kUnixEpochToCoreEpochSeconds = 946684800;
// 100-ns intervals from 1601-01-01 to 2000-01-01.
inline constexpr int64_t kFileTimeToCoreEpoch = 125911584000000000;

// Broken-down UTC time. Conversions into core time read the first seven fields.
struct Calendar {
    int32_t year;   // full, e.g. 2014
    int32_t month;  // 1-12
    int32_t day;    // 1-31
    int32_t hour;
    int32_t minute;
    int32_t second;
    int32_t nanosecond;
    int32_t weekday;    // 0 = Sunday
    int32_t dayOfYear;  // 0-based
};

// ---- Clocks ---------------------------------------------------------------

// Captures the time base unless it is captured already.
void InitTimeBase();
// Core time now.
int64_t Now();
uint64_t NanosecondsSinceBoot();
uint64_t MicrosecondsSinceBoot();
// The millisecond tick: truncated to 32 bits, wraps.
uint32_t MillisecondsSinceBoot();
uint32_t SecondsSinceBoot();
// The raw tick counter.
uint64_t MachineTime();
uint64_t TicksPerSecond();
uint64_t TicksToNanoseconds(uint64_t ticks);

// ---- Conversions -------------------------------------------------------------

// Seconds clamped to the signed 32-bit range of Unix time; the nanosecond is
// never negative (-1 gives 1999-12-31 23:59:59.999999999).
void ToCalendar(int64_t t, Calendar* out);
// Out-of-range fields are normalised; results beyond the int64 range saturate.
int64_t FromCalendar(const Calendar& calendar);
// The current UTC time of day to the minute, as core time on 2000-01-01.
int64_t NowTimeOfDay();
int64_t ToUnixTime(int64_t t);
// Saturates to the int64 limits outside the representable range.
int64_t FromUnixTime(int64_t seconds);
// 100-ns intervals since 1601-01-01.
int64_t ToFileTime(int64_t t);
// Saturates to the int64 limits outside the representable range.
int64_t FromFileTime(int64_t fileTime);
// Local time minus UTC at the current instant, in nanoseconds.
int64_t LocalOffset();
int64_t UtcToLocal(int64_t t);
int64_t LocalToUtc(int64_t t);
// All nine fields equal.
bool CalendarEqual(const Calendar& a, const Calendar& b);

// ---- HTTP dates ----------------------------------------------------------------

// Writes "Sun, 06 Nov 1994 08:49:37 GMT" (never more than `size` bytes,
// always terminated when size > 0).
void FormatHttpDate(int64_t t, char* buffer, int size);
// Reads the RFC 1123, RFC 850 and asctime forms; 0 for anything else,
// including a text too short for the fields its form reads and an unknown
// month name.
int64_t ParseHttpDate(const char* text);

}  // namespace Corvanth::Time
