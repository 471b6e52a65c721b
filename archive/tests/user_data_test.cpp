// The user-data area in front of an archive's header, read as a file, and
// the ordinary "(user data)" file that stands in for it in a folder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/FileAccess.h"
#include "archive/FileOpen.h"
#include "archive/tests/OpenFixtures.h"

namespace zn::archive_test {
namespace {

// Opens the user-data area through the same file handles as ordinary files and checks both its
// content and its refusals. ReadAll sizes its buffer from the file's size, reads once and cuts the
// text to the bytes that arrived. Refusals are checked twice: by the last error straight after the
// call, and by the line posted to the trace.
std::string ReadAll(HSFILE file) {
    std::string text(static_cast<std::size_t>(SFileGetFileSize(file)), '\0');
    std::uint32_t got = 0;
    EXPECT_TRUE(SFileReadFile(file, text.data(), static_cast<std::uint32_t>(text.size()), &got));
    text.resize(got);
    return text;
}

TEST(UserData, TheAreaBeforeTheHeaderReadsAsAFile) {
    const std::string content = "user data in front of the archive";
    const std::vector<std::string> paths = CachedArchives(
        {"{\"user_data\":{\"content\":\"" + content + "\"},\"files\":" + FilesJson({"a.txt"}) + "}",
         "{\"files\":" + FilesJson({"a.txt"}) + "}"});
    ASSERT_EQ(paths.size(), 2u);
    ScopedArchive with, without;
    ASSERT_TRUE(SFileOpenArchive(paths[0].c_str(), 0, 0, with.out()));
    ASSERT_TRUE(SFileOpenArchive(paths[1].c_str(), 0, 0, without.out()));

    HSFILE file = nullptr;
    ASSERT_TRUE(SFileOpenArchiveUserData(with.handle(), &file));
    EXPECT_STREQ(SFileGetFileName(file), "(user data)");
    // The area may be longer than the content stored in it, so just the leading bytes are
    // compared.
    EXPECT_EQ(ReadAll(file).substr(0, content.size()), content);
    SFileCloseFile(file);
    const std::uint32_t area = with.get()->userDataSize;
    ASSERT_TRUE(SFileCreateArchiveUserData(with.handle(), area, &file)) << "the area holds its own size";
    SFileCloseFile(file);

    // Marks the trace before the refusals, so PostedSince returns what they posted and nothing
    // from the calls above.
    const std::int32_t depth = TraceDepth();
    // One byte more than the area holds is refused, while exactly its size was accepted above.
    EXPECT_FALSE(SFileCreateArchiveUserData(with.handle(), area + 1, &file));
    EXPECT_EQ(SFileGetLastError(), 87u);
    EXPECT_FALSE(SFileOpenArchiveUserData(without.handle(), &file));
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(SFileGetLastError(), 2u);
    // Called directly, the inner function reports 104 where the public call reported 2 for the
    // same archive.
    EXPECT_FALSE(OpenUserDataFile(without.get(), &file));
    EXPECT_EQ(SFileGetLastError(), 104u);
    const std::vector<std::string> posted = PostedSince(depth);
    EXPECT_TRUE(Contains(posted, "87 SFileCreateArchiveUserData - SFILE_ERROR_INVALID_PARAMETER"));
    EXPECT_TRUE(Contains(posted, "2 SFileOpenArchiveUserData - SFILE_ERROR_FILE_NOT_FOUND"));
    EXPECT_TRUE(Contains(posted, "104 OpenUserDataFile - SFILE_ERROR_FILE_IO_ERROR"));
}

TEST(UserData, AFolderUsesAnOrdinaryFile) {
    // Declared before the archive, so it is destroyed after it and the folder outlives the open
    // handle.
    zn::test::TempDir dir;
    ScopedArchive folder;
    ASSERT_TRUE(SFileOpenArchive(dir.path().c_str(), 0, 0, folder.out()));
    HSFILE file = nullptr;
    EXPECT_FALSE(SFileOpenArchiveUserData(folder.handle(), &file));
    ASSERT_TRUE(SFileCreateArchiveUserData(folder.handle(), 4, &file));
    EXPECT_TRUE(SFileWriteFile(file, "mine", 4));
    // Closed before the file is read from disk, so the check does not depend on a handle still
    // being open.
    SFileCloseFile(file);
    EXPECT_EQ(zn::test::ReadFile(dir / "(user data)"), "mine");
    ASSERT_TRUE(SFileOpenArchiveUserData(folder.handle(), &file));
    EXPECT_EQ(ReadAll(file), "mine");
    SFileCloseFile(file);
}

}  // namespace
}  // namespace zn::archive_test
