// The permission repair runs as 65534 in a child (root passes every mode
// check), over small trees owned by 65534; what it logged comes back through a
// file, its answer as the child's exit code.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "bootstrapper/PermissionRepair.h"
#include "core/file/File.h"
#include "core/log/Log.h"
#include "streaming/Streaming.h"
#include "tools/testsupport/TestSupport.h"

namespace zn::test {
namespace {

// Collects the log's messages while it lives.
class LineSink : public zntv::log::Sink {
  public:
    // The log is handed this object's address, so the sink must stay where it is and be removed
    // before it dies. The pair of constructor and destructor ties that to a scope.
    LineSink() { zntv::log::AddSink(this); }
    ~LineSink() override { zntv::log::RemoveSink(this); }
    // Keeps the message text alone, since the tests compare whole lines.
    void Write(const zntv::log::Entry& entry) override { lines.push_back(entry.message); }
    std::vector<std::string> lines;
};

// allFixed is the repair's return value, carried by the exit code. It starts as false, so a child
// that died does not pass for success.
struct Outcome {
    bool allFixed = false;
    std::vector<std::string> lines;
};

// RepairPermissions(root, depth, force) as 65534 with umask 022.
Outcome RepairAsNobody(const TempDir& dir, const std::string& root, int depth, bool force) {
    // The child writes this file as 65534, so the test folder must let that user create files. It
    // lies beside the repaired tree and is not walked.
    const std::string linesFile = dir / "lines";
    ChildStatus status = RunAsNobody([&] {
        // A fixed umask makes the expected modes independent of whoever started the tests. Set in
        // the child, it leaves the parent's alone.
        umask(022);
        LineSink sink;
        bool fixed = Bootstrapper::RepairPermissions(root, depth, force);
        std::string text;
        // The sink's lines live in the child's memory and end with it, so they are joined into one
        // text, each closed by a line break.
        for (const std::string& line : sink.lines)
            text += line + "\n";
        WriteFile(linesFile, text);
        return fixed ? 0 : 1;
    });
    // Exit code 1 is a valid answer here, meaning that not everything was fixed. Only a child that
    // did not exit normally is an error.
    EXPECT_TRUE(status.exited) << status.Describe();
    Outcome outcome;
    outcome.allFixed = status.ExitedWith(0);
    std::string text = ReadFile(linesFile);
    // Splits at line breaks and relies on the last line having one. "a\nb\n" gives "a", then start
    // is 2, gives "b", then start is 4, the size, and the loop ends without an empty last line. An
    // empty file gives no lines at all.
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        outcome.lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return outcome;
}

// Folders (names ending in '/') and files under `root`, then everything is
// handed to 65534 and given its mode.
void MakeTree(const std::string& root, const std::vector<std::pair<std::string, mode_t>>& entries) {
    std::filesystem::create_directories(root);
    // Entries are created in the order given, so a folder has to be listed before what lies in it.
    // Modes wait until everything exists.
    for (const auto& [name, mode] : entries) {
        std::string path = root + "/" + name;
        if (name.back() == '/')
            std::filesystem::create_directories(path);
        else
            ASSERT_TRUE(WriteFile(path, "x"));
    }
    ASSERT_EQ(RunCommand({"chown", "-R", "65534:65534", root}).code, 0);
    // The root is not among the entries, so it gets its sound mode here; otherwise its own repair
    // could add a line to the log.
    ASSERT_EQ(chmod(root.c_str(), 0755), 0);
    // Deepest first, so that a closed folder does not hide what lies in it.
    std::vector<std::pair<std::string, mode_t>> sorted(entries.begin(), entries.end());
    // A name sorts behind its own prefix, so descending order gives a/b/f, then a/b/, then a/.
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [name, mode] : sorted)
        ASSERT_EQ(chmod((root + "/" + name).c_str(), mode), 0) << name;
}

size_t CountStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
    // Matches the beginning only, so a message may go on behind the prefix, for example with a
    // reason.
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

// The root is level 0, so with depth 2 a/g at level 2 is repaired and a/b/f at level 3 is not. In
// the last row depth is 1, but r was repaired, so r/x/y/f at level 4 is reached too. Its neighbour
// s was sound, and s/t/f stays at 0600.
TEST(PermissionRepair, DepthLimitsTheWalkUnlessAFolderWasRepaired) {
    struct Case {
        const char* what;
        // -1 sets no limit.
        int depth;
        // An entry is sound when its owner may read, write and execute, files included: 0700 is
        // left alone, while 0600 becomes 0755.
        std::vector<std::pair<std::string, mode_t>> tree;
        std::vector<std::pair<std::string, std::string>> repaired;  // kind ("file", "folder"), relative path
        // Also lists entries that must keep their bad mode, which proves that the walk stopped
        // where it should.
        std::vector<std::pair<std::string, mode_t>> after;
    } cases[] = {
        {"a sound tree logs nothing",
         -1,
         {{"a/", 0755}, {"a/b/", 0700}, {"a/b/f", 0755}, {"g", 0700}},
         {},
         {{"a/b/f", 0755}}},
        {"level 3 lies beyond depth 2",
         2,
         {{"a/", 0755}, {"a/b/", 0755}, {"a/b/f", 0600}, {"a/g", 0600}},
         {{"file", "a/g"}},
         {{"a/b/f", 0600}, {"a/g", 0755}}},
        {"depth 0 visits the root alone", 0, {{"f", 0600}}, {}, {{"f", 0600}}},
        {"a repaired level-1 folder opens its whole subtree",
         1,
         {{"r/", 0500},
          {"r/x/", 0755},
          {"r/x/y/", 0755},
          {"r/x/y/f", 0600},
          {"s/", 0755},
          {"s/t/", 0755},
          {"s/t/f", 0600}},
         {{"folder", "r"}, {"file", "r/x/y/f"}},
         {{"r", 0755}, {"r/x/y/f", 0755}, {"s/t/f", 0600}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir(true);
        const std::string root = dir / "root";
        MakeTree(root, c.tree);
        Outcome outcome = RepairAsNobody(dir, root, c.depth, false);
        EXPECT_TRUE(outcome.allFixed);
        std::vector<std::string> expected;
        for (const auto& [kind, path] : c.repaired)
            expected.push_back("Successfully repaired the " + kind + " permissions of '" + root + "/" + path +
                               "'");
        // The order of the walk is not part of the expectation, so both sides are sorted.
        // Comparing the whole lists also rules out extra lines, such as reports of failures.
        std::sort(expected.begin(), expected.end());
        std::vector<std::string> got = outcome.lines;
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, expected);
        for (const auto& [name, mode] : c.after)
            EXPECT_EQ(ModeOf(root + "/" + name), mode) << name;
    }
}

// With force, sound entries are repaired and logged as well, even one that is already 0777. What
// must stay alone is therefore given 0600, a mode that any repair would change.
TEST(PermissionRepair, ForceRepairsEveryEntryOnceButSkipsLogsStoresAndLinks) {
    TempDir dir(true);
    const std::string root = dir / "root";
    MakeTree(root, {{"a/", 0755},
                    {"a/b/", 0700},
                    {"a/b/f", 0644},
                    {"a/b/open", 0777},
                    {"g", 0755},
                    {"run.log", 0600},
                    {"a/OLD.LOG", 0600},
                    {".DS_Store", 0600},
                    {"a/b/.DS_Store", 0600},
                    {"state.lock", 0600}});
    const std::string outside = dir / "outside";
    ASSERT_TRUE(WriteFile(outside, "x"));
    // The link's target belongs to 65534, so the child would be able to change it. Its mode
    // staying at 0600 then shows that the link was not followed, and not merely that the change
    // was denied.
    ASSERT_EQ(chown(outside.c_str(), kNobodyUid, kNobodyGid), 0);
    ASSERT_EQ(chmod(outside.c_str(), 0600), 0);
    std::filesystem::create_symlink(outside, root + "/a/link");
    // Leads back to the folder that holds the root. Following it would reach `outside` and the
    // tree itself once more.
    std::filesystem::create_directory_symlink(dir.path(), root + "/up");

    Outcome outcome = RepairAsNobody(dir, root, -1, true);
    EXPECT_TRUE(outcome.allFixed);
    // root, a, a/b, a/b/f, a/b/open, g, state.lock (streaming is not running)
    EXPECT_EQ(CountStartingWith(outcome.lines, "Successfully repaired the "), 7u)
        << ::testing::PrintToString(outcome.lines);
    // Equal to the count above, so the log holds nothing besides the successes.
    EXPECT_EQ(outcome.lines.size(), 7u) << ::testing::PrintToString(outcome.lines);
    // The quote behind the root closes the path, so entries below the root do not match.
    EXPECT_EQ(
        CountStartingWith(outcome.lines, "Successfully repaired the folder permissions of '" + root + "'"),
        1u);
    EXPECT_EQ(CountStartingWith(outcome.lines,
                                "Successfully repaired the file permissions of '" + root + "/state.lock'"),
              1u);
    for (const char* untouched : {"run.log", "a/OLD.LOG", ".DS_Store", "a/b/.DS_Store"})
        EXPECT_EQ(ModeOf(root + "/" + untouched), 0600u) << untouched;
    EXPECT_EQ(ModeOf(outside), 0600u);
    // Only the owner's bits are pinned, as a forced repair need not end in one exact mode.
    EXPECT_EQ(ModeOf(root + "/a/b/f") & 0700, 0700u);
    std::string found;
    // Lists entries that others may write to, and expects none, so the file that began at 0777 has
    // lost that bit. Links are left out because their own mode reads as 0777.
    ASSERT_EQ(RunCommand({"find", root, "-perm", "-0002", "-not", "-type", "l"}, false, &found).code, 0);
    EXPECT_EQ(found, "");
}

TEST(PermissionRepair, EntriesOfAnotherOwnerFailButTheWalkGoesOn) {
    TempDir dir(true);
    const std::string root = dir / "root";
    MakeTree(root, {{"a/", 0755}, {"a/theirs", 0600}, {"a/mine", 0600}, {"z/", 0755}, {"z/mine", 0600}});
    // Must follow MakeTree, which hands the whole tree to 65534. Only the owner or root can change
    // a mode, so the child has to fail on this file.
    ASSERT_EQ(chown((root + "/a/theirs").c_str(), 0, 0), 0);

    Outcome outcome = RepairAsNobody(dir, root, -1, false);
    // One failure is enough to make the answer false, though the other entries were repaired.
    EXPECT_FALSE(outcome.allFixed);
    EXPECT_EQ(
        CountStartingWith(outcome.lines, "Failed to fix the file permissions of '" + root + "/a/theirs'"), 1u)
        << ::testing::PrintToString(outcome.lines);
    EXPECT_EQ(ModeOf(root + "/a/theirs"), 0600u);
    // A sibling in the same folder and a file in another folder are both repaired, so wherever the
    // failure falls in the walk, it ends neither the folder nor the tree.
    EXPECT_EQ(ModeOf(root + "/a/mine"), 0755u);
    EXPECT_EQ(ModeOf(root + "/z/mine"), 0755u);
}

TEST(PermissionRepair, MissingRootIsFixedAndTheDefaultSkipFollowsTheExtension) {
    TempDir dir(true);
    // With nothing to walk there is nothing left unfixed: the answer is true and the log stays
    // empty, even with force.
    Outcome outcome = RepairAsNobody(dir, dir / "missing", -1, true);
    EXPECT_TRUE(outcome.allFixed);
    EXPECT_TRUE(outcome.lines.empty());

    // Only the extension of the last path component counts, in any case. "b.log.txt" ends in
    // another one, "log" has none, and the ".log" of "dir.log/file" belongs to the folder.
    // "a.lock" is not skipped because streaming does not run in this process.
    const struct {
        const char* name;
        bool skipped;
    } names[] = {{".DS_Store", true}, {"x.ds_store", true},    {"a/b.log", true},
                 {"b.LOG", true},     {"b.log.txt", false},    {"log", false},
                 {"a.lock", false},   {"dir.log/file", false}, {"plain", false}};
    for (const auto& n : names)
        EXPECT_EQ(Bootstrapper::SkipDefaultFiles(n.name), n.skipped) << n.name;
}

TEST(PermissionRepair, WhileStreamingRunsOnlyWhatIsOnDiskIsRepaired) {
    // The manifest lists a file beside a real one and a folder that exists
    // nowhere on disk; the walk lists both, and neither is the repair's.
    TempDir dir(true);
    const std::string root = dir / "root";
    MakeTree(root, {{"a/", 0755}, {"a/real", 0600}, {"a/state.lock", 0600}});
    const std::string manifest = dir / "manifest.txt";
    // Two files are listed: one in the folder `a`, which exists on disk, and one in `only`, which
    // does not.
    ASSERT_TRUE(WriteFile(manifest,
                          "server=s\n\tlocation=http://127.0.0.1:9/\nserverpath=sp\n\tpath=files/\n"
                          "file=a/streamed.bin\n\tname=s\n\tsize=10\n\tpath=sp\n"
                          "file=only/x.bin\n\tname=x\n\tsize=10\n\tpath=sp\n"));
    // The manifest was written by root, and the child must be able to read it as 65534.
    ASSERT_EQ(chmod(manifest.c_str(), 0644), 0);
    const std::string linesFile = dir / "lines";
    // Codes 10 to 12 tell a failed setup apart from the repair's own answer, which is 0 or 1.
    ChildStatus status = RunAsNobody([&] {
        umask(022);
        if (!Corvanth::Streaming::InitializeStreaming(manifest.c_str(), root.c_str(), nullptr, nullptr))
            return 10;
        // Checks that the fixture works: streaming must present the listed file while denying that
        // it is on disk. Without that difference the repair would have nothing to tell apart.
        if (!Corvanth::File::IsFile((root + "/a/streamed.bin").c_str()) ||
            Corvanth::Streaming::IsFileOnDisk((root + "/a/streamed.bin").c_str()) ||
            Corvanth::Streaming::IsDirectoryOnDisk((root + "/only").c_str()) ||
            !Corvanth::Streaming::IsFileOnDisk((root + "/a/real").c_str()))
            return 11;
        // The storage's lock files are skipped while streaming runs.
        if (!Bootstrapper::SkipDefaultFiles("state.lock"))
            return 12;
        // Added after streaming started, so that messages from its start do not reach the exact
        // comparison below.
        LineSink sink;
        const bool fixed = Bootstrapper::RepairPermissions(root, -1, false);
        // Streaming has to run until the repair is done, since both the skipping of lock files and
        // the questions about the disk depend on it.
        Corvanth::Streaming::ShutdownStreaming();
        std::string text;
        for (const std::string& line : sink.lines)
            text += line + "\n";
        WriteFile(linesFile, text);
        return fixed ? 0 : 1;
    });
    EXPECT_TRUE(status.ExitedWith(0)) << status.Describe() << "\n" << ReadFile(linesFile);
    // The whole text is compared, so a line about the streamed file or the folder `only`, a
    // failure included, would show.
    EXPECT_EQ(ReadFile(linesFile), "Successfully repaired the file permissions of '" + root + "/a/real'\n");
    // The forced test repairs a file of this name while streaming is off; here it keeps its mode.
    EXPECT_EQ(ModeOf(root + "/a/state.lock"), 0600u);
    EXPECT_FALSE(std::filesystem::exists(root + "/only"));
}

}  // namespace
}  // namespace zn::test
