/*
 * Exercises the file side of logging against real temporary folders: stamped file names, the file
 * sink's open modes and failure handling, and the pruning of old files. Tests that go through
 * Initialize cannot predict the stamp, so OnlyLogFile finds the file by its pattern and the test
 * reads it back with ReadFile and Lines. Tests of FileSink alone write the fixed Record, which
 * lets them compare file contents byte for byte. Initialize and Shutdown act on shared logging
 * state, so tests that call them use the LogTest fixture and shut down before the final read.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <ctime>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/log/Log.h"
#include "core/log/LogFiles.h"
#include "core/log/Sinks.h"
#include "core/log/internal/LogFileNames.h"
#include "core/log/tests/RecordingSink.h"
#include "tools/testsupport/TestSupport.h"

namespace zntv::log {
namespace {

using test::LogTest;
using zn::test::ReadFile;
using zn::test::TempDir;
using zn::test::WriteFile;

// Entry names of a folder in the order the system lists them.
std::vector<std::string> ListFolder(const std::string& folder) {
    // A folder that cannot be opened gives an empty list, the same result as an empty folder.
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            // The name is copied because a later readdir may overwrite the entry it returned
            // before.
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        closedir(dir);
    }
    return names;
}

// getline drops the newline and still yields a last line that lacks one: "a\nb" and "a\nb\n" both
// give two lines. A '\r' would stay in the line.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Level letter, time with six fraction digits, source in brackets, thread handle in braces, then
// the message, which may be empty. Used with regex_match, so the whole line must fit, not just a
// part of it.
const std::regex kLineForm(R"([NDIWEF] \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} \[[^\]]*\] \{0x[0-9a-f]+\} .*)");
// The fraction is optional because a time with zero microseconds is stamped without one, as the
// `whole` cases below show.
const std::regex kSetupFileName(R"(zentrove-setup-\d{8}T\d{6}(\.\d{6})?\.log)");

// The one stamped log file Initialize made in `folder`.
std::string OnlyLogFile(const std::string& folder) {
    std::string found;
    for (const auto& name : ListFolder(folder)) {
        if (std::regex_match(name, kSetupFileName)) {
            // EXPECT does not stop the search: with two matches the failure is reported and the
            // one listed last is returned, and with none the result is empty.
            EXPECT_TRUE(found.empty()) << "a second log file: " << name;
            found = folder + "/" + name;
        }
    }
    EXPECT_FALSE(found.empty()) << "no log file in " << folder;
    return found;
}

// Fixed time and thread make the text form predictable: Record("x") is written as "I 2026-12-17
// 09:51:30.123456 [Main] {0x1a2b} x".
Entry Record(const std::string& message) {
    Entry entry;
    entry.source = "Main";
    entry.time = "2026-12-17 09:51:30.123456";
    entry.level = kLevelInfo;
    entry.thread = "0x1a2b";
    entry.message = message;
    return entry;
}

// StampPath takes the time as an argument, so exact names can be compared. A path without a dot
// gets the stamp at its end.
TEST(StampLogFileName, InsertsTheCompactUtcTimeBeforeTheLastDot) {
    using boost::posix_time::microseconds;
    using boost::posix_time::time_from_string;
    const auto withFraction = time_from_string("2026-12-17 09:51:30") + microseconds(123456);
    const auto whole = time_from_string("2026-12-17 09:51:30");
    struct Case {
        const char* path;
        boost::posix_time::ptime time;
        const char* stamped;
    } cases[] = {
        {"Logs/zentrove-setup.log", withFraction, "Logs/zentrove-setup-20261217T095130.123456.log"},
        {"logs/run", withFraction, "logs/run-20261217T095130.123456"},
        {"logs/run", whole, "logs/run-20261217T095130"},
        {"a.b.log", whole, "a.b-20261217T095130.log"},
        // The last dot of the whole path, also when it is in a folder name.
        {"my.logs/run", whole, "my-20261217T095130.logs/run"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(internal::StampPath(c.path, c.time), c.stamped);

    // Here the time is not passed in, so the digits are unknown and just the shape of the name can
    // be checked.
    const std::string live = StampLogFileName("/x/zentrove-launcher.log");
    EXPECT_TRUE(std::regex_match(live, std::regex(R"(/x/zentrove-launcher-\d{8}T\d{6}(\.\d{6})?\.log)")))
        << live;
}

TEST_F(LogTest, InitializeWritesEachStatementAsOneLineOfANewStampedFile) {
    TempDir dir;
    // The mask is set to a known value so that the permission check at the end does not depend on
    // the environment. It belongs to the whole process and matters when the file is created, so it
    // is put back right after Initialize.
    const mode_t saved = umask(027);
    // Made before Initialize adds the file, so it must not appear there. With the statement after
    // Shutdown also dropped, two lines are left.
    ZNTV_LOG(MainSource, kLevelInfo) << "before the file";
    Initialize(dir.path(), "zentrove-setup.log");
    umask(saved);
    ZNTV_LOG(MainSource, kLevelInfo) << "Bootstrapper work completed. Shutting down.";
    // The explicit length puts a real NUL inside the string. The message ends there, so the line
    // ends in "} a".
    ZNTV_LOG(MainSource, kLevelInfo) << std::string("a\0b", 3);
    const std::string path = OnlyLogFile(dir.path());
    // Each line is on disk when its statement ends.
    EXPECT_EQ(Lines(ReadFile(path)).size(), 2u);
    Shutdown();
    ZNTV_LOG(MainSource, kLevelInfo) << "after shutdown";

    // Read again after Shutdown: the count must still be two, which shows that the late statement
    // added nothing.
    const std::string text = ReadFile(path);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    const auto lines = Lines(text);
    ASSERT_EQ(lines.size(), 2u) << text;
    for (const auto& line : lines)
        EXPECT_TRUE(std::regex_match(line, kLineForm)) << line;
    EXPECT_TRUE(lines[0].starts_with("I "));
    EXPECT_TRUE(lines[0].ends_with("} Bootstrapper work completed. Shutting down.")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with("} a")) << lines[1];

    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);  // 0666 less the umask
}

TEST(FileSink, ReplaceModeEmptiesTheFileAndAppendModeKeepsIt) {
    TempDir dir;
    const std::string path = dir / "run.log";
    ASSERT_TRUE(WriteFile(path, "old\n"));
    {
        // The second argument selects append mode; without it the file is emptied on opening. The
        // block destroys the sink before the file is read, and no Flush is called here, so the
        // record must have reached the file by then.
        FileSink sink(path, true);
        sink.Write(Record("appended"));
    }
    EXPECT_EQ(ReadFile(path), "old\nI 2026-12-17 09:51:30.123456 [Main] {0x1a2b} appended\n");
    {
        FileSink sink(path);
        sink.Write(Record("fresh"));
        sink.Flush();
    }
    EXPECT_EQ(ReadFile(path), "I 2026-12-17 09:51:30.123456 [Main] {0x1a2b} fresh\n");
}

// The parent folder does not exist and the sink does not create it, so opening fails. Write and
// Flush on such a sink must do nothing, and the folder must still be empty afterwards.
TEST(FileSink, FileThatCannotBeCreatedDropsRecordsSilently) {
    TempDir dir;
    const std::string path = dir / "missing/run.log";
    FileSink sink(path);
    EXPECT_FALSE(sink.IsOpen());
    sink.Write(Record("nowhere"));
    sink.Flush();
    EXPECT_TRUE(ListFolder(dir.path()).empty());
}

TEST(FileSink, AppendModeKeepsAFileThatMayBeWrittenButNotRead) {
    TempDir dir(true);
    const std::string path = dir / "write-only.log";
    // Root is not held back by permission bits, so the sink has to be opened under an unprivileged
    // user. The result comes back as an exit status: 2 means the file could not be prepared, 3
    // that the sink did not open it.
    const auto status = zn::test::RunAsNobody([&] {
        if (!WriteFile(path, "old\n") || chmod(path.c_str(), 0200) != 0)
            return 2;
        FileSink sink(path, true);
        if (!sink.IsOpen())
            return 3;
        sink.Write(Record("kept"));
        return 0;
    });
    ASSERT_TRUE(status.ExitedWith(0)) << status.Describe();
    EXPECT_EQ(ReadFile(path), "old\nI 2026-12-17 09:51:30.123456 [Main] {0x1a2b} kept\n");
}

TEST_F(LogTest, LongLineReachesTheFileWholeFromAStatementAndFromWrite) {
    TempDir dir;
    // The distinct first and last characters make a message cut at either end fail the comparison.
    // The short line that follows shows that the long one leaves nothing behind.
    std::string message(200000, 'm');
    message[0] = '<';
    message.back() = '>';
    Initialize(dir.path(), "zentrove-setup.log");
    ZNTV_LOG(MainSource, kLevelInfo) << message;
    ZNTV_LOG(MainSource, kLevelInfo) << "short";
    const std::string path = OnlyLogFile(dir.path());
    Shutdown();
    const auto lines = Lines(ReadFile(path));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("I ")) << lines[0].substr(0, 80);
    EXPECT_TRUE(lines[0].ends_with("} " + message));
    EXPECT_TRUE(lines[1].ends_with("} short")) << lines[1];

    const std::string direct = dir / "direct.log";
    {
        // The same message again, this time past the statement and the registry, straight into the
        // sink.
        FileSink sink(direct);
        sink.Write(Record(message));
        sink.Write(Record("short"));
    }
    EXPECT_EQ(ReadFile(direct), "I 2026-12-17 09:51:30.123456 [Main] {0x1a2b} " + message +
                                    "\nI 2026-12-17 09:51:30.123456 [Main] {0x1a2b} short\n");
}

// The descriptors of this process that name `path`.
int OpenDescriptorsOf(const std::string& path) {
    int count = 0;
    for (const auto& name : ListFolder("/proc/self/fd")) {
        char target[4096];
        // readlink does not end its result with a NUL, so the string is built from the returned
        // length. The descriptor ListFolder used for its own listing is closed by now; its link
        // can no longer be read and is skipped by the length check.
        const ssize_t length = readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target);
        if (length > 0 && std::string(target, static_cast<size_t>(length)) == path)
            ++count;
    }
    return count;
}

TEST(FileSink, LogFileIsNotHandedToProgramsThisOneStarts) {
    TempDir dir;
    const std::string path = dir / "run.log";
    for (const bool append : {false, true}) {
        FileSink sink(path, append);
        // Shows first that the open file can be found by its path in this process; without that,
        // the empty result from `find` would prove nothing.
        ASSERT_EQ(OpenDescriptorsOf(path), 1) << "append " << append;
        std::string found;
        // `find` looks at its own descriptors, so a match would mean the log file stayed open
        // across the start of a program. Both open modes are tried.
        ASSERT_TRUE(
            zn::test::RunCommand({"find", "/proc/self/fd/", "-lname", path}, false, &found).ExitedWith(0));
        EXPECT_EQ(found, "") << "append " << append;
    }
}

// Sets a file's modification (and access) time to `age` seconds before `now`.
void Age(const std::string& path, time_t now, time_t age) {
    // The first element is the access time, the second the modification time. AT_SYMLINK_NOFOLLOW
    // makes the call act on a link itself, not on its target.
    const timespec times[2] = {{now - age, 0}, {now - age, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST_F(LogTest, PruningKeepsTheFifteenNewestPerPrefixAndNothingOlderThanFourteenDays) {
    TempDir dir;
    const std::string folder = dir.path();  // no trailing separator, as the worker passes it
    // The file made here plays two parts: it is the newest of the "zentrove-setup" files and
    // counts towards their fifteen, and it receives the removal messages checked at the end.
    Initialize(folder, "zentrove-setup.log");
    const std::string logFile = OnlyLogFile(folder);

    const time_t now = time(nullptr);
    const time_t hour = 3600, day = 24 * hour;
    auto make = [&](const std::string& name, time_t age) {
        ASSERT_TRUE(WriteFile(folder + "/" + name, "x"));
        Age(folder + "/" + name, now, age);
    };
    std::vector<std::string> young;
    for (int i = 0; i < 20; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "zentrove-setup-a%02d.log", i);
        young.push_back(name);
    }
    // Ages run from 1 hour for a00 to 20 hours for a19. a13 gets 15 hours, the same as a14 with
    // (14 + 1) hours.
    for (int i = 0; i < 20; ++i) {
        // a13 and a14 share one time: the name that sorts first goes first.
        const time_t age = i == 13 ? 15 * hour : (i + 1) * hour;
        make(young[i], age);
    }
    // This name and "Zentrove-Launcher-old.log" must both go, so prefix and extension are matched
    // without regard to case.
    make("ZENTROVE-SETUP-X.LOG", 100 * hour);
    make("zentrove-setup-old.log", 15 * day);
    make("Zentrove-Launcher-old.log", 30 * day);
    make("zentrove-launcher-1.log", 2 * hour);
    make("zentrove-launcher-2.log", 3 * hour);
    make("zentrove-setup-x.txt", 20 * day);
    make("other.log", 20 * day);
    // Its modification time cannot be read: the entry is passed over.
    ASSERT_EQ(symlink("nowhere", (folder + "/zentrove-setup-dangling.log").c_str()), 0);

    // Setup files within the age limit are the live log, a00 to a19 and X: 22, so 7 are surplus.
    // They go oldest first: X at 100 hours, a19 down to a15, then a13. The listing is taken before
    // pruning, while the expired files still exist.
    std::vector<std::string> expected;  // expired ones in listing order, then the surplus
    for (const auto& name : ListFolder(folder))
        if (name == "zentrove-setup-old.log" || name == "Zentrove-Launcher-old.log")
            expected.push_back(name);
    for (const char* name : {"ZENTROVE-SETUP-X.LOG", "zentrove-setup-a19.log", "zentrove-setup-a18.log",
                             "zentrove-setup-a17.log", "zentrove-setup-a16.log", "zentrove-setup-a15.log",
                             "zentrove-setup-a13.log"})
        expected.push_back(name);

    RemoveOldLogFiles(folder, {"zentrove-setup", "zentrove-launcher"});
    Shutdown();

    std::set<std::string> left;
    for (const auto& name : ListFolder(folder))
        left.insert(name);
    // OnlyLogFile returns folder, slash and name; skipping folder.size() + 1 characters leaves the
    // bare name.
    std::set<std::string> kept = {logFile.substr(folder.size() + 1),
                                  "zentrove-launcher-1.log",
                                  "zentrove-launcher-2.log",
                                  "zentrove-setup-x.txt",
                                  "other.log",
                                  "zentrove-setup-dangling.log"};
    // Fourteen of the twenty stay, a00 to a12 and a14; the live log is the fifteenth.
    for (int i = 0; i < 20; ++i)
        if (i < 13 || i == 14)
            kept.insert(young[i]);
    EXPECT_EQ(left, kept);

    std::vector<std::string> removals;
    // Nothing else was logged to this file, so each line must be a debug line of "Main" about one
    // removal.
    for (const auto& line : Lines(ReadFile(logFile))) {
        EXPECT_TRUE(std::regex_match(line, kLineForm)) << line;
        EXPECT_TRUE(line.starts_with("D ")) << line;
        const std::string marker = "[Main] ";
        const auto at = line.find("} Removing old/extra log file: ");
        ASSERT_NE(at, std::string::npos) << line;
        EXPECT_NE(line.find(marker), std::string::npos) << line;
        removals.push_back(line.substr(at + std::string("} Removing old/extra log file: ").size()));
    }
    // A vector comparison, so the order of the removals counts too, not just which files went.
    EXPECT_EQ(removals, expected);
}

}  // namespace
}  // namespace zntv::log
