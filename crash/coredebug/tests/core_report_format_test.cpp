// The core fatal-error path's pure parts: numbers, descriptions, the callback
// list, the report's text formatters and the memory dump.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crash/coredebug/CoreCrashHandlers.h"
#include "crash/coredebug/FatalError.h"
#include "crash/coredebug/InspectorReport.h"

namespace {

using namespace Corvanth::Debug;

// Keeps every line written, without its "\r\n".
class LineCollector : public ILogWriter {
  public:
    // FormatLine ends each line with CR LF, also for a null format, so length is at least 2 and
    // length - 2 cannot wrap. In the format attribute, 2 and 3 count the hidden this as argument
    // 1.
    void Write(const char* format, ...) override __attribute__((format(printf, 2, 3))) {
        char line[kMaxLineText + 3];
        va_list args;
        va_start(args, format);
        size_t length = FormatLine(line, format, args);
        va_end(args);
        raw.emplace_back(line, length);
        lines.emplace_back(line, length - 2);
    }
    std::vector<std::string> lines;
    std::vector<std::string> raw;
};

TEST(CoreFatalNumbers, BuildNumberAndProjectId) {
    EXPECT_EQ(MakeBuildNumber(12, 3), 19120311);
    EXPECT_EQ(MakeBuildNumber(15, 0), 19150011);
    EXPECT_EQ(MakeBuildNumber(112, 13), 19120311);  // only the remainders count

    // Set-up also installs the exception server; this process never faults.
    SetupErrorReporter("Test", 127, 2696);
    // The configuration is process-wide and outlasts this test. The project id is not kept as
    // passed: 127 reads back as 121.
    const ErrorReporterConfig* config = GetErrorReporterConfig();
    EXPECT_EQ(config->projectId, 121);
    EXPECT_EQ(config->buildNumber, 2696);
    EXPECT_STREQ(config->projectName, "Test");
    EXPECT_STREQ(config->configurationName, "Release");
    EXPECT_STREQ(config->reporterPath, "");  // no Hollowmere.app beside the test

    char info[256] = "";
    ASSERT_TRUE(GetReportInfoCallback() != nullptr);
    EXPECT_TRUE(GetReportInfoCallback()(info, sizeof info));
    EXPECT_STREQ(info, "Project: 121\nBuild: 2696\nProject Name: Test\n\n");
}

// A bad access prints both code words after the name, so with only one word the text stops at the
// exception's name. A bad instruction is detailed by its first word, an arithmetic fault by its
// second: 1 names DIV, 8 SSEEXTERR.
TEST(CoreFatalNumbers, ExceptionDescriptions) {
    struct Case {
        int exception;
        std::vector<int64_t> codes;
        const char* expected;
    } cases[] = {
        {1, {1, 0x1c}, "EXC_BAD_ACCESS KERN_INVALID_ADDRESS 00000001 000000000000001c"},
        {1, {2, 0x1000}, "EXC_BAD_ACCESS KERN_PROTECTION_FAILURE 00000002 0000000000001000"},
        {1, {5, 0x7fff12345678}, "EXC_BAD_ACCESS 00000005 00007fff12345678"},
        {1, {1}, "EXC_BAD_ACCESS"},
        {2, {1}, "EXC_BAD_INSTRUCTION EXC_I386_INVOP"},
        {2, {3}, "EXC_BAD_INSTRUCTION"},
        {3, {0, 1}, "EXC_ARITHMETIC EXC_I386_DIV"},
        {3, {1, 8}, "EXC_ARITHMETIC EXC_I386_SSEEXTERR"},
        {3, {1, 0x401000}, "EXC_ARITHMETIC"},  // a live division: the address is the second word
        {9, {}, "EXC_RPC_ALERT"},
        {12, {1, 2}, "UNKNOWN EXCEPTION"},
        {0, {}, "UNKNOWN EXCEPTION"},
    };
    for (const Case& c : cases) {
        char text[256];
        // For the rows without codes data() may be null; the count of 0 passed with it says that
        // there is nothing to read.
        DescribeException(text, sizeof text, c.exception, c.codes.data(),
                          static_cast<uint32_t>(c.codes.size()));
        EXPECT_STREQ(text, c.expected) << c.exception;
    }
}

// Each signal passes through two mappings, signal to code and code to name, so a row fails when
// either one changes.
TEST(CoreFatalNumbers, SignalCodesAndTheirNames) {
    struct Case {
        int signal;
        const char* name;
    } cases[] = {{SIGINT, "interrupt/break"},          {SIGILL, "illegal instruction"},
                 {SIGFPE, "floating-point exception"}, {SIGBUS, "memory access violation"},
                 {SIGSEGV, "memory access violation"}, {SIGQUIT, "unknown exception"},
                 {SIGTERM, "unknown exception"}};
    for (const Case& c : cases)
        EXPECT_STREQ(ExceptionCodeName(SignalToExceptionCode(c.signal)), c.name) << c.signal;
    EXPECT_STREQ(ExceptionCodeName(4), "divide by zero");
}

TEST(CoreFatalCallbacks, TheSixteenthIsRefusedAndTheCountStays) {
    auto action = [](FatalErrorInfo*) {};
    // Set-up or an earlier test may have added callbacks, so the fill starts from the present
    // count. Nothing is removed afterwards: the list stays full for the rest of the process.
    int before = GetFatalErrorCallbackCount();
    for (int i = before; i < kMaxFatalErrorCallbacks; ++i)
        EXPECT_TRUE(AddFatalErrorAction(action));
    EXPECT_FALSE(AddFatalErrorAction(action));
    // Both ways of adding share one limit: the list filled through the first is full for the
    // second as well.
    EXPECT_FALSE(AddFatalErrorCallback(action, nullptr));
    EXPECT_EQ(GetFatalErrorCallbackCount(), kMaxFatalErrorCallbacks);
}

TEST(CoreFatalTexts, SummaryAndCriticalText) {
    FatalErrorText text{};
    std::snprintf(text.title, sizeof text.title, "ERROR #2 (0x13370002) Assertion Failure");
    std::snprintf(text.program, sizeof text.program, "/x/Test.app");
    CrashThreadState state{};
    state.threadPort = 0x1234;
    FatalErrorInfo info{};
    info.textBuffer = &text;
    // The summary prints this code in decimal, 322371586, which is the 0x13370002 of the title.
    info.code = kAssertionFailure;
    info.text = "a.cpp";
    info.line = 12;
    info.detail = "x > 0";
    info.thread = &state;
    char out[2048];
    FormatErrorSummary(out, 128, info);
    EXPECT_STREQ(out, "a.cpp(12) : error 322371586: ERROR #2 (0x13370002) Assertion Failure");
    FormatCriticalErrorText(out, sizeof out, info);
    EXPECT_STREQ(
        out,
        "This application has encountered a critical error:\n\nERROR #2 (0x13370002) Assertion Failure\n"
        "Program:\t/x/Test.app\nFile:\ta.cpp\nLine:\t12\nExpression:\tx > 0\nCrashed Thread:\t0x00001234\n");

    // Without a text and a line number the summary drops the "a.cpp(12)" part but keeps the
    // separator, so it begins with a space.
    info.line = 0;
    info.text = nullptr;
    FormatErrorSummary(out, 128, info);
    EXPECT_STREQ(out, " : error 322371586: ERROR #2 (0x13370002) Assertion Failure");
    // 300 characters against a limit of 128 leave 127 and the NUL. The string must outlive the
    // call because info.text only points to it.
    std::string longText(300, 'f');
    info.text = longText.c_str();
    FormatErrorSummary(out, 128, info);
    EXPECT_EQ(std::strlen(out), 127u);

    // This code changes the layout: the text is shown as the exception, with empty lines after it,
    // and a null thread prints as 0.
    info.code = kFatalException;
    info.text = "short exception";
    info.detail = nullptr;
    info.thread = nullptr;
    FormatCriticalErrorText(out, sizeof out, info);
    EXPECT_NE(std::strstr(out, "Exception:\tshort exception\n\n\n\nCrashed Thread:\t0x00000000\n"), nullptr)
        << out;
}

// Nothing reads while WriteCriticalText writes, so the text must fit the pipe's buffer or the
// write would block. The pipe check is an EXPECT because ASSERT works only in functions returning
// void.
std::string CriticalTextOf(const char* text) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    WriteCriticalText(fds[1], text);
    ::close(fds[1]);
    std::string out;
    char buffer[8192];
    // The write end is closed by now, so read gives 0 once the pipe is drained; with it still open
    // the loop would wait forever.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<size_t>(n));
    ::close(fds[0]);
    return out;
}

// A line end comes before the text, a bare newline becomes CR LF, an existing CR LF is not
// doubled, and a missing final one is added. Null is written like the empty text.
TEST(CoreReportTexts, CriticalTextLineEnds) {
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {nullptr, "\r\n\r\n"},          {"", "\r\n\r\n"},           {"a\nb", "\r\na\r\nb\r\n"},
        {"a\r\nb\n", "\r\na\r\nb\r\n"}, {"x\n\n", "\r\nx\r\n\r\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CriticalTextOf(c.text), c.expected) << (c.text ? c.text : "(null)");
}

TEST(CoreReportTexts, WriterLinesAreCutAt509AndEndInCrLf) {
    LineCollector writer;
    std::string longLine(600, 'x');
    writer.Write("%s", longLine.c_str());
    writer.Write(nullptr);
    writer.Write("%d-%s", 7, "y");
    ASSERT_EQ(writer.raw.size(), 3u);
    EXPECT_EQ(writer.raw[0], std::string(509, 'x') + "\r\n");
    EXPECT_EQ(writer.raw[1], "\r\n");
    EXPECT_EQ(writer.raw[2], "7-y\r\n");
}

TEST(CoreReportTexts, HeaderWithAndWithoutTitle) {
    FatalErrorText text{};
    std::snprintf(text.bundleName, sizeof text.bundleName, "Test.app");
    FatalErrorInfo info{};
    info.textBuffer = &text;
    // Time, user and computer differ from machine to machine, so only the first word of each line
    // is compared. An empty title also drops the blank line that follows one.
    for (const char* title : {"T: Release (build 1)", ""}) {
        LineCollector writer;
        WriteReportHeader(1, &writer, title, &info);
        std::vector<std::string> names;
        // A line without a space gives npos, and substr then keeps it whole, which is how the two
        // rules get through.
        for (const auto& line : writer.lines)
            names.push_back(line.substr(0, line.find(' ')));
        std::vector<std::string> expected{std::string(78, '=')};
        if (*title != '\0') {
            expected.push_back("T:");
            expected.push_back("");
        }
        for (const char* name : {"App:", "Time:", "User:", "Computer:"})
            expected.push_back(name);
        expected.push_back(std::string(78, '-'));
        EXPECT_EQ(names, expected) << title;
        EXPECT_EQ(writer.lines[*title != '\0' ? 3 : 1], "App:      Test.app");
    }
    LineCollector bare;
    // Flag 0x02 without 1 gives the rules and the title but none of the App to Computer lines,
    // even with info given.
    WriteReportHeader(0x02, &bare, "only the title", &info);
    EXPECT_EQ(bare.lines,
              (std::vector<std::string>{std::string(78, '='), "only the title", "", std::string(78, '-')}));
}

TEST(CoreReportTexts, FrameModuleAndRegisterLines) {
    StackWalkEntry entry{};
    entry.frame.pc = 0x401000;
    std::snprintf(entry.symbol.symbol, sizeof entry.symbol.symbol, "main");
    entry.symbol.offset = 16;
    char out[512];
    FormatFrameLine(entry, out, sizeof out);
    EXPECT_EQ(std::string(out), "0x401000 " + std::string(23, ' ') + " main+16");
    std::snprintf(entry.symbol.module, sizeof entry.symbol.module, "lib");
    entry.symbol.value = 2;
    FormatFrameLine(entry, out, sizeof out);
    EXPECT_EQ(std::string(out), "0x401000 " + std::string(23, ' ') + " main+16 (lib,2)");

    ReportModule module{};
    module.headerAddress = 0x7f0000001000;
    module.textSize = 0x2345;
    std::snprintf(module.path, sizeof module.path, "/opt/zentrove/libz.so");
    module.guid.data1 = 0x01020304;
    module.guid.data2 = 0x0506;
    module.guid.data3 = 0x0708;
    // These bytes run from 0x09 to 0x10 and continue data1 to data3, so all 16 differ and a
    // swapped byte shows.
    for (int i = 0; i < 8; ++i)
        module.guid.data4[i] = static_cast<uint8_t>(0x09 + i);
    FormatModuleLine(module, out, sizeof out);
    EXPECT_STREQ(out,
                 "DBG-MODULE<0x7f0000001000 00002345 \"/opt/zentrove/libz.so\" \"\" 0 "
                 "{01020304-0506-0708-090a0b0c0d0e0f10} 0 0>");
    module.last = 0xab;
    FormatModuleLine(module, out, sizeof out);
    EXPECT_NE(std::strstr(out, "} 0 0       ab>"), nullptr) << out;

    RegisterEntry reg{kRegister64Bits, "rflags", 0x246};
    FormatRegister(out, sizeof out, reg);
    EXPECT_STREQ(out, "   rflags = 0000000000000246");
}

// Letter case does not matter for LIBOPENGL.so. libc.so.6 is refused from the first row's folder,
// so that folder alone does not decide.
TEST(CoreReportTexts, ModuleFilter) {
    struct Case {
        const char* path;
        bool reported;
    } cases[] = {
        {"/usr/lib/x86_64-linux-gnu/libOpenGL.so.0", true},
        {"/usr/lib/LIBOPENGL.so", true},
        {"/opt/Zentrove/bin/agent", true},
        {"/usr/lib/libagl.so", true},
        {"/System/Library/Extensions/x.kext", true},
        {"/usr/lib/x86_64-linux-gnu/libc.so.6", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsReportedModulePath(c.path), c.reported) << c.path;
}

TEST(CoreReportTexts, DumpStopsAtTheGuardPage) {
    long page = ::sysconf(_SC_PAGESIZE);
    auto* area = static_cast<uint8_t*>(::mmap(nullptr, static_cast<size_t>(page) * 2, PROT_READ | PROT_WRITE,
                                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(area, MAP_FAILED);
    ASSERT_EQ(::mprotect(area + page, static_cast<size_t>(page), PROT_NONE), 0);
    // The 32 readable bytes make two rows that end exactly at the protected page. Of the four rows
    // asked for, the third is unreadable, and the dump ends there with a message.
    uint8_t* start = area + page - 32;
    for (int i = 0; i < 32; ++i)
        start[i] = static_cast<uint8_t>('A' + i);
    start[31] = 0x01;

    LineCollector writer;
    DumpMemory(&writer, reinterpret_cast<uint64_t>(start), 64, false);
    char prefix[32];
    ASSERT_EQ(writer.lines.size(), 3u);
    std::snprintf(prefix, sizeof prefix,
                  "%016llX: ", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(start)));
    EXPECT_EQ(writer.lines[0],
              std::string(prefix) + "41 42 43 44  45 46 47 48  49 4A 4B 4C  4D 4E 4F 50  ABCDEFGHIJKLMNOP");
    EXPECT_EQ(writer.lines[1].substr(writer.lines[1].size() - 24), " 5F 01  QRSTUVWXYZ[\\]^_.");
    // 16 address digits and ": " make 18, four groups of 13 (4 times 3, and a space) make 52, and
    // the text adds 16: 86.
    EXPECT_EQ(writer.lines[1].size(), 86u);
    std::snprintf(prefix, sizeof prefix,
                  "%016llX: ", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(area + page)));
    EXPECT_EQ(writer.lines[2], std::string(prefix) + "<can't read from this address>");

    // With the marker the dump starts at the row boundary, one row more.
    LineCollector marked;
    // Byte 5 plus 16 ends at byte 21, so the range touches two rows; the marker line above them
    // makes three lines.
    DumpMemory(&marked, reinterpret_cast<uint64_t>(start + 5), 16, true);
    ASSERT_EQ(marked.lines.size(), 3u);
    const std::string& marker = marked.lines[0];
    ASSERT_EQ(marker.size(), 86u);
    EXPECT_EQ(marker.substr(0, 8), "* = addr");
    EXPECT_EQ(marker.substr(18 + 13 + 3, 2), "**");  // byte 5: second group, second byte
    EXPECT_EQ(marker[70 + 5], '*');
    std::snprintf(prefix, sizeof prefix,
                  "%016llX: ", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(start)));
    EXPECT_EQ(marked.lines[1].substr(0, 18), prefix);
    EXPECT_EQ(marked.lines[1].substr(70), "ABCDEFGHIJKLMNOP");
    ::munmap(area, static_cast<size_t>(page) * 2);
}

TEST(CoreReportTexts, DumpSectionsByFlag) {
    CrashThreadState state{};
    // Real buffers stand behind rip and rsp, so the code bytes and the memory dump have something
    // to read.
    uint8_t code[16] = {0x90, 0xc3};
    uint8_t stack[1024] = {};
    state.rip = reinterpret_cast<uint64_t>(code);
    state.rsp = reinterpret_cast<uint64_t>(stack);
    for (int i = 0; i < 5; ++i) {
        RegisterEntry& r = state.registers[state.registerCount++];
        r.widthFlags = kRegister64Bits;
        std::snprintf(r.name, sizeof r.name, "r%d", i);
        r.value = static_cast<uint64_t>(i);
    }
    // A null state takes out the register section even when the flags ask for it. In these rows 1
    // gives all four sections, and 0 with a null state the other three.
    struct Case {
        uint32_t flags;
        const CrashThreadState* state;
        std::vector<std::string> titles;
    } cases[] = {
        {0x310000, &state, {"x86 Registers", "Memory Dump"}},
        {0x310000, nullptr, {"Memory Dump"}},
        {0x080000, &state, {"Stack Trace (Manual)"}},
        {0x400000, &state, {"Loaded Modules"}},
        {1, &state, {"x86 Registers", "Stack Trace (Manual)", "Loaded Modules", "Memory Dump"}},
        {0, nullptr, {"Stack Trace (Manual)", "Loaded Modules", "Memory Dump"}},
    };
    for (const Case& c : cases) {
        LineCollector writer;
        DumpCrashDetails(c.flags, &writer, 0, c.state);
        std::vector<std::string> titles;
        // A title follows a rule of 40 dashes; the indent alone would not do, as register lines
        // have one too. Writing i + 1 < size keeps the bound from wrapping when nothing was
        // written.
        for (size_t i = 1; i + 1 < writer.lines.size(); ++i) {
            if (writer.lines[i - 1] == std::string(40, '-') && writer.lines[i].rfind("    ", 0) == 0)
                titles.push_back(writer.lines[i].substr(4));
        }
        EXPECT_EQ(titles, c.titles) << std::hex << c.flags;
        EXPECT_EQ(writer.lines.front(), std::string(78, '-'));
        EXPECT_EQ(writer.lines.back(), std::string(78, '-'));
        bool hasCode = false;
        for (const auto& line : writer.lines)
            hasCode = hasCode || line.rfind("Code: 16 bytes starting at (RIP = ", 0) == 0;
        // The code bytes are read at rip, so they need a state, and either the value 1 or the
        // 0x100000 bit.
        EXPECT_EQ(hasCode, c.state != nullptr && (c.flags == 1 || (c.flags & 0x100000) != 0))
            << std::hex << c.flags;
        if (c.flags == 0x310000 && c.state != nullptr) {
            // Four registers to a line, the rest on a shorter one.
            auto at = std::find(writer.lines.begin(), writer.lines.end(), "    x86 Registers");
            ASSERT_NE(at, writer.lines.end());
            EXPECT_EQ(at[3],
                      "       r0 = 0000000000000000       r1 = 0000000000000001       r2 = "
                      "0000000000000002       r3 = 0000000000000003");
            EXPECT_EQ(at[4], "       r4 = 0000000000000004");
        }
    }
}

}  // namespace
