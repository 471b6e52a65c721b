// The report's text, byte for byte, from crafted frames, modules and registers,
// and a whole report from a crash record made by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crash/CrashReport.h"
#include "crash/tests/CrashBundle.h"
#include "tools/testsupport/TestSupport.h"

namespace {

// Feeds hand-filled structures to the report's formatting functions and compares the text with
// literals, so a change of a single space in the report shows up here. MakeFrameInfo() and Frame()
// carry the frame-line cases; the module, register and thread tests fill their own input. The last
// test goes through the whole path instead: the crash child reports a made-up crash in a bundle,
// and the file's name, text and reporter arguments are checked.
FrameInfo MakeFrameInfo(const std::string& identifier, const std::string& symbol, uint32_t offset) {
    FrameInfo info;
    // Zeroing first matters twice: it clears the fields not set here, and it supplies the
    // terminator, which strncpy leaves out when the text fills its limit. Longer names are cut to
    // fit.
    std::memset(&info, 0, sizeof info);
    std::strncpy(info.moduleIdentifier, identifier.c_str(), sizeof info.moduleIdentifier - 1);
    std::strncpy(info.symbolName, symbol.c_str(), sizeof info.symbolName - 1);
    info.offset = offset;
    return info;
}

std::string Frame(uint64_t address, uint32_t depth, const FrameInfo& info) {
    char line[512];
    int length = FormatFrameText(line, sizeof line, address, depth, &info);
    // The returned length must be that of the text actually in the buffer, without the terminator.
    EXPECT_EQ(static_cast<size_t>(length), std::strlen(line));
    return line;
}

TEST(ReportText, FrameLinesPadTheIdentifierToItsColumnAndNameTheSymbol) {
    const uint64_t a = 0x00007F0012345678ull;
    // The identifier is filled up to 36 characters, not counting its quotes: "libfoo.so" has 9 and
    // gets 27 spaces. Without a module there are no quotes, just the 36 spaces. An offset of 0 is
    // not written out.
    struct Case {
        const char* what;
        FrameInfo info;
        std::string expected;
    } cases[] = {
        {"symbol with offset", MakeFrameInfo("libfoo.so", "Foo::bar()", 16),
         "  7 0x00007F0012345678 \"libfoo.so\"" + std::string(27, ' ') + " Foo::bar() + 16"},
        {"symbol at its start", MakeFrameInfo("libfoo.so", "Foo::bar()", 0),
         "  7 0x00007F0012345678 \"libfoo.so\"" + std::string(27, ' ') + " Foo::bar()"},
        {"no symbol ends after the filler", MakeFrameInfo("libfoo.so", "", 0),
         "  7 0x00007F0012345678 \"libfoo.so\"" + std::string(27, ' ')},
        {"no module: the whole column is filler", MakeFrameInfo("", "", 0),
         "  7 0x00007F0012345678" + std::string(36, ' ')},
        {"a 40-character identifier has no filler", MakeFrameInfo(std::string(40, 'm'), "f", 4),
         "  7 0x00007F0012345678 \"" + std::string(40, 'm') + "\" f + 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Frame(a, 7, c.info), c.expected);
    }
}

TEST(ReportText, LongSymbolIsCutAtTheLineBuffer) {
    char line[512];
    // Filling the buffer with 'Z' makes a missing terminator visible at line[511].
    std::memset(line, 'Z', sizeof line);
    FrameInfo info = MakeFrameInfo("m", std::string(510, 's'), 1);
    int length = FormatFrameText(line, sizeof line, 1, 0, &info);
    // Depth, address, quoted identifier, filler and a space take 61 characters, so the long symbol
    // cannot fit. The result is the number of characters stored, 511, and not the untruncated
    // length that snprintf would return.
    EXPECT_EQ(length, 511);
    EXPECT_EQ(line[511], '\0');
    EXPECT_EQ(std::string(line, 4), "  0 ");
}

TEST(ReportText, ModuleLineGivesRangeIdentifierVersionBuildIdAndPath) {
    ModuleInfo m;
    std::memset(&m, 0, sizeof m);
    m.headerAddress = 0x00007F0000000000ull;
    m.textSize = 0x1000;
    std::strcpy(m.version, "2.36");
    std::strcpy(m.identifier, "libc.so.6");
    std::strcpy(m.path, "/usr/lib/x86_64-linux-gnu/libc.so.6");
    // Sixteen different bytes, so a swapped or misgrouped byte in the 4-2-2-2-6 layout changes the
    // text.
    for (int i = 0; i < 16; ++i)
        m.uuid[i] = static_cast<uint8_t>(0xA0 + i);
    char line[512];
    FormatModuleText(line, sizeof line, &m);
    // The range's end is inclusive: start + 0x1000 - 1 ends in 0FFF. The version is filled up to
    // 11 characters after its closing bracket, so "2.36" gets 7 spaces.
    EXPECT_EQ(std::string(line),
              "0x00007F0000000000 - 0x00007F0000000FFF \"libc.so.6\"" + std::string(27, ' ') + " (2.36)" +
                  std::string(7, ' ') +
                  " <A0A1A2A3-A4A5-A6A7-A8A9-AAABACADAEAF> \"/usr/lib/x86_64-linux-gnu/libc.so.6\"");
    // An identifier is quoted even when empty; a version past ten characters has no filler.
    std::memset(m.identifier, 0, sizeof m.identifier);
    std::strcpy(m.version, "10.20.30.40");
    std::memset(m.uuid, 0, sizeof m.uuid);
    FormatModuleText(line, sizeof line, &m);
    EXPECT_EQ(std::string(line), "0x00007F0000000000 - 0x00007F0000000FFF \"\"" + std::string(36, ' ') +
                                     " (10.20.30.40) <00000000-0000-0000-0000-000000000000>"
                                     " \"/usr/lib/x86_64-linux-gnu/libc.so.6\"");
}

TEST(ReportText, RegistersFiveToALineThenTheVectorRegistersTwoToALine) {
    zn::platform::ThreadRegisters r;
    std::memset(&r, 0, sizeof r);
    // Listed in the order they are printed, so the value tells the place: r8 has index 8 and holds
    // 0x1008, rip has index 17 and holds 0x1011. Two registers swapped in the output would show.
    uint64_t* general[] = {&r.rax, &r.rbx, &r.rcx, &r.rdx, &r.rdi, &r.rsi, &r.rbp, &r.rsp,    &r.r8,
                           &r.r9,  &r.r10, &r.r11, &r.r12, &r.r13, &r.r14, &r.r15, &r.rflags, &r.rip};
    for (size_t i = 0; i < sizeof general / sizeof general[0]; ++i)
        *general[i] = 0x1000 + i;
    r.cs = 0x33;
    r.fs = 0;
    r.gs = 0x2b;
    std::string text;
    WriteRegisterSet(r, AppendToString, &text);
    // A name is right-aligned in ten columns and its value has sixteen lowercase hex digits.
    // Nothing separates neighbours except the padding of the next name.
    auto item = [](const char* name, unsigned long long v) {
        char b[64];
        std::snprintf(b, sizeof b, "%10s : 0x%016llx", name, v);
        return std::string(b);
    };
    // 18 general and 3 segment registers make 21 items: four full lines of five, then gs alone,
    // closed by a line end and an empty line.
    std::string expected = item("rax", 0x1000) + item("rbx", 0x1001) + item("rcx", 0x1002) +
                           item("rdx", 0x1003) + item("rdi", 0x1004) + "\n" + item("rsi", 0x1005) +
                           item("rbp", 0x1006) + item("rsp", 0x1007) + item("r8", 0x1008) +
                           item("r9", 0x1009) + "\n" + item("r10", 0x100a) + item("r11", 0x100b) +
                           item("r12", 0x100c) + item("r13", 0x100d) + item("r14", 0x100e) + "\n" +
                           item("r15", 0x100f) + item("rflags", 0x1010) + item("rip", 0x1011) +
                           item("cs", 0x33) + item("fs", 0) + "\n" + item("gs", 0x2b) + "\n\n";
    EXPECT_EQ(text, expected);

    // The memset left this flag false, so the first text had to stop after the general registers.
    // With it set, the same text must come first and the vector part follow.
    r.hasFloatState = true;
    r.mxcsr = 0x1f80;
    r.mxcsrMask = 0xffff;
    for (int i = 0; i < 16; ++i)
        for (int w = 0; w < 4; ++w)
            r.xmm[i][w] = static_cast<uint32_t>(i * 4 + w);
    // AppendToString adds to what is there, so the first text has to go.
    text.clear();
    WriteRegisterSet(r, AppendToString, &text);
    std::string floats = "     mxcsr : 0x00001f80 mxcsrmask : 0x0000ffff\n\n";
    for (int i = 0; i < 16; ++i) {
        char b[96];
        std::snprintf(b, sizeof b, "%10s : 0x%08x 0x%08x 0x%08x 0x%08x%s",
                      ("xmm" + std::to_string(i)).c_str(), i * 4, i * 4 + 1, i * 4 + 2, i * 4 + 3,
                      i % 2 == 1 ? "\n" : "");
        floats += b;
    }
    EXPECT_EQ(text, expected + floats);
}

TEST(ReportText, LongChainShowsItsInnerAndOuterFramesWithTheGapBetween) {
    // What a 100-frame walk of a 130-frame chain keeps: depths 0-24 and 55-129.
    std::vector<FrameRecord> frames;
    for (uint32_t d = 0; d < 130; ++d) {
        // 25 inner and 75 outer frames make up the 100. The records carry their depth, and the
        // jump from 24 to 55 is what yields the 30 skipped frames.
        if (d < 25 || d >= 55)
            frames.push_back(FrameRecord{0, 0, 0, d});
    }
    const uint32_t unnamed = 0x7FFFFFF0;  // no such thread: no name
    std::string text;
    WriteThreadText(unnamed, frames.data(), static_cast<uint32_t>(frames.size()), AppendToString, &text,
                    false);
    std::string expected = "Thread 0x7FFFFFF0\n";
    for (uint32_t d = 0; d < 130; ++d) {
        if (d == 25)
            expected += "...<skipped 30 frames>...\n";
        if (d < 25 || d >= 55) {
            char line[64];
            std::snprintf(line, sizeof line, "%3u 0x%016llX", d, 0ull);
            // Address 0 resolves to no module, so the line ends in the 36 spaces of an empty
            // identifier column.
            expected += line + std::string(36, ' ') + "\n";
        }
    }
    EXPECT_EQ(text, expected);
}

TEST(ReportText, NamesOfPlatformsAndPriorities) {
    EXPECT_STREQ(GetPlatformName(0), "All");
    EXPECT_STREQ(GetPlatformName(1), "All PC");
    EXPECT_STREQ(GetPlatformName(2), "All Mac");
    EXPECT_STREQ(GetPlatformName(3), "None");
    EXPECT_STREQ(GetPriorityName(0), "1 - Critical");
    EXPECT_STREQ(GetPriorityName(3), "4 - Low");
    // The count starts at 0 while the names start at 1. A value outside the list, here the largest
    // uint32_t, gives "None", the priority that the expected reports carry.
    EXPECT_STREQ(GetPriorityName(static_cast<uint32_t>(-1)), "None");
}

TEST(ReportFile, HandMadeCrashAtAFixedTimeGivesTheNamedFileAndTheReporterThreeArguments) {
    // The bundle's name is what the report shows as Application.
    zn::test::CrashBundle b("ABC");
    b.PlaceReporter(b.bundle() + "/Contents/MacOS");
    std::string out;
    zn::test::ChildStatus status = b.Run({"fake-report", b.folder()}, true, &out);
    ASSERT_TRUE(status.ExitedWith(0)) << status.Describe();
    EXPECT_NE(out.find("result=1"), std::string::npos) << out;
    // The child sets its clock from a local calendar time converted to UTC, and the file name is
    // in local time again, so the name does not depend on the machine's time zone.
    ASSERT_EQ(b.Reports(), std::vector<std::string>{"2014-03-07 09.05.03 Crash.txt"});
    std::string path = b.errors() + "/2014-03-07 09.05.03 Crash.txt";
    std::string report = zn::test::ReadFile(path);
    // The made-up crash has no frames, so the HashBlock ends right after the rule. The comparison
    // runs on into the first heading of the section that lists the threads.
    std::string records =
        "<Inspector.ProjectId:>\r\n127\r\n<:Inspector.ProjectId>\r\n\r\n"
        "<Application:>\r\nABC\r\n<:Application>\r\n\r\n"
        "<Inspector.Module:>\r\nVarnel Launcher\r\n<:Inspector.Module>\r\n\r\n"
        "<Inspector.BuildNumber:>\r\nBootstrapper 1.0.0.2696\r\n<:Inspector.BuildNumber>\r\n\r\n"
        "<Inspector.Platform:>\r\nAll Mac\r\n<:Inspector.Platform>\r\n\r\n"
        "<Inspector.IssueType:>\r\nException\r\n<:Inspector.IssueType>\r\n\r\n"
        "<Inspector.Priority:>\r\nNone\r\n<:Inspector.Priority>\r\n\r\n"
        "<Inspector.HashBlock:>\r\nMac\nEXC_FAKE\na fake crash\n" +
        std::string(80, '=') +
        "\n\r\n<:Inspector.HashBlock>\r\n\r\n"
        "<Inspector.Summary:>\r\na fake crash\n\r\n<:Inspector.Summary>\r\n\r\n"
        "<Inspector.Assertion:>\r\na fake crash\n\r\n<:Inspector.Assertion>\r\n\r\n"
        "Thread 0x";
    EXPECT_EQ(report.compare(0, records.size(), records), 0) << report.substr(0, records.size() + 40);
    // All threads, the lone line end, the module list, and no registers for thread 0.
    size_t modules = report.find("\n<Inspector.DebugModules:>\r\n");
    ASSERT_NE(modules, std::string::npos);
    // The last thread's text ends its last line; no "\n\n" follows it.
    EXPECT_EQ(report[modules - 1], '\n');
    // The match begins at the lone line end, so the character before it closes the last thread's
    // text and the one before that must belong to the line itself.
    EXPECT_NE(report[modules - 2], '\n');
    std::string tail = "\r\n<:Inspector.DebugModules>\r\n\r\n";
    EXPECT_EQ(report.compare(report.size() - tail.size(), tail.size(), tail), 0);
    std::vector<std::string> lines = b.RecordLines(1);
    ASSERT_EQ(lines.size(), 1u);
    // The attachment is a single argument with a space inside, not an option followed by a
    // separate path.
    EXPECT_NE(lines[0].find("\"argv\":[\"" + path + "\",\"-simple\",\"-attachment " + b.folder() +
                            "/attached.txt\"]"),
              std::string::npos)
        << lines[0];
}

}  // namespace
