// Storage ids: one id per file, whatever the spelling.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "streaming/StorageId.h"
#include "tools/testsupport/TestSupport.h"

namespace Corvanth::Storage {
namespace {

// Restores the working directory a test changed.
class InFolder {
  public:
    // The old directory is read before chdir, since the destructor returns to it. EXPECT is used
    // because the return inside ASSERT does not compile in a constructor.
    explicit InFolder(const std::string& folder) {
        char saved[4096];
        EXPECT_NE(getcwd(saved, sizeof saved), nullptr);
        saved_ = saved;
        EXPECT_EQ(chdir(folder.c_str()), 0);
    }
    ~InFolder() { EXPECT_EQ(chdir(saved_.c_str()), 0); }

  private:
    std::string saved_;
};

std::string Backslashed(std::string path) {
    for (char& c : path) {
        if (c == '/')
            c = '\\';
    }
    return path;
}

std::string Upper(std::string path) {
    for (char& c : path) {
        // Only ASCII letters change, whatever the locale.
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return path;
}

TEST(StorageId, EverySpellingOfOnePathGetsOneId) {
    zn::test::TempDir dir;
    // Declared after dir, so it is destroyed first and the working directory moves back before dir
    // goes away.
    InFolder here(dir.path());
    const std::string file = dir / "data/setup.bin";
    const StorageId id = GetStorageId(file.c_str());
    ASSERT_NE(id, kNoStorageId);

    const std::string spellings[] = {
        file,                        // asked again: found as given
        Upper(file),                 // case
        Backslashed(file),           // backslashes
        file + "/",                  // a trailing separator
        Backslashed(file) + "\\",    // both
        "data/setup.bin",            // relative to the working directory
        "./data/../data/setup.bin",  // folded
        "DATA\\Setup.BIN",           // relative, case and backslashes
    };
    for (const std::string& spelling : spellings)
        EXPECT_EQ(GetStorageId(spelling.c_str()), id) << spelling;

    const StorageId other = GetStorageId((dir / "data/other.bin").c_str());
    EXPECT_NE(other, id);
    EXPECT_NE(other, kNoStorageId);
}

TEST(StorageId, APathOver1023CharactersUsesItsFirst1023) {
    std::string base = "/zn-ids";
    // Starts at 7 characters and grows by 9 until it reaches 1024; the cut to 1023 drops the final
    // h, so the base ends in g and not in a separator, which could be folded away.
    while (base.size() < 1023)
        base += "/abcdefgh";
    base.resize(1023);
    ASSERT_NE(base.back(), '/');
    const StorageId id = GetStorageId((base + "-tail-one").c_str());
    ASSERT_NE(id, kNoStorageId);
    EXPECT_EQ(GetStorageId((base + "-tail-two").c_str()), id);
    EXPECT_EQ(GetStorageId(base.c_str()), id);
}

TEST(StorageId, ClearingForgetsPathsButNeverReusesAnId) {
    const StorageId first = GetStorageId("/zn-ids/cleared.bin");
    const StorageId second = GetStorageId("/zn-ids/kept.bin");
    ASSERT_NE(first, kNoStorageId);
    ASSERT_GT(second, first);
    ClearStorageIds();
    const StorageId again = GetStorageId("/zn-ids/cleared.bin");
    // Greater than second, not just different from first: numbering goes on after the clear
    // instead of restarting, so an id kept from before cannot come to mean another path.
    EXPECT_GT(again, second);
    EXPECT_EQ(GetStorageId("/ZN-IDS/CLEARED.BIN"), again);
}

TEST(StorageId, ARelativePathThatCannotBeMadeCanonicalHasNoId) {
    // A working directory so deep that it does not fit the 1024-byte buffer.
    zn::test::TempDir dir;
    std::string deep = dir.path();
    // Each level adds 17 characters and is created on its own, because mkdir does not make missing
    // parents.
    while (deep.size() < 1100) {
        deep += "/0123456789abcdef";
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    }
    InFolder here(deep);
    EXPECT_EQ(GetStorageId("relative.bin"), kNoStorageId);
    // An absolute path does not depend on the working directory, so it still gets an id from
    // inside the deep folder.
    EXPECT_NE(GetStorageId("/zn-ids/absolute.bin"), kNoStorageId);
}

}  // namespace
}  // namespace Corvanth::Storage
