// The core report writer. See InspectorReport.h.
#include "crash/coredebug/InspectorReport.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/file/File.h"
#include "core/file/Paths.h"
#include "crash/coredebug/WriteFileBytes.h"
#include "platform/LoadedImages.h"
#include "platform/MemoryRead.h"
#include "platform/ThreadList.h"
#include "platform/ThreadStop.h"

namespace Corvanth::Debug {
namespace {

// Writes the text report of a fatal error into the errors folder: a header, the critical text,
// tagged records, every captured thread's stack, the modules and a dump of registers and memory.
// WriteInspectorReport drives it and needs the time stamp, folder and texts that HandleFatalError
// fills in before running callbacks. Header and dump take any ILogWriter, while the records go to
// an InspectorReport. The texts are gathered in static buffers, so two reports must not be written
// at once. Stacks of other threads are taken by parking them, copying their snapshots and resuming
// them.
constexpr int kRuleWidth = 78;
constexpr int kSectionRuleWidth = 40;
constexpr int kFrameColumn = 32;
constexpr size_t kRecordTextSize = 96 * 1024;
// Threads beyond this number are neither parked nor captured.
constexpr uint32_t kMaxListedThreads = 1024;

// Both counters are above 0 while a header or a dump is being written; a nested or concurrent
// second call sees that and leaves.
std::atomic<int> g_headerDepth{0};
std::atomic<int> g_dumpDepth{0};

// The report's texts; one report is written at a time.
char g_assertionText[kRecordTextSize];
char g_hashText[kRecordTextSize];
char g_modulesText[kRecordTextSize];
// The extra 256 bytes hold the tags around a value that fills its own buffer. For
// "Inspector.DebugModules" tags and line ends take 58 bytes.
char g_recordBuffer[kRecordTextSize + 256];
ReportModule g_sortedModules[kLoadedModulesListed];

// Appends `text` within what is left of `out`.
void Append(char* out, size_t size, const char* text) {
    // Text that does not fit is cut, and once the buffer is full further text is dropped without
    // notice.
    size_t length = strnlen(out, size);
    if (length + 1 >= size)
        return;
    std::snprintf(out + length, size - length, "%s", text);
}

// A text already at or past the column is left as it is, so callers put their own leading space
// into the next piece.
void AppendSpacesTo(char* out, size_t size, size_t column) {
    for (size_t length = strnlen(out, size); length < column && length + 1 < size; ++length) {
        out[length] = ' ';
        out[length + 1] = '\0';
    }
}

// Returns one shared buffer, so the result must be used before the next call. The width may be at
// most kRuleWidth.
const char* Rule(char mark, int width) {
    static char rule[kRuleWidth + 1];
    std::memset(rule, mark, static_cast<size_t>(width));
    rule[width] = '\0';
    return rule;
}

// Writes the DBG-ADDR line of `pc` (with the frame's name text) into `out`.
void FormatHashLine(char* out, size_t size, const StackWalkEntry& entry) {
    std::snprintf(out, size, "DBG-ADDR<%p>(\"%s\")", reinterpret_cast<void*>(entry.frame.pc),
                  entry.symbol.name);
}

// One frame's line for a listing: its symbol line, or its DBG-ADDR line.
void FormatListedFrame(const StackFrame& frame, char* out, size_t size) {
    StackWalkEntry entry{};
    entry.frame = frame;
    // Cleared so that FormatFrameLine leaves the argument list out of listings.
    entry.frame.argumentFlag = 0;
    SymbolizeFrame(&entry.symbol, frame.pc, 0);
    if (entry.symbol.symbol[0] != '\0')
        FormatFrameLine(entry, out, size);
    else
        FormatHashLine(out, size, entry);
}

// A captured state's stack from its own rip on; the calling thread's without one.
uint32_t WalkState(const CrashThreadState* state, StackFrame* frames, uint32_t maximum) {
    // Without a usable frame pointer there is nothing to walk from, so the result is the calling
    // thread's stack and not the stack of the given state.
    if (state == nullptr || state->rbp == 0 || maximum == 0)
        return static_cast<uint32_t>(CaptureThreadStack(nullptr, frames, maximum, nullptr, 0, 0));
    // Frame 0 is taken straight from the registers. The walk fills the rest from frames + 1, hence
    // maximum - 1 going in and 1 added to its count.
    frames[0] = StackFrame{};
    frames[0].pc = state->rip;
    frames[0].framePointer = state->rbp;
    frames[0].stackPointer = state->rsp;
    return 1 + static_cast<uint32_t>(WalkStackFrames(maximum - 1, frames + 1, state, 0));
}

// A parked thread's stack as its own handler unwound it.
uint32_t CopySnapshotStack(const zn::platform::ThreadSnapshot& snapshot, StackFrame* frames,
                           uint32_t maximum) {
    uint32_t count = 0;
    zn::platform::CapturedFrame frame{};
    // Ends at the first index the snapshot has no frame for, or when the caller's array is full.
    while (count < maximum && snapshot.stack.Get(count, &frame)) {
        frames[count] = StackFrame{};
        frames[count].pc = frame.pc;
        frames[count].framePointer = frame.fp;
        frames[count].stackPointer = frame.sp;
        ++count;
    }
    return count;
}

bool CollectModule(const ReportModule& module, void* data) {
    auto* count = static_cast<uint32_t*>(data);
    // Modules past the array's capacity are dropped, which keeps the count a valid length for the
    // sort in WriteLoadedModules.
    if (*count < kLoadedModulesListed)
        g_sortedModules[(*count)++] = module;
    return true;
}

bool AppendModuleLine(const ReportModule& module, void*) {
    char line[1024];
    FormatModuleLine(module, line, sizeof line);
    Append(g_modulesText, sizeof g_modulesText, line);
    Append(g_modulesText, sizeof g_modulesText, "\r\n");
    return true;
}

// The format may use fewer than three values; printf ignores surplus arguments, so callers pass 0
// for the unused ones.
void WriteThreadLine(InspectorReport* report, const char* format, uint32_t a, uint32_t b, uint32_t c) {
    char line[128];
    std::snprintf(line, sizeof line, format, a, b, c);
    WriteReportLine(report, line);
}

}  // namespace

// ---- Line writers -----------------------------------------------------------

size_t ILogWriter::FormatLine(char* line, const char* format, va_list args) {
    // The line buffer must hold kMaxLineText + 3 characters: the text, the two line-end characters
    // and the terminator. A null format or a failed conversion gives an empty line.
    int written = 0;
    if (format != nullptr)
        written = std::vsnprintf(line, kMaxLineText + 1, format, args);
    // vsnprintf returns the length it would have needed, so a cut text has to be brought back to
    // what is really in the buffer.
    size_t length = written < 0 ? 0 : std::min(static_cast<size_t>(written), kMaxLineText);
    line[length++] = '\r';
    line[length++] = '\n';
    line[length] = '\0';
    return length;
}

void FileLogWriter::Write(const char* format, ...) {
    char line[kMaxLineText + 3];
    va_list args;
    va_start(args, format);
    size_t length = FormatLine(line, format, args);
    va_end(args);
    // The line goes out in a single write; a short or failed write is not repeated.
    ssize_t ignored = ::write(descriptor_, line, length);
    (void)ignored;
}

bool InspectorReport::Open(const char* path) {
    // Lets the same object be opened again without leaking the handle it held.
    Close();
    using namespace Corvanth::File::OpenFlag;
    return Corvanth::File::Open(path, CreateOrTruncate | OwnerOnly, &handle_);
}

bool InspectorReport::Close() {
    if (handle_ == nullptr)
        return false;
    bool closed = Corvanth::File::Close(handle_);
    // Cleared even when closing failed, so the handle is not closed a second time. False also
    // means that nothing was open.
    handle_ = nullptr;
    return closed;
}

bool InspectorReport::WriteString(const char* text, size_t length) {
    // Without an open file the text is dropped and the result is false, so the writers above it
    // need no check of their own.
    return handle_ != nullptr && WriteFileBytes(handle_, text, static_cast<uint32_t>(length));
}

void InspectorReport::Write(const char* format, ...) {
    char line[kMaxLineText + 3];
    va_list args;
    va_start(args, format);
    size_t length = FormatLine(line, format, args);
    va_end(args);
    WriteString(line, length);
}

// ---- The report -------------------------------------------------------------

void WriteInspectorReport(FatalErrorInfo* info) {
    FatalErrorText* text = info->textBuffer;
    char name[128];
    // Gives the time stamp followed by " Error.txt".
    std::snprintf(name, sizeof name, "%s %s.%s", text->timeStamp, "Error", "txt");
    char path[1024];
    Corvanth::File::PathJoin(path, sizeof path, text->errorsFolder, name);
    // Recorded before the open: the reporter is started even without a file.
    std::snprintf(GetReportPath(), 1024, "%s", path);

    InspectorReport report;
    if (!report.Open(path))
        return;
    const ErrorReporterConfig* config = GetErrorReporterConfig();
    char title[256];
    std::snprintf(title, sizeof title, "%s: %s (build %d)", config->projectName, config->configurationName,
                  config->buildNumber);
    // Flag 1 asks for the default parts. The title built above is not empty even when both names
    // are, so its line is part of them.
    WriteReportHeader(1, &report, title, info);
    // Goes through the descriptor, not through WriteString, because the critical text may be
    // longer than a formatted line and needs its line ends converted.
    WriteCriticalText(report.descriptor(), text->criticalText);
    WriteReportRecord(&report, "Application", config->application);
    WriteReportLine(&report, "");
    char number[16];
    std::snprintf(number, sizeof number, "%d", config->inspectorProjectId);
    WriteReportRecord(&report, "Inspector.ProjectId", number);
    WriteReportRecord(&report, "Inspector.BuildNumber", config->inspectorBuildNumber);
    WriteReportRecord(&report, "Inspector.Module", config->inspectorModule);
    WriteReportRecord(&report, "Inspector.Platform", config->inspectorPlatform);
    WriteReportRecord(&report, "Inspector.Priority", config->inspectorPriority);
    WriteStackRecords(&report, info);
    WriteDebugModules(&report);
    WriteReportLine(&report, "");
    // With a null thread the registers and the code bytes are left out, as DumpCrashDetails reads
    // both from the state.
    DumpCrashDetails(kDumpRegisters | kDumpCode | kDumpStack, &report, 0, info->thread);
    report.Close();
}

void WriteReportHeader(uint32_t flags, ILogWriter* writer, const char* title, const FatalErrorInfo* info) {
    // The first caller sees 0 and goes on. Any other takes its own increment back and writes
    // nothing.
    if (g_headerDepth.fetch_add(1) != 0) {
        g_headerDepth.fetch_sub(1);
        return;
    }
    const bool hasTitle = title != nullptr && title[0] != '\0';
    // The two sets differ only in bit 0x02, which is added when there is a title to show.
    if (flags == 0 || (flags & 1) != 0)
        flags |= hasTitle ? 0x3E : 0x3C;
    writer->Write("%s", Rule('=', kRuleWidth));
    if ((flags & kHeaderTitle) != 0 && hasTitle) {
        writer->Write("%s", title);
        writer->Write("%s", "");
    }
    // The labels are padded to 10 columns, so the values of all lines start in the same place.
    if ((flags & kHeaderApp) != 0)
        writer->Write("%-10s%s", "App:",
                      info != nullptr && info->textBuffer != nullptr ? info->textBuffer->bundleName : "");
    if ((flags & kHeaderTime) != 0) {
        char stamp[64];
        FormatLocalTime(stamp, sizeof stamp);
        writer->Write("%-10s%s", "Time:", stamp);
    }
    if ((flags & kHeaderUser) != 0) {
        char user[257];
        if (!GetUserName(user, sizeof user))
            std::snprintf(user, sizeof user, "%s", "<unknown>");
        writer->Write("%-10s%s", "User:", user);
    }
    if ((flags & kHeaderComputer) != 0) {
        // Holds 32 characters; a longer host name is cut by GetComputerName.
        char computer[33];
        if (!GetComputerName(computer, sizeof computer))
            std::snprintf(computer, sizeof computer, "%s", "<unknown>");
        writer->Write("%-10s%s", "Computer:", computer);
    }
    writer->Write("%s", Rule('-', kRuleWidth));
    // Must be reached on every way out after the entry check, or all later headers would be
    // skipped.
    g_headerDepth.fetch_sub(1);
}

// Turns single line feeds into CR LF and leaves existing pairs alone. The text "a", line feed, "b"
// is written as CR LF, "a", CR LF, "b", CR LF.
void WriteCriticalText(int descriptor, const char* text) {
    // At most twice the critical text's field, and the line ends around it.
    char out[2 * sizeof(FatalErrorText::criticalText) + 8];
    size_t length = 0;
    out[length++] = '\r';
    out[length++] = '\n';
    // One pass can add two bytes and the closing line end two more. Starting at most at limit - 1,
    // the length ends at limit + 3, still inside the buffer.
    const size_t limit = sizeof out - 4;
    char previous = '\0';
    if (text != nullptr) {
        for (const char* p = text; *p != '\0' && length < limit; ++p) {
            if (*p == '\n' && previous != '\r')
                out[length++] = '\r';
            out[length++] = *p;
            previous = *p;
        }
    }
    // Holds for null and empty text too, which then yield two line ends.
    if (previous != '\n') {
        out[length++] = '\r';
        out[length++] = '\n';
    }
    ssize_t ignored = ::write(descriptor, out, length);
    (void)ignored;
}

// A record is an opening tag, the value, a closing tag and a blank line. It is put together in the
// shared buffer, so value must not point into that buffer.
bool WriteReportRecord(InspectorReport* report, const char* name, const char* value) {
    int length = std::snprintf(g_recordBuffer, sizeof g_recordBuffer, "<%s:>\r\n%s\r\n<:%s>\r\n\r\n", name,
                               value != nullptr ? value : "", name);
    if (length < 0)
        return false;
    // snprintf returns the wanted length, which for a cut record is larger than what the buffer
    // holds.
    return report->WriteString(g_recordBuffer,
                               std::min(static_cast<size_t>(length), sizeof g_recordBuffer - 1));
}

// Text may have at most 1021 characters for the line end to fit into the buffer.
bool WriteReportLine(InspectorReport* report, const char* text) {
    char line[1024];
    int length = std::snprintf(line, sizeof line, "%s\r\n", text);
    return length >= 0 && report->WriteString(line, std::min(static_cast<size_t>(length), sizeof line - 1));
}

void WriteStackRecords(InspectorReport* report, const FatalErrorInfo* info) {
    WriteReportRecord(report, "Inspector.Summary", info->textBuffer->summary);

    static StackFrame frames[kReportFrames];
    // Starts at the failing instruction when the error has a thread state, and otherwise at the
    // calling thread's own stack.
    int count = static_cast<int>(WalkState(info->thread, frames, kReportFrames));
    g_assertionText[0] = '\0';
    // The hash block opens with this option line and is closed by the empty option line after the
    // loop.
    std::snprintf(g_hashText, sizeof g_hashText, "%s", "DBG-OPTIONS<FunctionsOnly>\r\n");
    for (int i = 0; i < count; ++i) {
        StackWalkEntry entry{};
        entry.frame = frames[i];
        char hash[256];
        // Built while the symbol is still cleared, so the quotes in the hash line are empty here,
        // unlike in FormatListedFrame, which symbolizes first.
        FormatHashLine(hash, sizeof hash, entry);
        SymbolizeFrame(&entry.symbol, entry.frame.pc, 0);
        char line[1024];
        // A frame without a symbol appears in the readable list by its hash line, so both lists
        // have the same number of entries in the same order.
        if (entry.symbol.symbol[0] != '\0')
            FormatFrameLine(entry, line, sizeof line);
        else
            std::snprintf(line, sizeof line, "%s", hash);
        Append(g_assertionText, sizeof g_assertionText, line);
        Append(g_assertionText, sizeof g_assertionText, "\r\n");
        Append(g_hashText, sizeof g_hashText, hash);
        Append(g_hashText, sizeof g_hashText, "\r\n");
    }
    WriteReportRecord(report, "Inspector.Assertion", g_assertionText);
    Append(g_hashText, sizeof g_hashText, "DBG-OPTIONS<>\r\n");
    WriteReportRecord(report, "Inspector.HashBlock", g_hashText);

    // On the reporting thread's own stack, never on a signal stack.
    ThreadStackTrace threads[kReportThreads];
    // Leaving out id 0 excludes no thread, so the calling thread is listed as well.
    uint32_t n = CaptureAllThreads(threads, kReportThreads, 0, 0);
    WriteReportLine(report, "");
    WriteThreadLine(report, "Showing %d threads...", n, 0, 0);
    WriteReportLine(report, "======================");
    WriteReportLine(report, "");
    for (uint32_t i = 0; i < n; ++i) {
        ThreadStackTrace& record = threads[i];
        // The captured stack of the failing thread would show the error handling on top. Walking
        // again from the saved registers shows where it failed.
        if (info->thread != nullptr && info->thread->threadPort == record.threadPort)
            record.frameCount = WalkState(info->thread, record.frames, kStackTraceFrames);
        WriteReportLine(report, "");
        WriteThreadLine(report, "Thread %d/%d - Thread Id: %d", i + 1, n, record.threadPort);
        WriteReportLine(report, "======================");
        WriteReportLine(report, "");
        // Bounded by both the frames filled and the number a report prints per thread.
        for (uint32_t f = 0; f < record.frameCount && f < kReportFrames; ++f) {
            char line[1024];
            FormatListedFrame(record.frames[f], line, sizeof line);
            WriteReportLine(report, line);
        }
    }
    WriteReportLine(report, "");
}

// Builds the line in columns. With pc 0x401000, name "app", symbol "main" and offset 16, the first
// part is 12 characters long, 20 spaces bring it to column 32 and " main+16" follows.
void FormatFrameLine(const StackWalkEntry& entry, char* out, size_t size) {
    const FrameSymbol& symbol = entry.symbol;
    std::snprintf(out, size, "%p %s", reinterpret_cast<void*>(entry.frame.pc), symbol.name);
    char piece[512];
    if (symbol.symbol[0] != '\0' || symbol.offset != 0) {
        AppendSpacesTo(out, size, kFrameColumn);
        std::snprintf(piece, sizeof piece, " %s+%u", symbol.symbol, symbol.offset);
        Append(out, size, piece);
    }
    // The arguments are printed only for frames flagged as having them; otherwise the array is not
    // looked at.
    if (entry.frame.argumentFlag != 0) {
        const uint64_t* a = entry.frame.arguments;
        std::snprintf(piece, sizeof piece, " (%p,%p,%p,%p)", reinterpret_cast<void*>(a[0]),
                      reinterpret_cast<void*>(a[1]), reinterpret_cast<void*>(a[2]),
                      reinterpret_cast<void*>(a[3]));
        Append(out, size, piece);
    }
    if (symbol.module[0] != '\0' || symbol.value != 0) {
        // Pads only when the line is still short of the column, so after a symbol the module part
        // simply follows.
        AppendSpacesTo(out, size, kFrameColumn);
        std::snprintf(piece, sizeof piece, " (%s,%u)", symbol.module, symbol.value);
        Append(out, size, piece);
    }
}

// ---- Modules ----------------------------------------------------------------

bool IsReportedModulePath(const char* path) {
    for (const char* word : {"opengl", "zentrove", "System/Library/Extensions", "agl"}) {
        if (::strcasestr(path, word) != nullptr)
            return true;
    }
    return false;
}

// Goes through the images in index order and stops as soon as the callback returns false. An image
// that cannot be read is skipped.
void EnumerateReportModules(ReportModuleCallback callback, void* data) {
    uint32_t count = zn::platform::CountLoadedImages();
    for (uint32_t i = 0; i < count; ++i) {
        zn::platform::LoadedImage image{};
        if (!zn::platform::GetLoadedImage(i, &image))
            continue;
        ReportModule module{};
        // Cut to 255 characters before the filter runs, so a word beyond that does not count as a
        // match.
        std::snprintf(module.path, sizeof module.path, "%.255s", image.path);
        if (!IsReportedModulePath(module.path))
            continue;
        module.headerAddress = image.headerAddress;
        // The test keeps the unsigned difference from wrapping; without a text range above the
        // header the size stays 0.
        if (image.textEnd > image.headerAddress)
            module.textSize = static_cast<uint32_t>(image.textEnd - image.headerAddress);
        if (image.hasBuildId) {
            const uint8_t* b = image.buildId;
            // The first 16 bytes of the build id are taken with the high byte first, so the
            // printed GUID shows them in their stored order: 12 34 56 78 becomes 12345678.
            module.guid.data1 =
                (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
            module.guid.data2 = static_cast<uint16_t>((b[4] << 8) | b[5]);
            module.guid.data3 = static_cast<uint16_t>((b[6] << 8) | b[7]);
            std::memcpy(module.guid.data4, b + 8, 8);
        }
        if (!callback(module, data))
            return;
    }
}

// The last eight bytes are printed as one run of 16 digits, without the dash that the usual GUID
// form has after the first two of them.
void FormatGuid(char* out, size_t size, const ReportModule& module) {
    const uint8_t* d = module.guid.data4;
    std::snprintf(out, size, "{%08x-%04x-%04x-%02x%02x%02x%02x%02x%02x%02x%02x}", module.guid.data1,
                  module.guid.data2, module.guid.data3, d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]);
}

void FormatModuleLine(const ReportModule& module, char* out, size_t size) {
    char guid[64];
    FormatGuid(guid, sizeof guid, module);
    std::snprintf(out, size, "DBG-MODULE<%p %08x \"%s\" \"%s\" %u %s %u %u",
                  reinterpret_cast<void*>(module.headerAddress), module.textSize, module.path,
                  module.secondName, module.number, guid, module.number2, module.number3);
    // An optional last field, padded with spaces to 8 digits and added only when it is not 0. The
    // closing bracket has to wait until after it.
    if (module.last != 0) {
        char last[16];
        std::snprintf(last, sizeof last, " %8x", module.last);
        Append(out, size, last);
    }
    Append(out, size, ">");
}

// Lists the modules in the order of enumeration, while WriteLoadedModules sorts them by address.
void WriteDebugModules(InspectorReport* report) {
    g_modulesText[0] = '\0';
    EnumerateReportModules(AppendModuleLine, nullptr);
    WriteReportRecord(report, "Inspector.DebugModules", g_modulesText);
}

void WriteLoadedModules(ILogWriter* writer) {
    // Must start at 0, because CollectModule uses it as the next free index of the shared array.
    uint32_t count = 0;
    EnumerateReportModules(CollectModule, &count);
    std::sort(g_sortedModules, g_sortedModules + count,
              [](const ReportModule& a, const ReportModule& b) { return a.headerAddress < b.headerAddress; });
    for (uint32_t i = 0; i < count; ++i) {
        char line[1024];
        FormatModuleLine(g_sortedModules[i], line, sizeof line);
        writer->Write("%s", line);
    }
}

// ---- The dump ---------------------------------------------------------------

void WriteSectionTitle(ILogWriter* writer, const char* title) {
    writer->Write("%s", "");
    writer->Write("%s", Rule('-', kSectionRuleWidth));
    writer->Write("    %s", title);
    writer->Write("%s", Rule('-', kSectionRuleWidth));
    writer->Write("%s", "");
}

void FormatRegister(char* out, size_t size, const RegisterEntry& entry) {
    char name[sizeof entry.name + 1];
    // The precision limits the read to the field's size, since a name that fills the field has no
    // terminator.
    std::snprintf(name, sizeof name, "%.*s", static_cast<int>(sizeof entry.name), entry.name);
    // The widest flag wins, and without any flag two digits are printed. The value 0x1234 gives
    // "1234" with flag 0x10 and "34" with none.
    if ((entry.widthFlags & 0x40) != 0)
        std::snprintf(out, size, "%9s = %16.16lx", name, static_cast<unsigned long>(entry.value));
    else if ((entry.widthFlags & 0x20) != 0)
        std::snprintf(out, size, "%9s = %8.8x", name, static_cast<unsigned>(entry.value));
    else if ((entry.widthFlags & 0x10) != 0)
        std::snprintf(out, size, "%9s = %4.4x", name, static_cast<unsigned>(entry.value & 0xFFFF));
    else
        std::snprintf(out, size, "%9s = %2.2x", name, static_cast<unsigned>(entry.value & 0xFF));
}

void WriteStackFrames(ILogWriter* writer, const ThreadStackTrace& record, uint32_t) {
    // Stops at the frames filled, at the number a report prints and at the size of the record's
    // array, whichever comes first.
    for (uint32_t f = 0; f < record.frameCount && f < kReportFrames && f < kStackTraceFrames; ++f) {
        char line[1024];
        FormatListedFrame(record.frames[f], line, sizeof line);
        writer->Write("%s", line);
    }
}

void DumpCrashDetails(uint32_t flags, ILogWriter* writer, uint32_t, const CrashThreadState* state) {
    // Works like the check in the header: a dump started while another is running writes nothing.
    if (g_dumpDepth.fetch_add(1) != 0) {
        g_dumpDepth.fetch_sub(1);
        return;
    }
    if (flags == 0 || (flags & 1) != 0)
        flags |= state != nullptr ? 0x7B0000 : 0x6A0000;
    // The register and code sections read through state without a check of their own, so clearing
    // their bits here is what allows a null state.
    if (state == nullptr)
        flags &= ~(kDumpRegisters | kDumpCode);
    writer->Write("%s", Rule('-', kRuleWidth));

    if ((flags & kDumpRegisters) != 0) {
        WriteSectionTitle(writer, "x86 Registers");
        char line[256] = "";
        for (uint32_t i = 0; i < state->registerCount && i < kMaxRegisterEntries; ++i) {
            char item[64];
            FormatRegister(item, sizeof item, state->registers[i]);
            Append(line, sizeof line, item);
            // Four registers share a line. With 10 registers the loop writes two full lines, and
            // the check after it writes the remaining two.
            if (i % 4 == 3) {
                writer->Write("%s", line);
                line[0] = '\0';
            }
        }
        if (line[0] != '\0')
            writer->Write("%s", line);
        writer->Write("%s", "");
    }

    if ((flags & kDumpManualStacks) != 0) {
        WriteSectionTitle(writer, "Stack Trace (Manual)");
        ThreadStackTrace threads[kReportThreads];
        // The calling thread is left out, so this list can be one shorter than the one in
        // WriteStackRecords.
        uint32_t n = CaptureAllThreads(threads, kReportThreads, zn::platform::CurrentThreadId(), 2);
        writer->Write("Showing %d/%d threads...", n, n);
        for (uint32_t i = 0; i < n; ++i) {
            ThreadStackTrace& record = threads[i];
            if (i != 0)
                writer->Write("%s", "");
            // As in WriteStackRecords, the failing thread is shown from its saved registers.
            if (state != nullptr && state->threadPort == record.threadPort)
                record.frameCount = WalkState(state, record.frames, kStackTraceFrames);
            writer->Write("Thread %d/%d (ID: %08x Stack: %016llx + %d)", i + 1, n, record.threadPort,
                          static_cast<unsigned long long>(record.reserved[1]),
                          static_cast<int>(record.reserved[0] - record.reserved[1]));
            WriteStackFrames(writer, record, 0);
        }
    }

    if ((flags & kDumpModules) != 0) {
        WriteSectionTitle(writer, "Loaded Modules");
        WriteLoadedModules(writer);
    }

    if ((flags & (kDumpCode | kDumpStack)) != 0) {
        WriteSectionTitle(writer, "Memory Dump");
        if ((flags & kDumpCode) != 0) {
            writer->Write("Code: %d bytes starting at (RIP = %016llX)", 16,
                          static_cast<unsigned long long>(state->rip));
            writer->Write("%s", "");
            DumpMemory(writer, state->rip, 16, true);
            writer->Write("%s", "");
            writer->Write("%s", "");
        }
        // This section remains possible without a state, and the address is then 0.
        if ((flags & kDumpStack) != 0) {
            uint64_t rsp = state != nullptr ? state->rsp : 0;
            writer->Write("Stack: %d bytes starting at (RSP = %016llX)", 1024,
                          static_cast<unsigned long long>(rsp));
            writer->Write("%s", "");
            DumpMemory(writer, rsp, 1024, false);
            writer->Write("%s", "");
            writer->Write("%s", "");
        }
    }
    writer->Write("%s", Rule('-', kRuleWidth));
    // Has to run before any later return as well, or no further dump would be written.
    g_dumpDepth.fetch_sub(1);
}

void DumpMemory(ILogWriter* writer, uint64_t address, uint32_t size, bool marker) {
    // A row: "%016llX: " (18), four groups of 13, then 16 characters: 86 columns.
    constexpr int kHexColumn = 18;
    constexpr int kGroupWidth = 13;
    constexpr int kTextColumn = kHexColumn + 4 * kGroupWidth;
    constexpr int kRowWidth = kTextColumn + 16;
    // Rounds up to whole rows of 16 bytes: 1024 bytes take 64 rows and 17 take 2.
    uint32_t rows = (size + 15) / 16;
    uint64_t start = address;
    if (marker) {
        // Rows start at a multiple of 16 when a marker is wanted. Address 0x1007 with 16 bytes
        // starts at 0x1000, and the added row makes the dump reach 0x101F, which covers the wanted
        // end at 0x1016.
        start = address & ~uint64_t{15};
        if (start != address)
            ++rows;
        char line[kRowWidth + 1];
        std::memset(line, ' ', kRowWidth);
        line[kRowWidth] = '\0';
        line[0] = '*';
        line[2] = '=';
        std::memcpy(line + 4, "addr", 4);
        int byte = static_cast<int>(address - start);
        // Two marks above the byte's hex digits and one above its character. For address 0x1007
        // the byte is 7, so the hex marks begin at 18 + 13 + 9 = 40 and the text mark is at 70 + 7
        // = 77.
        int hex = kHexColumn + (byte / 4) * kGroupWidth + (byte % 4) * 3;
        line[hex] = '*';
        line[hex + 1] = '*';
        line[kTextColumn + byte] = '*';
        writer->Write("%s", line);
    }
    for (uint32_t row = 0; row < rows; ++row) {
        uint64_t at = start + uint64_t{row} * 16;
        char line[kRowWidth + 64];
        int length = std::snprintf(line, sizeof line, "%016llX: ", static_cast<unsigned long long>(at));
        // Through the checked read: the dump may cross any memory, also what
        // the sanitizers keep to themselves.
        uint8_t bytes[16];
        // The first row that cannot be read ends the dump with a note; the rows before it are
        // already written.
        if (!zn::platform::ReadMemory(at, bytes, sizeof bytes)) {
            std::snprintf(line + length, sizeof line - static_cast<size_t>(length), "%s",
                          "<can't read from this address>");
            writer->Write("%s", line);
            return;
        }
        for (int group = 0; group < 4; ++group) {
            const uint8_t* b = bytes + group * 4;
            length += std::snprintf(line + length, sizeof line - static_cast<size_t>(length),
                                    "%02X %02X %02X %02X  ", b[0], b[1], b[2], b[3]);
        }
        // Only printable ASCII is shown as itself. Control bytes would break the row, and a dot
        // keeps each byte at one column.
        for (uint8_t c : bytes)
            line[length++] = (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
        line[length] = '\0';
        writer->Write("%s", line);
    }
}

// ---- Threads ----------------------------------------------------------------

uint32_t CaptureAllThreads(ThreadStackTrace* records, uint32_t capacity, uint32_t leaveOut, uint32_t) {
    // Shared between calls, so two captures must not overlap.
    static uint32_t ids[kMaxListedThreads];
    static bool parkedHere[kMaxListedThreads];
    uint32_t count = zn::platform::ListThreadIds(ids, kMaxListedThreads);
    // The calling thread must not park itself, as it does the copying and has to resume the
    // others. Until the last loop has run, waiting for a lock that a parked thread holds would
    // never end.
    const uint32_t self = zn::platform::CurrentThreadId();
    // Threads parked before (by the fault path) stay parked after.
    for (uint32_t i = 0; i < count; ++i)
        parkedHere[i] = ids[i] != self && zn::platform::ParkThread(ids[i]) == 0;
    uint32_t filled = 0;
    for (uint32_t i = 0; i < count && filled < capacity; ++i) {
        if (ids[i] == leaveOut)
            continue;
        ThreadStackTrace& record = records[filled];
        std::memset(&record, 0, sizeof record);
        // The calling thread has no snapshot and walks its own stack.
        if (ids[i] == self) {
            record.frameCount = static_cast<uint32_t>(
                CaptureThreadStack(&record, record.frames, kStackTraceFrames, nullptr, 0, 0));
        } else {
            // Also finds threads that an earlier caller parked, so they are listed although they
            // are not resumed here.
            const zn::platform::ThreadSnapshot* snapshot = zn::platform::FindParkedThread(ids[i]);
            // Skips without counting, so the same record is cleared again and used for the next
            // thread.
            if (snapshot == nullptr)
                continue;  // it did not answer
            record.frameCount = CopySnapshotStack(*snapshot, record.frames, kStackTraceFrames);
        }
        record.threadPort = ids[i];
        ++filled;
    }
    // Runs over all listed threads and not just the filled records; otherwise threads beyond the
    // capacity, or left out, would stay stopped.
    for (uint32_t i = 0; i < count; ++i) {
        if (parkedHere[i])
            zn::platform::ResumeThread(ids[i]);
    }
    return filled;
}

}  // namespace Corvanth::Debug
