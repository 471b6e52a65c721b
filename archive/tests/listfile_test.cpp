// The listfile name store, the file list checked against the classic hash
// table or taken from the HET, and building the HET from listfile names.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "archive/HashTable.h"
#include "archive/HetBet.h"
#include "archive/ListfileNames.h"
#include "archive/tests/ArchiveFixtures.h"

namespace {

using namespace Corvanth::Dunvex;
using namespace zn::archive_test;
using List = std::vector<std::pair<std::string, int>>;

// The splitter takes a writable buffer, so the text is copied first. The names are turned into
// strings before the buffer and the store go out of scope.
std::vector<std::string> Split(const std::string& text) {
    std::string buffer = text;
    ListfileNameStore store;
    SplitListfileLines(buffer.data(), &store, static_cast<std::uint32_t>(buffer.size()));
    return {store.names.begin(), store.names.end()};
}

TEST(ListfileLines, LineEndsAndTheUnterminatedLastLine) {
    using V = std::vector<std::string>;
    // A "\r", a "\n" and the pair "\r\n" each end one line, so "\r\r" holds an empty line between
    // its two ends and "\n\r\n" does too. Empty lines are kept as names, and text without an end
    // after it is dropped.
    const std::pair<std::string, V> cases[] = {
        {"a\r\nb\r\n", V{"a", "b"}},
        {"a\nb", V{"a"}},  // no end: the last line is dropped
        {"a\r\rb\n", V{"a", "", "b"}},
        {"a\n\r\nb\r", V{"a", "", "b"}},
        {"\r\n", V{""}},
        {"", V{}},
        {"only", V{}},
        {"x\r", V{"x"}},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(Split(text), want) << text;
}

TEST(ListfileStore, AddedNamesFillPoolBlocksInTurn) {
    ListfileNameStore store;
    const std::string name(999, 'n');
    // The returned pointers are kept and compared after all the additions, which shows that
    // starting a second block does not move the names already stored.
    std::vector<const char*> added;
    for (int i = 0; i < 300; ++i)
        added.push_back(AddListfileName(&store, (name + std::to_string(i % 10)).c_str()));
    ASSERT_EQ(store.names.size(), 300u);
    int blocks = 0;
    for (auto* b = store.blocks; b != nullptr; b = b->next) {
        ++blocks;
        EXPECT_EQ(b->capacity, kNamePoolBlockSize);
    }
    // Each name has 1000 characters and a terminator, 1001 bytes. The first block therefore takes
    // 259 names, and the other 41 go into the second.
    EXPECT_EQ(blocks, 2) << "260000 bytes hold 259 names of 1000 bytes";
    for (int i = 0; i < 300; ++i)
        EXPECT_EQ(std::string(added[i]), name + std::to_string(i % 10));
    // A name longer than a whole block must still be stored complete, and the small one after it
    // shows that the store stays usable.
    const std::string huge(kNamePoolBlockSize + 10, 'h');
    EXPECT_EQ(std::string(AddListfileName(&store, huge.c_str())), huge);
    EXPECT_EQ(std::string(AddListfileName(&store, "small")), "small");
}

TEST(FileListOrder, CompareEntries) {
    const char* shared = "same";
    struct Case {
        FileListEntry a;
        FileListEntry b;
        bool before;
    };
    // The name decides first and the index just breaks ties, so "ABC" with 9 comes before "abd"
    // with 0. The index compares as signed: -1 comes before 1, where an unsigned comparison would
    // put it last.
    const Case cases[] = {
        {{shared, 1}, {shared, 2}, true},  // the same pointer compares by index
        {{shared, 2}, {shared, 1}, false}, {{nullptr, 5}, {"a", 0}, true},  // NULL first
        {{"a", 0}, {nullptr, 5}, false},   {{nullptr, -1}, {nullptr, 0}, true},
        {{"ABC", 9}, {"abd", 0}, true},    // ignoring case
        {{"abc", 1}, {"ABC", -1}, false},  // equal names: signed index
        {{"abc", -1}, {"ABC", 1}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CompareFileListEntries(c.a, c.b), c.before)
            << (c.a.name ? c.a.name : "null") << " " << (c.b.name ? c.b.name : "null");
}

// The position in this list is the block index that the tests expect: a.txt is 2, b\c.txt is 3 and
// d.txt is 4.
std::vector<FileSpec> ClassicFiles() {
    return {{"(listfile)"}, {"(attributes)"}, {"a.txt"}, {"b\\c.txt"}, {"d.txt"}};
}

// Copies the names into strings so that lists compare by text and not by pointer. Each entry needs
// a name, as a string cannot be built from null.
List ListOf(const DvxArchive* a) {
    List out;
    for (const FileListEntry& e : a->fileList)
        out.emplace_back(e.name, e.blockIndex);
    return out;
}

// Runs each listfile against a fresh archive and compares the resulting list, its completeness
// flag and the exact text on standard error.
TEST(VerifyListfile, ListsCompletenessAndStandardError) {
    const std::string incomplete = "Archive \"fixture.dvx\" has an incomplete listfile!\n";
    struct Case {
        const char* what;
        std::string listfile;
        List list;
        bool complete;
        std::string stderrText;
    };
    // The special files are listed although no listfile here names them, and with -1 instead of
    // their real indices 1 and 0. They come first because '(' sorts before the letters.
    const List specials = {{"(attributes)", -1}, {"(listfile)", -1}};
    auto with = [&](List more) {
        List all = specials;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    // Completeness asks whether every file has a name, not whether every name has a file. The
    // unknown name is reported and left out, yet the list is complete; the dropped last line
    // leaves d.txt without a name, so that list is not. A name found under another spelling keeps
    // the spelling of the listfile, and duplicates are both kept.
    const Case cases[] = {
        {"every file named, specials with -1", "a.txt\r\nb\\c.txt\r\nd.txt\r\n",
         with({{"a.txt", 2}, {"b\\c.txt", 3}, {"d.txt", 4}}), true, ""},
        {"unterminated last line", "a.txt\r\nb\\c.txt\r\nd.txt", with({{"a.txt", 2}, {"b\\c.txt", 3}}), false,
         incomplete},
        {"duplicates give two elements", "d.txt\na.txt\nb\\c.txt\ra.txt\r\n",
         with({{"a.txt", 2}, {"a.txt", 2}, {"b\\c.txt", 3}, {"d.txt", 4}}), true, ""},
        {"same hash pair under another spelling", "A.TXT\r\nb/C.txt\r\nd.txt\r\n",
         with({{"A.TXT", 2}, {"b/C.txt", 3}, {"d.txt", 4}}), true, ""},
        {"empty listfile", "", specials, false, incomplete},
        {"unknown name", "a.txt\r\nzz\\top.txt\r\nb\\c.txt\r\nd.txt\r\n",
         with({{"a.txt", 2}, {"b\\c.txt", 3}, {"d.txt", 4}}), true,
         "Listfile references unknown file \"zz\\top.txt\"!\n"},
    };
    for (const Case& c : cases) {
        DvxArchive* a = MakeClassicArchive(ClassicFiles(), 16);
        SetListfileNames(a, c.listfile.data(), static_cast<std::uint32_t>(c.listfile.size()));
        // Capturing starts after the setup, so the text is that of VerifyListfile alone. Reading
        // it back ends the capture, which must happen before the next round starts another.
        testing::internal::CaptureStderr();
        VerifyListfile(a);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderrText) << c.what;
        EXPECT_EQ(ListOf(a), c.list) << c.what;
        EXPECT_EQ(a->fileListComplete, c.complete) << c.what;
        FreeArchive(a);
    }
}

TEST(FileListAcquisition, CountedAndEmptiedByTheLastRelease) {
    DvxArchive* a = MakeClassicArchive(ClassicFiles(), 16);
    const std::string text = "a.txt\r\nb\\c.txt\r\nd.txt\r\n";
    SetListfileNames(a, text.data(), static_cast<std::uint32_t>(text.size()));
    EXPECT_TRUE(AcquireFileList(a));
    // Three listed names and the two special files.
    EXPECT_EQ(a->fileList.size(), 5u);
    // Removing an element marks the list: a rebuild by the second acquisition would bring the
    // count back to 5.
    a->fileList.pop_back();  // a second acquisition does not rebuild
    EXPECT_TRUE(AcquireFileList(a));
    EXPECT_EQ(a->fileList.size(), 4u);
    // Two acquisitions need two releases. The first leaves the list alone, and the second empties
    // it and resets the completeness flag.
    ReleaseFileList(a);
    EXPECT_EQ(a->fileList.size(), 4u);
    ReleaseFileList(a);
    EXPECT_TRUE(a->fileList.empty());
    EXPECT_FALSE(a->fileListComplete);
    FreeArchive(a);
}

TEST(FileListFromHet, NamesLookedUpSpecialsSkipped) {
    DvxArchive* a = MakeClassicArchive({{"(listfile)"}, {"a.txt"}, {"b.txt"}}, 8);
    // The BET has to exist before the HET is built; without one BuildHetTable fails, as the last
    // test of this file shows.
    BuildBetTable(a, true);
    const std::string text = "(listfile)\r\na.txt\r\nb.txt\r\n";
    ASSERT_TRUE(BuildHetTable(a, text.data(), static_cast<std::uint32_t>(text.size()), true));
    const std::string listed = "b.txt\r\n(listfile)\r\n(signature)\r\nmissing.txt\r\na.txt\r\n";
    SetListfileNames(a, listed.data(), static_cast<std::uint32_t>(listed.size()));
    BuildFileListFromHET(a);
    // The list keeps the order of the listfile and leaves out the special names. Unlike
    // VerifyListfile, which drops an unknown name, this keeps missing.txt with index -1 and still
    // calls the list complete.
    EXPECT_EQ(ListOf(a), (List{{"b.txt", 2}, {"missing.txt", -1}, {"a.txt", 1}})) << "not sorted here";
    EXPECT_TRUE(a->fileListComplete);
    FreeArchive(a);
}

TEST(HetFromNames, PatchMetadataIsKeptWhenTheClassicTableHoldsIt) {
    struct Case {
        const char* what;
        std::vector<FileSpec> files;
        std::string listfile;
        bool builds;
        std::vector<std::string> found;
        std::vector<std::string> missing;
    };
    // The first two rows name no special file in the listfile, yet those that the classic table
    // holds are found in the HET afterwards. Naming one explicitly does no harm. A name that is
    // not in the archive makes the whole build fail.
    const Case cases[] = {
        {"classic table with (patch_metadata)",
         {{"(listfile)"}, {"(attributes)"}, {"(patch_metadata)"}, {"a.txt"}, {"b.txt"}},
         "a.txt\r\nb.txt\r\n",
         true,
         {"(listfile)", "(attributes)", "(patch_metadata)", "a.txt", "b.txt"},
         {"(signature)"}},
        {"classic table without it",
         {{"(listfile)"}, {"a.txt"}},
         "a.txt\r\n",
         true,
         {"(listfile)", "a.txt"},
         {"(patch_metadata)", "(attributes)"}},
        {"special named in the listfile",
         {{"(listfile)"}, {"a.txt"}},
         "(listfile)\r\na.txt\r\n",
         true,
         {"(listfile)", "a.txt"},
         {}},
        {"listfile names a missing file", {{"a.txt"}}, "a.txt\r\nnot-there.txt\r\n", false, {}, {}},
    };
    for (const Case& c : cases) {
        DvxArchive* a = MakeClassicArchive(c.files, 16);
        BuildBetTable(a, true);
        const bool built =
            BuildHetTable(a, c.listfile.data(), static_cast<std::uint32_t>(c.listfile.size()), true);
        EXPECT_EQ(built, c.builds) << c.what;
        // The build either replaces the classic table or leaves it as it was. On failure there is
        // no HET and the old hashes must still answer lookups; on success they are emptied.
        if (!built) {
            EXPECT_EQ(a->het, nullptr) << c.what;
            EXPECT_FALSE(a->hashes.empty()) << "the classic table stays in use: " << c.what;
            EXPECT_GE(FindHashIndex(a, "a.txt", true), 0);
        } else {
            EXPECT_TRUE(a->hashes.empty()) << c.what;
        }
        for (const std::string& name : c.found) {
            // A missing HET counts as not found, so the expectation below fails instead of the
            // test crashing.
            const std::int64_t index = a->het ? a->het->FindName(name.c_str(), a->bet.get()) : -1;
            EXPECT_GE(index, 0) << name << ": " << c.what;
            if (index >= 0) {
                // The index from the HET must be the file's position in the row, that is, its
                // block index, and not merely some valid number.
                std::int64_t want = -1;
                for (std::size_t i = 0; i < c.files.size(); ++i) {
                    if (c.files[i].name == name)
                        want = static_cast<std::int64_t>(i);
                }
                EXPECT_EQ(index, want) << name;
            }
        }
        // No null test is needed for the HET here, because the row that is expected to fail has no
        // names in this list.
        for (const std::string& name : c.missing)
            EXPECT_EQ(a->het->FindName(name.c_str(), a->bet.get()), -1) << name << ": " << c.what;
        FreeArchive(a);
    }
}

TEST(HetFromNames, AListfileThatCannotBeReadKeepsTheClassicTable) {
    // The record has no archive file behind it: its "(listfile)" is in the table but cannot be opened.
    DvxArchive* a = MakeClassicArchive({{"a.txt"}, {"(listfile)"}}, 8);
    BuildBetTable(a, true);
    // With no text given, the names have to come from the archive's own "(listfile)". It cannot be
    // read, so the build is refused rather than leaving files that no name reaches.
    EXPECT_FALSE(BuildHetTable(a, nullptr, 0, true));
    EXPECT_EQ(a->het, nullptr);
    EXPECT_FALSE(a->hashes.empty());
    FreeArchive(a);
    // With no listfile at all there is nothing to name, and that is no failure.
    DvxArchive* unnamed = MakeClassicArchive({{"a.txt"}}, 8);
    BuildBetTable(unnamed, true);
    // The same call succeeds here because there is no "(listfile)" entry to read. The HET is built
    // without names, so even a.txt, which is in the archive, is not found in it.
    EXPECT_TRUE(BuildHetTable(unnamed, nullptr, 0, true));
    ASSERT_NE(unnamed->het, nullptr);
    EXPECT_EQ(unnamed->het->FindName("a.txt", unnamed->bet.get()), -1);
    FreeArchive(unnamed);
    DvxArchive* noBet = MakeClassicArchive({{"a.txt"}}, 8);
    EXPECT_FALSE(BuildHetTable(noBet, "a.txt\r\n", 7, true)) << "a HET needs a BET";
    FreeArchive(noBet);
}

}  // namespace
