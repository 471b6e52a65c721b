// Enumerating archives, views and directory archives: one table of (archive
// content, pattern, flags) to the exact sequence of codes and names, the
// factory's refusals, and names that would be unsafe as paths handed out
// byte for byte while nothing is written anywhere.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "archive/Enumerator.h"
#include "archive/FileOpen.h"
#include "archive/tests/OpenFixtures.h"

namespace zn::archive_test {
namespace {

using Steps = std::vector<std::pair<int, std::string>>;

// A manifest of small files; names starting with "-" are delete markers,
// with "?" left out of the listfile.
std::string Manifest(const std::vector<std::string>& names) {
    // An empty list gives "files": [], a valid manifest, because the comma is written before an
    // entry and left out for the first.
    std::string json = "{\"version\": 1, \"files\": [";
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::string name = names[i];
        std::string extra;
        // The mark is cut off before the name is stored. A delete marker has neither content nor
        // codec, so its entry is finished here.
        if (name[0] == '-') {
            name = name.substr(1);
            json += (i ? "," : "") + std::string("{\"name\":\"") + JsonText(name) + "\",\"delete\":true}";
            continue;
        }
        if (name[0] == '?') {
            name = name.substr(1);
            extra = ",\"unlisted\":true";
        }
        // The content repeats the name without its mark, so a test that loads a file can tell that
        // it got the right one.
        json += (i ? "," : "") + std::string("{\"name\":\"") + JsonText(name) + "\",\"content\":\"" +
                JsonText("content of " + name) + "\",\"codec\":\"zlib\"" + extra + "}";
    }
    return json + "]}";
}

// Every step until the first code that is not a name, that code included.
Steps Drain(Enumerator* e, int size = 1025) {
    Steps steps;
    std::vector<char> buffer(static_cast<std::size_t>(size));
    // Bounds an enumerator that never ends. After 1000 names the steps come back without an end
    // code, so the comparison with the expected steps fails instead of the test hanging.
    for (int guard = 0; guard < 1000; ++guard) {
        const int code = SFileEnumeratorNext(e, buffer.data(), size);
        if (code == kEnumFile || code == kEnumDirectory || code == kEnumDeleteMarker) {
            steps.emplace_back(code, buffer.data());
            continue;
        }
        // No name is taken from the buffer here, since it may still hold the one from the step
        // before.
        steps.emplace_back(code, "");
        break;
    }
    return steps;
}

std::string Describe(const Steps& steps) {
    std::string text;
    for (const auto& [code, name] : steps)
        text += std::to_string(code) + ":" + name + " ";
    return text;
}

// An enumerator closed when it goes away.
struct ScopedEnumerator {
    Enumerator* e = nullptr;
    // Closing null is allowed, so an enumerator that was never opened needs no check. A test that
    // closes one by hand must set e to null, or it would be closed twice.
    ~ScopedEnumerator() { SFileCloseEnumerator(e); }
};

// How a row opens its archive: as it is, through a view of its "sub" folder, or with
// kOpenLoadTables passed at open.
enum Source { kPlain, kView, kOpenedWithTables };

// The rows show what the flag bits do: 1 goes into subfolders, 2 reports files, 4 folders, 8
// delete markers, and 0x10 gives block order instead of name order. So 7 is files and folders at
// every depth, and 10 is files and markers at the top level.
struct Row {
    const char* label;
    int archive;  // index into the archive list below
    Source source;
    const char* pattern;
    std::uint32_t flags;
    int size;
    Steps expected;
};

TEST(Enumerator, EachArchivePatternAndFlagsGiveTheirExactSequence) {
    // Rows refer to these lists by position, so a new list belongs at the end. The order inside a
    // list counts too: z, a, m is stored out of name order so that the two orders can be told
    // apart.
    const std::vector<std::vector<std::string>> contents = {
        {"a\\b.txt", "c.txt"},
        {"other.txt", "sub\\x.txt", "sub\\deep\\y.txt"},
        {"a-long-name.txt"},
        {"keep.txt", "-gone.txt"},
        {},
        {"z.txt", "a.txt", "m.txt"},
        {"listed.txt", "?hidden.txt"},
        {"A\\one.txt", "a\\two.txt", "Top\\Mid\\Low\\f.txt"},
    };
    std::vector<std::string> manifests;
    for (const auto& c : contents)
        manifests.push_back(Manifest(c));
    const std::vector<std::string> paths = CachedArchives(manifests);
    ASSERT_EQ(paths.size(), contents.size());

    // Steps are written as code and name: 2 file, 3 folder, 4 delete marker, 0 end, 1 end of an
    // incomplete list, 6 name too long. The size includes the closing zero: "a-long-name.txt" has
    // 15 characters, so it fits in 16 bytes and not in 15.
    const Row rows[] = {
        {"dirs and files, not recursive", 0, kPlain, nullptr, 6, 1025, {{3, "a"}, {2, "c.txt"}, {0, ""}}},
        {"dirs and files, recursive",
         0,
         kPlain,
         nullptr,
         7,
         1025,
         {{3, "a"}, {2, "a\\b.txt"}, {2, "c.txt"}, {0, ""}}},
        {"files only", 0, kPlain, nullptr, 2, 1025, {{2, "c.txt"}, {0, ""}}},
        {"files, recursive", 0, kPlain, nullptr, 3, 1025, {{2, "a\\b.txt"}, {2, "c.txt"}, {0, ""}}},
        {"dirs only", 0, kPlain, nullptr, 5, 1025, {{3, "a"}, {0, ""}}},
        {"a pattern", 0, kPlain, "a", 6, 1025, {{2, "b.txt"}, {0, ""}}},
        {"a pattern with a slash and any case", 0, kPlain, "A/", 2, 1025, {{2, "b.txt"}, {0, ""}}},
        {"a view's prefix",
         1,
         kView,
         nullptr,
         7,
         1025,
         {{3, "deep"}, {2, "deep\\y.txt"}, {2, "x.txt"}, {0, ""}}},
        {"a pattern inside a view", 1, kView, "deep", 6, 1025, {{2, "y.txt"}, {0, ""}}},
        {"deeper folders are skipped without recursion",
         7,
         kPlain,
         nullptr,
         4,
         1025,
         {{3, "A"}, {3, "a"}, {3, "Top"}, {0, ""}}},
        {"each spelling of a folder is reported",
         7,
         kPlain,
         nullptr,
         5,
         1025,
         {{3, "A"}, {3, "a"}, {3, "Top"}, {3, "Top\\Mid"}, {3, "Top\\Mid\\Low"}, {0, ""}}},
        {"a name that does not fit", 2, kPlain, nullptr, 2, 4, {{6, ""}}},
        {"a name that just fits", 2, kPlain, nullptr, 2, 16, {{2, "a-long-name.txt"}, {0, ""}}},
        {"one byte short", 2, kPlain, nullptr, 2, 15, {{6, ""}}},
        {"delete markers skipped", 3, kPlain, nullptr, 2, 1025, {{2, "keep.txt"}, {0, ""}}},
        {"delete markers reported",
         3,
         kPlain,
         nullptr,
         10,
         1025,
         {{4, "gone.txt"}, {2, "keep.txt"}, {0, ""}}},
        {"no files", 4, kPlain, nullptr, 7, 1025, {{0, ""}}},
        {"no files, tables loaded at open", 4, kOpenedWithTables, nullptr, 7, 1025, {{0, ""}}},
        {"name order", 5, kPlain, nullptr, 2, 1025, {{2, "a.txt"}, {2, "m.txt"}, {2, "z.txt"}, {0, ""}}},
        {"block order", 5, kPlain, nullptr, 0x12, 1025, {{2, "z.txt"}, {2, "a.txt"}, {2, "m.txt"}, {0, ""}}},
        {"block order on an incomplete list", 6, kPlain, nullptr, 0x12, 1025, {{2, "listed.txt"}, {1, ""}}},
        {"block order, marker lookups ignore nothing",
         3,
         kPlain,
         nullptr,
         0x1A,
         1025,
         {{2, "keep.txt"}, {4, "gone.txt"}, {0, ""}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Locals are destroyed in reverse order, so the enumerator declared further down goes
        // first, then the view, then the archive it was opened on.
        ScopedArchive archive, view;
        ASSERT_TRUE(SFileOpenArchive(paths[static_cast<std::size_t>(row.archive)].c_str(), 1,
                                     row.source == kOpenedWithTables ? std::uint32_t{kOpenLoadTables} : 0u,
                                     archive.out()));
        ArchiveHandle handle = archive.handle();
        if (row.source == kView) {
            // Names come out relative to the view: "sub\deep\y.txt" becomes "deep\y.txt", and
            // "other.txt" is outside it and never appears.
            ASSERT_TRUE(SFileOpenArchiveView(archive.handle(), "sub", 1, view.out()));
            handle = view.handle();
        }
        ScopedEnumerator e;
        ASSERT_TRUE(SFileOpenArchiveEnumerator(handle, row.pattern, row.flags, &e.e));
        const Steps got = Drain(e.e, row.size);
        EXPECT_EQ(got, row.expected) << Describe(got);
        // Over means over: the end code repeats, and a too-long name does not come back.
        const int again = SFileEnumeratorNext(e.e, nullptr, 1025);
        EXPECT_EQ(again,
                  row.expected.back().first == kEnumNameTooLong ? kEnumEnd : row.expected.back().first);
    }
}

TEST(Enumerator, TheFactoryRefusesWhatItCannotEnumerate) {
    const std::vector<std::string> paths =
        CachedArchives({Manifest({"listed.txt", "?hidden.txt"}), Manifest({"a.txt"})});
    ASSERT_EQ(paths.size(), 2u);
    ScopedArchive incomplete, plain;
    ASSERT_TRUE(SFileOpenArchive(paths[0].c_str(), 1, 0, incomplete.out()));
    ASSERT_TRUE(SFileOpenArchive(paths[1].c_str(), 1, 0, plain.out()));
    // A non-null start value, never followed, so that the null check below proves the factory
    // clears the pointer when it refuses.
    Enumerator* e = reinterpret_cast<Enumerator*>(1);
    // Name order is refused when a file's name is not known. The table test opens the same content
    // in block order (0x12), where the gap shows as code 1 at the end.
    EXPECT_FALSE(SFileOpenArchiveEnumerator(incomplete.handle(), nullptr, 2, &e));
    EXPECT_EQ(e, nullptr);

    // Taken before the call, so PostedSince looks at what this refusal posted. The last error is
    // reset for the same reason: an 87 left from earlier would pass the check.
    const std::int32_t depth = TraceDepth();
    SFileSetLastError(0);
    // 0x19 is 0x10 + 8 + 1, so it has neither the 2 that reports files nor the 4 that reports
    // folders.
    EXPECT_FALSE(SFileOpenArchiveEnumerator(plain.handle(), nullptr, 0x19, &e));
    EXPECT_EQ(SFileGetLastError(), 87u);
    EXPECT_TRUE(Contains(PostedSince(depth), "87 SFileOpenArchiveEnumerator- SFILE_ERROR_INVALID_PARAMETER"));

    EXPECT_FALSE(SFileOpenArchiveEnumerator(0x7777, nullptr, 2, &e));
    EXPECT_EQ(e, nullptr);
    EXPECT_TRUE(SFileCloseEnumerator(nullptr));

    // The file list lives while an enumerator holds it and goes with the last one.
    ScopedEnumerator first, second;
    ASSERT_TRUE(SFileOpenArchiveEnumerator(plain.handle(), nullptr, 2, &first.e));
    ASSERT_TRUE(SFileOpenArchiveEnumerator(plain.handle(), nullptr, 2, &second.e));
    DvxArchive* record = plain.get();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->fileListUses, 2);
    // The first enumerator is started before it is closed, so the drain of the second shows that
    // closing one in use does not take the shared list from the other.
    ASSERT_TRUE(first.e->Begin());
    SFileCloseEnumerator(first.e);
    first.e = nullptr;
    EXPECT_EQ(record->fileListUses, 1);
    EXPECT_EQ(Drain(second.e), (Steps{{2, "a.txt"}, {0, ""}}));
    SFileCloseEnumerator(second.e);
    second.e = nullptr;
    // The archive is still open here, so the record can be read and the empty list is the work of
    // the last close, not of closing the archive.
    EXPECT_EQ(record->fileListUses, 0);
    EXPECT_TRUE(record->fileList.empty());
}

TEST(Enumerator, ChangingDirectoryRestartsBelowTheNewPrefix) {
    const std::vector<std::string> paths = CachedArchives({Manifest({"p\\q\\r.txt", "p\\s.txt", "t.txt"})});
    ASSERT_EQ(paths.size(), 1u);
    ScopedArchive archive;
    ASSERT_TRUE(SFileOpenArchive(paths[0].c_str(), 1, 0, archive.out()));
    ScopedEnumerator e;
    ASSERT_TRUE(SFileOpenArchiveEnumerator(archive.handle(), nullptr, 6, &e.e));
    EXPECT_EQ(Drain(e.e), (Steps{{3, "p"}, {2, "t.txt"}, {0, ""}}));
    // The first run has already reached its end, so this also shows that a finished enumerator can
    // start again. Below "p\" the file "p\q\r.txt" is seen as folder "q", "p\s.txt" as "s.txt",
    // and "t.txt" drops out.
    ASSERT_TRUE(SFileEnumeratorChangeDirectory(e.e, "p\\"));
    EXPECT_EQ(e.e->prefix(), "p\\");
    EXPECT_EQ(Drain(e.e), (Steps{{3, "q"}, {2, "s.txt"}, {0, ""}}));
}

// Sorts each run of file names: a folder's files come in the order the folder lists them.
Steps SortFileRuns(Steps steps) {
    for (auto it = steps.begin(); it != steps.end();) {
        auto end = std::find_if(it, steps.end(), [](const auto& s) { return s.first != kEnumFile; });
        std::sort(it, end);
        // Steps over the entry that ended the run, unless the run reached the end of the list,
        // where one step more would leave it.
        it = end == steps.end() ? end : end + 1;
    }
    return steps;
}

TEST(Enumerator, ADirectoryArchiveListsFilesBeforeFoldersAndFoldersInByteOrder) {
    zn::test::TempDir dir;
    const std::string root = dir / "root";
    ASSERT_EQ(std::system(("mkdir -p '" + root + "/d/a/c' '" + root + "/empty' '" + root + "/t/only/b' '" +
                           root + "/t/only/a/c'")
                              .c_str()),
              0);
    for (const char* f :
         {"r.txt", "d/a/g.txt", "d/a/c/i.txt", "t/only/b/h.txt", "t/only/a/g.txt", "t/only/a/c/i.txt"})
        ASSERT_TRUE(zn::test::WriteFile(root + "/" + f, f));
    // A link is listed as an entry of its own and never followed.
    ASSERT_EQ(symlink((root + "/d").c_str(), (root + "/d/a/c/loop").c_str()), 0);
    ScopedArchive folder;
    ASSERT_TRUE(SFileOpenArchive(root.c_str(), 1, 0, folder.out()));

    struct DiskRow {
        const char* pattern;
        std::uint32_t flags;
        Steps expected;
    };
    // Both kinds of slash in a pattern reach the same folder. With flags 3 no folder is reported,
    // so all files form one run and are sorted together: "c\i.txt" comes before "g.txt" there,
    // while with flags 7 "g.txt" comes first.
    const DiskRow rows[] = {
        {"d/a", 7, {{2, "g.txt"}, {3, "c"}, {2, "c\\i.txt"}, {2, "c\\loop"}, {0, ""}}},
        {"d/a", 3, {{2, "c\\i.txt"}, {2, "c\\loop"}, {2, "g.txt"}, {0, ""}}},
        {"d\\a", 5, {{3, "c"}, {0, ""}}},
        {"d/a/c", 2, {{2, "i.txt"}, {2, "loop"}, {0, ""}}},
        {"empty", 7, {{0, ""}}},
        {"d/a", 2, {{2, "g.txt"}, {0, ""}}},
        {"t", 5, {{3, "only"}, {3, "only\\a"}, {3, "only\\a\\c"}, {3, "only\\b"}, {0, ""}}},
        {"t",
         7,
         {{3, "only"},
          {3, "only\\a"},
          {2, "only\\a\\g.txt"},
          {3, "only\\a\\c"},
          {2, "only\\a\\c\\i.txt"},
          {3, "only\\b"},
          {2, "only\\b\\h.txt"},
          {0, ""}}},
    };
    for (const DiskRow& row : rows) {
        SCOPED_TRACE(std::string(row.pattern) + " flags " + std::to_string(row.flags));
        ScopedEnumerator e;
        ASSERT_TRUE(SFileOpenArchiveEnumerator(folder.handle(), row.pattern, row.flags, &e.e));
        const Steps got = SortFileRuns(Drain(e.e));
        EXPECT_EQ(got, row.expected) << Describe(got);
    }

    // A file is no folder to enumerate, and a directory-archive enumerator cannot change directory.
    Enumerator* none = nullptr;
    EXPECT_FALSE(SFileOpenArchiveEnumerator(folder.handle(), "r.txt", 2, &none));
    EXPECT_FALSE(SFileOpenArchiveEnumerator(folder.handle(), "missing", 2, &none));
    ScopedEnumerator all;
    ASSERT_TRUE(SFileOpenArchiveEnumerator(folder.handle(), "t", 7, &all.e));
    // "d" does exist in this archive, so the refusal is not about a missing folder.
    EXPECT_FALSE(SFileEnumeratorChangeDirectory(all.e, "d"));
}

// Runs in its own empty working folder so that any file the library wrote would show.
TEST(Enumerator, NamesThatAreUnsafeAsPathsComeOutExactlyAsStored) {
    const std::vector<std::string> stored = {"..\\x", "a\\..\\..\\y", "\\abs"};
    // "/abs" hashes like "\abs": it lives in an archive of its own.
    const std::vector<std::string> paths = CachedArchives({Manifest(stored), Manifest({"/abs"})});
    ASSERT_EQ(paths.size(), 2u);
    zn::test::TempDir dir;
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    // The archives were built before this change of folder and are opened after it, so their paths
    // must not depend on the working folder.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);

    // Name order is byte order here: "." (0x2E) before "\" (0x5C) before "a" (0x61), which differs
    // from the stored order.
    const std::vector<std::vector<std::string>> expected = {{"..\\x", "\\abs", "a\\..\\..\\y"}, {"/abs"}};
    for (std::size_t i = 0; i < paths.size(); ++i) {
        ScopedArchive archive;
        ASSERT_TRUE(SFileOpenArchive(paths[i].c_str(), 1, 0, archive.out()));
        ScopedEnumerator e;
        ASSERT_TRUE(SFileOpenArchiveEnumerator(archive.handle(), nullptr, 3, &e.e));
        std::vector<std::string> names;
        for (const auto& [code, name] : Drain(e.e)) {
            if (code != kEnumFile)
                continue;
            names.push_back(name);
            void* data = nullptr;
            std::uint32_t size = 0;
            ASSERT_TRUE(SFileLoadFile(archive.handle(), name.c_str(), &data, &size, 1, 0)) << name;
            // The string is read up to the first zero byte, so the loaded data has to be followed
            // by one.
            EXPECT_EQ(std::string(static_cast<const char*>(data)), "content of " + name);
            SFileUnloadFile(data);
        }
        EXPECT_EQ(names, expected[i]);
    }
    // The working folder belongs to the whole process, so it is put back for the tests that run
    // after this one.
    ASSERT_EQ(chdir(saved), 0);
    std::string output;
    // -mindepth 1 leaves out the folder itself, so no output means that nothing was created in it.
    zn::test::RunCommand({"find", dir.path(), "-mindepth", "1"}, false, &output);
    EXPECT_EQ(output, "");
}

}  // namespace
}  // namespace zn::archive_test
