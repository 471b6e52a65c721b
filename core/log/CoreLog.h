// The core's dated log files (`Corvanth::Log`).
//
// A caller writes a formatted line to a numbered log (the log index) and names
// the file by a template that may hold a folder and the date codes %Y and %T.
// Files open lazily, at most 16 at once; a file's first line in a run is
// preceded by a start header (later new files get a daily header), every line by
// a UTC time prefix; a background thread closes files left open or idle too long.
// Each index has options; a zero option of an index other than 0 falls back to
// index 0. Index 4 hands the text to a registered callback instead of a file.
// The format supplies its own line end.
//
// One recursive mutex guards everything; any thread may call any function. After
// `Shutdown` (run by the module registry at exit) every call answers false or
// does nothing; the shut-down state stays readable for the rest of the process.
#pragma once

#include <cstdarg>
#include <cstdint>

namespace Corvanth::Log {

enum OptionType : int {
    kOpenMode = 0,          // const char*, not copied
    kStartHeaderMaker = 1,  // HeaderMaker
    kDailyHeaderMaker = 2,  // HeaderMaker
    kDisabled = 3,          // 0 / 1
    kNoTimePrefix = 4,      // 0 / 1
    kMaxOpenTime = 5,       // milliseconds
    kMaxIdleTime = 6,       // milliseconds
    kBaseFolder = 7,        // const char*, copied with '\\' turned into '/'
};

// Makes a newly allocated (malloc) header text; the writer frees it.
using HeaderMaker = char* (*)();
// Receives the formatted text of index 4, with the mutex held.
using TextCallback = void (*)(const char* nameTemplate, const char* text);

void Printf(int index, const char* nameTemplate, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void VPrintf(int index, const char* nameTemplate, const char* format, va_list args);
// With the mutex held (after Lock).
void PrintfLocked(int index, const char* nameTemplate, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void VPrintfLocked(int index, const char* nameTemplate, const char* format, va_list args);
// Writes bytes as they are, the file opened in raw mode ("ab"); index 4 drops them.
void WriteRaw(int index, const char* nameTemplate, const void* bytes, int length);

// `value` is the option's integer or pointer value (see OptionType).
void SetOption(int index, int type, uintptr_t value);
void SetTextCallback(TextCallback callback);

void CloseIdleFiles();
void CloseAllFiles(int index);

const char* GetOpenMode(int index);
char* MakeStartHeader(int index);
char* MakeDailyHeader(int index);
int32_t GetMaxOpenTime(int index);
int32_t GetMaxIdleTime(int index);
const char* GetFolder(int index);
bool IsEnabled(int index);
bool IsTimePrefixEnabled(int index);
int GetLogCount();

// Starts the facility on first use, takes the mutex and makes room for the
// index; false, without locking, once the facility is shut down.
bool Lock(int index);
void Unlock();

// The default header texts (newly allocated).
char* DefaultStartHeader();
char* DefaultDailyHeader();

// Stops the flush thread, closes every file and frees the tables.
void Shutdown();
// Registers "Corvanth::Log" with Shutdown, using "Corvanth::Time".
void RegisterModule();

}  // namespace Corvanth::Log
