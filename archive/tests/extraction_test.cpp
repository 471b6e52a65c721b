// The setup program's whole road through the library on a tool-made archive
// of a 5000-file nested tree: open with the tables loaded, read a text,
// find the first entry below the product folder, then extract everything as
// loose files the way the extractor does, in children under two umasks, and
// compare the copies with the source tree.
#include <gtest/gtest.h>

#include <ftw.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "archive/Enumerator.h"
#include "archive/FileAccess.h"
#include "archive/FileCreate.h"
#include "archive/FileOpen.h"
#include "archive/tests/OpenFixtures.h"
#include "archive/tests/support/Extraction.h"

namespace zn::archive_test {
namespace {

// Names and contents follow from a file's index alone, so the archive manifest, the source tree on
// disk and the spot checks share one definition. The test builds both forms and opens the archive
// once, then each child extracts from that open handle. Back in the parent, diff compares names
// and bytes, and an nftw walk compares permission bits. The walk's callback works through two
// globals that must be set before it starts.
constexpr int kFileCount = 5000;

// Puts 25 consecutive files in each folder, four s folders to a d folder. File 137 becomes
// Zentrove\d01\s1\f0137.txt: 137 / 100 is 1, and 137 / 25 is 5, which is 1 modulo 4.
std::string NameOf(int i) {
    char name[64];
    std::snprintf(name, sizeof name, "Zentrove\\d%02d\\s%d\\f%04d.txt", i / 100, (i / 25) % 4, i);
    return name;
}

// Mostly small texts; every 500th file spans many sectors.
std::string ContentOf(int i) {
    std::string line = "line " + std::to_string(i % 7) + " of file " + std::to_string(i) + "\n";
    std::string text;
    // File 7 gets 1 + 7 * 3 = 22 lines and file 500 gets 1 + 6 * 400 = 2401, while file 0 has a
    // single line because 0 % 13 is 0.
    for (int k = 0, n = 1 + (i % 13) * (i % 500 != 0 ? 3 : 400); k < n; ++k)
        text += line;
    return text;
}

std::string SlashPath(std::string name) {
    for (char& c : name)
        if (c == '\\')
            c = '/';
    return name;
}

// Extracts every file of the archive below `out` as the extractor does; 0 on success.
int Extract(ArchiveHandle archive, const std::string& out) {
    int files = 0;
    if (!ExtractAll(archive, out, &files))
        return 10;
    return files == kFileCount ? 0 : 11;
}

// An nftw callback takes no user argument, so the mask and the tally reach it as globals.
mode_t g_mask;
int g_badModes;

// Skips level 0, the output folder itself. Under mask 022 folders must be 0755 and files 0644;
// under 077 they must be 0700 and 0600. A mismatch is only counted, since a nonzero return would
// end the walk early.
int CheckMode(const char*, const struct stat* st, int kind, struct FTW* ftw) {
    if (ftw->level == 0)
        return 0;
    const mode_t want = kind == FTW_D ? (0777 & ~g_mask) : (0666 & ~g_mask);
    if ((st->st_mode & 07777) != want)
        ++g_badModes;
    return 0;
}

TEST(Extraction, TheSetupSequenceExtractsANestedTreeThatDiffsEqual) {
    std::string manifest = "{\"version\":1,\"files\":[";
    for (int i = 0; i < kFileCount; ++i)
        manifest += (i ? "," : "") + std::string("{\"name\":\"") + JsonText(NameOf(i)) + "\",\"content\":\"" +
                    [&] {
                        std::string s = ContentOf(i);
                        std::string escaped;
                        // A raw newline is not allowed inside a JSON string, so each becomes a
                        // backslash and an n.
                        for (char c : s)
                            escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
                        return escaped;
                    }() +
                    "\",\"codec\":\"zlib\"}";
    manifest += "]}";
    const std::vector<std::string> built = CachedArchives({manifest});
    ASSERT_EQ(built.size(), 1u);

    zn::test::TempDir dir;
    for (int i = 0; i < kFileCount; ++i) {
        const std::string path = dir / ("source/" + SlashPath(NameOf(i)));
        if (i % 25 == 0) {
            ASSERT_EQ(std::system(("mkdir -p \"$(dirname '" + path + "')\"").c_str()), 0);
        }
        ASSERT_TRUE(zn::test::WriteFile(path, ContentOf(i)));
    }

    SFileDisableRepair(true);
    ScopedArchive archive;
    ASSERT_TRUE(SFileOpenArchive(built[0].c_str(), 1, kOpenLoadTables, archive.out()));
    HSFILE text = nullptr;
    ASSERT_TRUE(SFileOpenFile(archive.handle(), NameOf(7).c_str(), 0, &text));
    EXPECT_EQ(SFileGetFileSize(text), static_cast<std::int64_t>(ContentOf(7).size()));
    SFileCloseFile(text);
    void* data = nullptr;
    std::uint32_t size = 0;
    ASSERT_TRUE(SFileLoadFile(archive.handle(), NameOf(7).c_str(), &data, &size, 1, 0));
    EXPECT_EQ(size, ContentOf(7).size());
    EXPECT_EQ(std::string(static_cast<const char*>(data)), ContentOf(7))
        << "NUL-terminated by the extra byte";
    SFileUnloadFile(data);

    Enumerator* first = nullptr;
    ASSERT_TRUE(SFileOpenArchiveEnumerator(archive.handle(), "Zentrove", 6, &first));
    char name[1025];
    EXPECT_EQ(SFileEnumeratorNext(first, name, sizeof name), kEnumDirectory);
    EXPECT_STREQ(name, "d00");
    SFileCloseEnumerator(first);

    for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        // The mask is printed in decimal, so 022 gives out18 and 077 gives out63.
        const std::string out = dir / ("out" + std::to_string(mask));
        const zn::test::ChildStatus status = zn::test::RunInChild([&] {
            // The umask belongs to the whole process; setting it in the child leaves the test's
            // own unchanged.
            umask(mask);
            return Extract(archive.handle(), out);
        });
        ASSERT_TRUE(status.ExitedWith(0)) << status.Describe();
        std::string diff;
        const zn::test::ChildStatus same =
            zn::test::RunCommand({"diff", "-r", dir / "source", out}, false, &diff);
        EXPECT_TRUE(same.ExitedWith(0)) << diff.substr(0, 2000);
        g_mask = mask;
        g_badModes = 0;
        ASSERT_EQ(nftw(out.c_str(), CheckMode, 16, FTW_PHYS), 0);
        EXPECT_EQ(g_badModes, 0);
    }
    SFileDisableRepair(false);
}

}  // namespace
}  // namespace zn::archive_test
