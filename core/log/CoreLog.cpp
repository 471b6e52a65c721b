/*
 * Writes text and raw bytes to log files picked by an option index and a file name template. A
 * write takes the lock, which starts the system and prepares the index's options on first use,
 * then finds or opens a slot for the template, writes, flushes and unlocks. Files stay open
 * between writes until a background thread finds them too old or idle; the next write reopens
 * them. Options, slots and the text pool share one mutex, and the state word moves from 0 to 1 and
 * then to -1, after which writes are dropped.
 */
#include "core/log/CoreLog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/base/ModuleRegistry.h"
#include "core/base/Time.h"
#include "core/file/File.h"
#include "core/file/Paths.h"
#include "core/log/internal/CoreLogTesting.h"
#include "core/system/Process.h"
#include "core/thread/Lock.h"
#include "core/thread/Thread.h"

namespace Corvanth::Log {
namespace {

// Bounds how many log files are open at once; a further template takes over a slot in use.
constexpr int kSlotCount = 16;
constexpr int kMinOptionRecords = 6;
constexpr int kPathSize = 1024;
constexpr int kHeaderSize = 4096;
constexpr int kCallbackTextSize = 1024;
// The thread wakes every 100 ms but closes files only once more than 5000 ms have passed, so it
// notices a shutdown quickly without scanning the slots at each wake.
constexpr uint32_t kFlushPassMs = 5000;
constexpr uint32_t kFlushSleepMs = 100;
#if defined(ZN_SANITIZER_ADDRESS) || defined(ZN_SANITIZER_THREAD)
constexpr size_t kFlushStack = 1024 * 1024;  // sanitizer frames are much larger
#else
constexpr size_t kFlushStack = 64 * 1024;
#endif

// One log file and its template. Closing the file keeps the name, so a later write to the same
// template finds this slot again. `index` is the option index that last opened it, and its time
// limits decide when it closes.
struct Slot {
    const char* name;  // in the text pool; null while unused
    const char* path;  // in the text pool
    FILE* file;
    int32_t index;
    uint32_t openTick;
    uint32_t lastWriteTick;
    bool startHeaderWritten;
    bool rawMode;
};

// Settings of one log index. A null pointer or a zero time means "use record 0's value". `folder`
// is owned by the record and freed at shutdown, while `openMode` is only borrowed.
struct OptionRecord {
    const char* openMode;
    HeaderMaker startHeader;
    HeaderMaker dailyHeader;
    uint8_t disabled;
    uint8_t noTime;
    int32_t maxOpenTime;
    int32_t maxIdleTime;
    char* folder;
};

struct LogState {
    std::atomic<int32_t> state;  // 0 not started, 1 running, -1 shut down
    int64_t startTime;
    Slot slots[kSlotCount];
    char* pool;
    size_t poolUsed;
    size_t poolCapacity;
    int32_t optionCount;
    OptionRecord* options;
    pthread_mutex_t mutex;
    Corvanth::Thread::ThreadRecord* flushThread;
    bool threadStarted;
    std::atomic<bool> threadEnded;
};

// Static and never freed: after shutdown the state word stays readable, and the
// mutex stays valid for a caller that raced the shutdown (it re-checks the state).
constinit LogState g_log = {};
constinit TextCallback g_callback = nullptr;

// ---- Options ------------------------------------------------------------------

char* CopyFolder(const char* text) {
    // The copy has exactly the size of the input, so the normalized path is limited to the
    // original length.
    if (!text)
        return nullptr;
    size_t n = std::strlen(text) + 1;
    char* copy = static_cast<char*>(std::malloc(n));
    if (copy)
        Corvanth::File::NormalizePath(text, copy, static_cast<int>(n));
    return copy;
}

char* DefaultFolder() {
    char folder[kPathSize] = "";
    if (!Corvanth::Process::GetBundleDirectory(folder, sizeof folder))
        folder[0] = 0;
    return CopyFolder(folder);
}

// Grows the option table so that `index` exists; creates it with the defaults.
bool PrepareOptions(int index) {
    if (index < 0)
        return false;
    if (!g_log.options) {
        // A first use with index 2 creates 6 records, one with index 9 creates 10.
        int count = index + 1 > kMinOptionRecords ? index + 1 : kMinOptionRecords;
        auto* table =
            static_cast<OptionRecord*>(std::calloc(static_cast<size_t>(count), sizeof(OptionRecord)));
        if (!table)
            return false;
        table[0] =
            OptionRecord{"a", DefaultStartHeader, DefaultDailyHeader, 0, 0, 30000, 15000, DefaultFolder()};
        // Records 1 to 4 start as copies of record 0, but each needs a folder allocation of its
        // own, because SetOption and Shutdown free every record's folder separately.
        for (int i = 1; i <= 4; ++i) {
            table[i] = table[0];
            table[i].folder = CopyFolder(table[0].folder);
        }
        // With a limit of 1 ms, files of indexes 1 and 2 are closed at practically the next pass,
        // however recently they were written.
        table[1].maxOpenTime = 1;
        table[2].maxOpenTime = 1;
        table[3].disabled = 1;
        g_log.options = table;
        g_log.optionCount = count;
        return true;
    }
    if (index < g_log.optionCount)
        return true;
    int count = index + 1;
    // The table may move here, so a record pointer taken earlier must not be used after a call
    // that can grow it.
    auto* table = static_cast<OptionRecord*>(
        std::realloc(g_log.options, static_cast<size_t>(count) * sizeof(OptionRecord)));
    if (!table)
        return false;
    // Added records are zeroed, which makes the getters fall back to record 0 for them. Growing
    // from 6 records for index 9 clears records 6 to 9.
    std::memset(table + g_log.optionCount, 0,
                static_cast<size_t>(count - g_log.optionCount) * sizeof(OptionRecord));
    g_log.options = table;
    g_log.optionCount = count;
    return true;
}

const OptionRecord* Record(int index) {
    if (!g_log.options || index < 0 || index >= g_log.optionCount)
        return nullptr;
    return &g_log.options[index];
}

// Needs an existing table, which a successful Lock guarantees; the public getters check for it
// first.
const OptionRecord& Default() {
    return g_log.options[0];
}

// ---- Text pool ------------------------------------------------------------------

// Copies `text` into the pool; rebuilds it with only the live texts when full.
const char* PoolCopy(const char* text) {
    // The pool only appends, so texts of replaced slots stay as dead bytes until a rebuild. A
    // rebuild moves the live texts and frees the old block, so only the slots' own fields remain
    // valid afterwards.
    size_t length = std::strlen(text) + 1;
    if (g_log.poolUsed + length > g_log.poolCapacity) {
        // Texts the slots still refer to, and the caller's own pending texts.
        size_t live = length;
        for (const Slot& s : g_log.slots) {
            if (s.name)
                live += std::strlen(s.name) + 1;
            if (s.path)
                live += std::strlen(s.path) + 1;
        }
        size_t capacity = g_log.poolCapacity ? g_log.poolCapacity : 4096;
        while (capacity < live)
            capacity *= 2;
        // A rebuild at least doubles an existing pool, even when the live texts would fit. With
        // 4096 bytes full and 3000 live, the size becomes 8192, so rebuilds grow rarer; the first
        // pool is simply 4096.
        if (capacity <= g_log.poolCapacity)
            capacity *= 2;
        char* pool = static_cast<char*>(std::malloc(capacity));
        // Failure leaves the old pool and all slot pointers untouched, since nothing has been
        // moved yet.
        if (!pool)
            return nullptr;
        size_t used = 0;
        for (Slot& s : g_log.slots) {
            for (const char** field : {&s.name, &s.path}) {
                if (!*field)
                    continue;
                size_t n = std::strlen(*field) + 1;
                std::memcpy(pool + used, *field, n);
                *field = pool + used;
                used += n;
            }
        }
        std::free(g_log.pool);
        g_log.pool = pool;
        g_log.poolUsed = used;
        g_log.poolCapacity = capacity;
    }
    char* copy = g_log.pool + g_log.poolUsed;
    std::memcpy(copy, text, length);
    g_log.poolUsed += length;
    return copy;
}

// ---- Files ----------------------------------------------------------------------

void CloseSlot(Slot& slot) {
    if (slot.file) {
        std::fclose(slot.file);
        slot.file = nullptr;
    }
}

// Prefers the slot already holding the template, then an unused one, then the closed one idle
// longest, and only then closes the open file idle longest. The match ignores the option index, so
// two indexes with the same template share a slot.
Slot& ChooseSlot(const char* nameTemplate) {
    for (Slot& s : g_log.slots) {
        if (s.name && std::strcmp(s.name, nameTemplate) == 0)
            return s;
    }
    for (Slot& s : g_log.slots) {
        if (!s.name)
            return s;
    }
    uint32_t now = Corvanth::Time::MillisecondsSinceBoot();
    Slot* best = nullptr;
    for (Slot& s : g_log.slots) {
        // Unsigned subtraction gives the right age even after the tick counter wraps: written at
        // 4294967290 and checked at 10, the age is 16 ms.
        if (!s.file && (!best || now - s.lastWriteTick > now - best->lastWriteTick))
            best = &s;
    }
    if (best)
        return *best;
    for (Slot& s : g_log.slots) {
        if (!best || now - s.lastWriteTick > now - best->lastWriteTick)
            best = &s;
    }
    CloseSlot(*best);
    return *best;
}

// Expands %Y to a six-digit date, %T to date and time, and %% to a percent sign; other codes are
// dropped. The start time is used rather than the current one, so a template keeps the same file
// name for the whole run, even when reopened.
void AppendFileName(char* path, const char* name) {
    Corvanth::Time::Calendar c;
    Corvanth::Time::ToCalendar(g_log.startTime, &c);
    size_t at = std::strlen(path);
    for (const char* p = name; *p; ++p) {
        // The longest expansion, %T, takes 13 characters plus a terminator, so stopping below 20
        // free bytes keeps each step within the buffer. The rest of the name is cut off.
        if (kPathSize - at < 20)
            break;
        if (*p != '%') {
            path[at++] = *p;
            continue;
        }
        char code = p[1];
        if (!code)
            break;
        ++p;
        if (code == 'Y') {
            at += static_cast<size_t>(
                std::snprintf(path + at, kPathSize - at, "%02d%02d%02d", c.year % 100, c.month, c.day));
        } else if (code == 'T') {
            at +=
                static_cast<size_t>(std::snprintf(path + at, kPathSize - at, "%02d%02d%02d-%02d%02d%02d",
                                                  c.year % 100, c.month, c.day, c.hour, c.minute, c.second));
        } else if (code == '%') {
            path[at++] = '%';
        }
    }
    path[at] = 0;
}

// Builds the full path of a template into `out` (kPathSize), creating its folder.
void BuildPath(int index, const char* nameTemplate, char* out) {
    char copy[kPathSize + 1];
    Corvanth::File::NormalizePath(nameTemplate, copy, sizeof copy);
    char* lastSlash = std::strrchr(copy, '/');
    const char* folderPart = nullptr;
    const char* filePart = copy;
    if (lastSlash) {
        *lastSlash = 0;
        folderPart = copy;
        filePart = lastSlash + 1;
    }

    char base[kPathSize] = "";
    bool absoluteFolder = folderPart && Corvanth::File::IsAbsolutePath(folderPart);
    // An absolute folder in the template overrides the configured folders. Otherwise the index's
    // own folder is used, placed under record 0's when only the latter is absolute: "/opt/app/"
    // and "logs/" give "/opt/app/logs/". No separator is inserted, so folder texts need their
    // trailing slash.
    if (!absoluteFolder) {
        const char* zero = Default().folder ? Default().folder : "";
        const OptionRecord* own = Record(index);
        if (index == 0 || !own || !own->folder) {
            std::snprintf(base, sizeof base, "%s", zero);
        } else if (Corvanth::File::IsAbsolutePath(zero) && !Corvanth::File::IsAbsolutePath(own->folder)) {
            std::snprintf(base, 512, "%s%s", zero, own->folder);
        } else {
            std::snprintf(base, sizeof base, "%s", own->folder);
        }
    }

    if (folderPart) {
        if (std::snprintf(out, kPathSize, "%s%s/", base, folderPart) >= kPathSize)
            out[kPathSize - 1] = 0;
        // The directory must exist before OpenLogFile calls fopen, which creates files but not
        // folders.
        Corvanth::File::CreateDirectory(out, true);
    } else {
        std::snprintf(out, kPathSize, "%s", base);
    }
    AppendFileName(out, filePart);
    Corvanth::File::NormalizePath(out, out, kPathSize);
}

HeaderMaker StartHeaderMaker(int index) {
    const OptionRecord* r = Record(index);
    return r && r->startHeader ? r->startHeader : Default().startHeader;
}
HeaderMaker DailyHeaderMaker(int index) {
    const OptionRecord* r = Record(index);
    return r && r->dailyHeader ? r->dailyHeader : Default().dailyHeader;
}

// Returns a slot with an open file, or null when opening fails; the slot keeps its name then, so
// the next write tries again. The caller must hold the lock. Alternating text and raw writes on
// one template closes and reopens the file each time the mode changes.
Slot* OpenLogFile(int index, const char* nameTemplate, bool raw) {
    Slot& slot = ChooseSlot(nameTemplate);
    if (slot.file && slot.rawMode == raw)
        return &slot;
    // Closed, reused for another template, or open in the other mode.
    CloseSlot(slot);
    slot.rawMode = raw;

    char path[kPathSize];
    BuildPath(index, nameTemplate, path);
    // The template may be the slot's own pool text; copy before the pool moves.
    char templateCopy[kPathSize + 1];
    std::snprintf(templateCopy, sizeof templateCopy, "%s", nameTemplate);
    // Clearing both fields keeps the old texts from being carried along if the pool is rebuilt.
    // The new name is stored before the path is copied, so a rebuild during the second copy moves
    // the name too.
    slot.name = nullptr;
    slot.path = nullptr;
    slot.name = PoolCopy(templateCopy);
    if (slot.name)
        slot.path = PoolCopy(path);
    uint32_t now = Corvanth::Time::MillisecondsSinceBoot();
    slot.openTick = now;
    slot.lastWriteTick = now;
    slot.index = index;

    const char* mode = raw ? "ab" : GetOpenMode(index);
    struct stat sb;
    // This has to be checked before fopen, which would create the file. Any mode not starting with
    // 'a' counts as new, even if the file exists.
    bool isNew = !(mode[0] == 'a' && ::stat(path, &sb) == 0);
    slot.file = std::fopen(path, mode);
    if (!slot.file)
        return nullptr;

    HeaderMaker maker = nullptr;
    // The flag outlives a close, so a file reopened after an idle spell gets no second start
    // header, and gets the daily header only if it has to be created anew.
    if (!slot.startHeaderWritten) {
        maker = StartHeaderMaker(index);
        slot.startHeaderWritten = true;
    } else if (isNew) {
        maker = DailyHeaderMaker(index);
    }
    if (maker) {
        if (char* text = maker()) {
            std::fputs(text, slot.file);
            // The text is released with free, so a header maker must return malloc memory or null.
            std::free(text);
        }
    }
    return &slot;
}

void WriteTimePrefix(FILE* file) {
    Corvanth::Time::Calendar c;
    Corvanth::Time::ToCalendar(Corvanth::Time::Now(), &c);
    // Nanoseconds are cut to tenths of a millisecond to fit four digits: 123456789 prints as
    // .1234.
    std::fprintf(file, "%02d:%02d:%02d.%04d ", c.hour, c.minute, c.second, c.nanosecond / 100000);
}

// Closes files past either limit; the caller holds the lock. With the defaults, a file goes after
// 30 s open even if it is busy, or after 15 s without a write. A limit of -1 becomes 4294967295
// when cast, which no tick difference exceeds.
void ApplyClosingRule() {
    uint32_t now = Corvanth::Time::MillisecondsSinceBoot();
    for (Slot& s : g_log.slots) {
        if (!s.file)
            continue;
        uint32_t maxOpen = static_cast<uint32_t>(GetMaxOpenTime(s.index));
        uint32_t maxIdle = static_cast<uint32_t>(GetMaxIdleTime(s.index));
        if (now - s.openTick > maxOpen || now - s.lastWriteTick > maxIdle)
            CloseSlot(s);
    }
}

// Only closes files, since the writers flush their own output. Once the state leaves 1, the loop
// ends after at most the current sleep and pass, which Shutdown relies on when it joins.
int32_t FlushThreadMain(void*) {
    uint32_t lastPass = Corvanth::Time::MillisecondsSinceBoot();
    while (g_log.state.load() == 1) {
        Corvanth::Thread::Sleep(kFlushSleepMs);
        if (Corvanth::Time::MillisecondsSinceBoot() - lastPass > kFlushPassMs) {
            lastPass = Corvanth::Time::MillisecondsSinceBoot();
            if (Lock(0)) {
                ApplyClosingRule();
                Unlock();
            }
        }
    }
    g_log.threadEnded.store(true);
    return 0;
}

void MachineName(char* out, size_t size) {
    char name[256];
    if (gethostname(name, sizeof name) != 0 || !name[0]) {
        std::snprintf(out, size, "<unknown>");
        return;
    }
    // gethostname may leave a truncated name without a terminator.
    name[sizeof name - 1] = 0;
    std::snprintf(out, size, "%s", name);
}

constexpr const char* kDashes = "#-----------------------------------------------------------";

}  // namespace

// Shows the system's start time, whenever the file is opened, while the daily header shows the
// current time. The caller frees the result.
char* DefaultStartHeader() {
    char* text = static_cast<char*>(std::malloc(kHeaderSize));
    if (!text)
        return nullptr;
    Corvanth::Time::Calendar c;
    Corvanth::Time::ToCalendar(g_log.startTime, &c);
    char machine[256];
    MachineName(machine, sizeof machine);
    std::snprintf(
        text, kHeaderSize, "\n%s\n# System started at %04d-%02d-%02d %02d:%02d:%02d.%04d\n# system: %s\n%s\n",
        kDashes, c.year, c.month, c.day, c.hour, c.minute, c.second, c.nanosecond / 100000, machine, kDashes);
    return text;
}

char* DefaultDailyHeader() {
    char* text = static_cast<char*>(std::malloc(kHeaderSize));
    if (!text)
        return nullptr;
    Corvanth::Time::Calendar c;
    Corvanth::Time::ToCalendar(Corvanth::Time::Now(), &c);
    char machine[256];
    MachineName(machine, sizeof machine);
    std::snprintf(text, kHeaderSize, "\n%s\n# %04d-%02d-%02d\n# system: %s\n%s\n", kDashes, c.year, c.month,
                  c.day, machine, kDashes);
    return text;
}

namespace {

// The start time, the running state and the flush thread; the mutex exists.
void StartRunning() {
    g_log.startTime = Corvanth::Time::Now();
    g_log.threadEnded.store(false);
    // The state must be 1 before the thread is created, or its loop would end at once. If creation
    // fails, logging still works, but idle files then close only through CloseIdleFiles.
    g_log.state.store(1);
    g_log.threadStarted = true;
    if (!Corvanth::Thread::Create(FlushThreadMain, nullptr, &g_log.flushThread, nullptr, false, kFlushStack))
        g_log.threadStarted = false;
}

}  // namespace

// On true the caller holds the mutex, the option record for `index` exists, and Unlock must
// follow. On false nothing is held: the system has shut down, the index is negative, or memory ran
// out.
bool Lock(int index) {
    int32_t state = g_log.state.load();
    if (state == -1)
        return false;
    if (state == 0) {
        // Start: the first caller creates the mutex and the flush thread.
        static Corvanth::Lock::OnceRecord once;
        Corvanth::Lock::CallOnce(
            &once,
            [](void*) {
                Corvanth::Lock::InitMutex(&g_log.mutex);
                StartRunning();
            },
            nullptr);
        if (g_log.state.load() != 1)
            return false;
    }
    Corvanth::Lock::LockMutex(&g_log.mutex);
    // A caller that raced the shutdown finds the state changed under the mutex.
    if (g_log.state.load() != 1 || !PrepareOptions(index)) {
        Corvanth::Lock::UnlockMutex(&g_log.mutex);
        return false;
    }
    return true;
}

void Unlock() {
    Corvanth::Lock::UnlockMutex(&g_log.mutex);
}

// The caller must hold the lock from a successful Lock(index). The disabled option is not checked
// here, so callers that enter through the Locked functions test IsEnabled themselves if it
// matters.
void VPrintfLocked(int index, const char* nameTemplate, const char* format, va_list args) {
    if (!nameTemplate || !format)
        return;
    // Index 4 has no file: its text goes to the callback, cut to 1023 characters. The callback
    // runs while the mutex is held, so a slow one delays other threads' logging.
    if (index == 4) {
        if (!g_callback)
            return;
        char text[kCallbackTextSize];
        std::vsnprintf(text, sizeof text, format, args);
        g_callback(nameTemplate, text);
        return;
    }
    Slot* slot = OpenLogFile(index, nameTemplate, false);
    if (!slot)
        return;
    if (IsTimePrefixEnabled(index))
        WriteTimePrefix(slot->file);
    std::vfprintf(slot->file, format, args);
    // Flushing each message hands it to the system, so it is not lost in the stdio buffer if the
    // process dies.
    std::fflush(slot->file);
    slot->lastWriteTick = Corvanth::Time::MillisecondsSinceBoot();
}

void PrintfLocked(int index, const char* nameTemplate, const char* format, ...) {
    va_list args;
    va_start(args, format);
    VPrintfLocked(index, nameTemplate, format, args);
    va_end(args);
}

void VPrintf(int index, const char* nameTemplate, const char* format, va_list args) {
    if (!Lock(index))
        return;
    if (IsEnabled(index))
        VPrintfLocked(index, nameTemplate, format, args);
    Unlock();
}

void Printf(int index, const char* nameTemplate, const char* format, ...) {
    va_list args;
    va_start(args, format);
    VPrintf(index, nameTemplate, format, args);
    va_end(args);
}

// Writes the bytes without a time prefix and opens in "ab" mode whatever the index's open mode is.
// Index 4 is ignored, as it has no file.
void WriteRaw(int index, const char* nameTemplate, const void* bytes, int length) {
    if (!Lock(index))
        return;
    if (index != 4 && IsEnabled(index) && nameTemplate && bytes && length > 0) {
        if (Slot* slot = OpenLogFile(index, nameTemplate, true)) {
            std::fwrite(bytes, 1, static_cast<size_t>(length), slot->file);
            std::fflush(slot->file);
            slot->lastWriteTick = Corvanth::Time::MillisecondsSinceBoot();
        }
    }
    Unlock();
}

// `value` carries a pointer or a number depending on `type`. A new mode, header or folder applies
// at the next open, not to a file already open, whereas time limits count from the next closing
// pass.
void SetOption(int index, int type, uintptr_t value) {
    if (!Lock(index))
        return;
    OptionRecord& r = g_log.options[index];
    switch (type) {
        case kOpenMode:
            // Only the pointer is kept, so the string must outlive its use as an option; a folder,
            // in contrast, is copied.
            r.openMode = reinterpret_cast<const char*>(value);
            break;
        case kStartHeaderMaker:
            r.startHeader = reinterpret_cast<HeaderMaker>(value);
            break;
        case kDailyHeaderMaker:
            r.dailyHeader = reinterpret_cast<HeaderMaker>(value);
            break;
        case kDisabled:
            r.disabled = static_cast<uint8_t>(value);
            break;
        case kNoTimePrefix:
            r.noTime = static_cast<uint8_t>(value);
            break;
        case kMaxOpenTime:
            r.maxOpenTime = static_cast<int32_t>(value);
            break;
        case kMaxIdleTime:
            r.maxIdleTime = static_cast<int32_t>(value);
            break;
        case kBaseFolder:
            std::free(r.folder);
            r.folder = CopyFolder(reinterpret_cast<const char*>(value));
            break;
        default:
            break;
    }
    Unlock();
}

void SetTextCallback(TextCallback callback) {
    g_callback = callback;
}

void CloseIdleFiles() {
    if (!Lock(0))
        return;
    ApplyClosingRule();
    Unlock();
}

// Closes the files of every index; `index` only serves the lock. Slots keep their names, so later
// writes reopen the files.
void CloseAllFiles(int index) {
    if (!Lock(index))
        return;
    for (Slot& s : g_log.slots)
        CloseSlot(s);
    Unlock();
}

// Takes no lock, because OpenLogFile calls it with the mutex already held; the other option
// getters work the same way.
const char* GetOpenMode(int index) {
    const OptionRecord* r = Record(index);
    if (r && r->openMode)
        return r->openMode;
    return g_log.options && Default().openMode ? Default().openMode : "a";
}

char* MakeStartHeader(int index) {
    if (!g_log.options)
        return nullptr;
    HeaderMaker maker = StartHeaderMaker(index);
    return maker ? maker() : nullptr;
}

char* MakeDailyHeader(int index) {
    if (!g_log.options)
        return nullptr;
    HeaderMaker maker = DailyHeaderMaker(index);
    return maker ? maker() : nullptr;
}

// Zero cannot be set as a limit of its own for indexes above 0, since it selects record 0's value.
int32_t GetMaxOpenTime(int index) {
    const OptionRecord* r = Record(index);
    if (r && r->maxOpenTime)
        return r->maxOpenTime;
    return g_log.options ? Default().maxOpenTime : 0;
}

int32_t GetMaxIdleTime(int index) {
    const OptionRecord* r = Record(index);
    if (r && r->maxIdleTime)
        return r->maxIdleTime;
    return g_log.options ? Default().maxIdleTime : 0;
}

const char* GetFolder(int index) {
    const OptionRecord* r = Record(index);
    if (r && r->folder)
        return r->folder;
    return g_log.options && Default().folder ? Default().folder : "";
}

// Record 0 acts as a master switch: disabling it silences every index, whatever the others say.
// Before the first Lock there are no options and the answer is false.
bool IsEnabled(int index) {
    if (!g_log.options)
        return false;
    const OptionRecord* r = Record(index);
    return !(r && r->disabled) && !Default().disabled;
}

bool IsTimePrefixEnabled(int index) {
    if (!g_log.options)
        return false;
    const OptionRecord* r = Record(index);
    return !(r && r->noTime) && !Default().noTime;
}

int GetLogCount() {
    if (!Lock(0))
        return 0;
    int count = g_log.optionCount;
    Unlock();
    return count < 5 ? 5 : count;
}

// Works in two steps: the state change turns new callers away, then the tables are freed once the
// thread is gone. A call before the start or after an earlier shutdown does nothing.
void Shutdown() {
    if (g_log.state.load() != 1)
        return;
    Corvanth::Lock::LockMutex(&g_log.mutex);
    g_log.state.store(-1);
    // The mutex must be free before the join, because the flush thread may be waiting for it in
    // Lock and could otherwise never finish.
    Corvanth::Lock::UnlockMutex(&g_log.mutex);
    if (g_log.threadStarted && g_log.flushThread) {
        Corvanth::Thread::Join(g_log.flushThread);
        Corvanth::Thread::Release(g_log.flushThread);
        g_log.flushThread = nullptr;
    }
    // A writer that was already inside finishes before the tables go.
    Corvanth::Lock::LockMutex(&g_log.mutex);
    for (Slot& s : g_log.slots) {
        CloseSlot(s);
        // Resetting the slot drops its pointers into the pool freed below and clears the header
        // flag, so a restart writes start headers again.
        s = Slot{};
    }
    if (g_log.options) {
        for (int i = 0; i < g_log.optionCount; ++i)
            std::free(g_log.options[i].folder);
        std::free(g_log.options);
        g_log.options = nullptr;
        g_log.optionCount = 0;
    }
    std::free(g_log.pool);
    g_log.pool = nullptr;
    g_log.poolUsed = g_log.poolCapacity = 0;
    Corvanth::Lock::UnlockMutex(&g_log.mutex);
}

namespace internal {

void RestartForTesting() {
    if (g_log.state.load() == 0) {
        // Never started: its first use is the fresh start.
        if (Lock(0))
            Unlock();
        return;
    }
    // Shutdown keeps the mutex, so StartRunning can be called directly; going through Lock would
    // fail, as the state is now -1.
    Shutdown();
    StartRunning();
}

}  // namespace internal

// Declares the time module as used, since ticks and header times come from it. The last argument
// is the length of `kUses`.
void RegisterModule() {
    static const char* const kUses[] = {"Corvanth::Time"};
    Corvanth::Using::RegisterModule("Corvanth::Log", Shutdown, kUses, 1);
}

}  // namespace Corvanth::Log
