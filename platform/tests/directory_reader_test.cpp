/*
 * Lists a temporary folder that holds one file, one folder and one link, and compares the entry
 * types given before, during and after the switch that hides them.
 */
#include "platform/DirectoryReader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "tools/testsupport/TestSupport.h"

namespace zn::platform {
namespace {

std::map<std::string, int> TypesIn(const std::string& path) {
    std::map<std::string, int> types;
    DIR* dir = opendir(path.c_str());
    // EXPECT, since ASSERT only works in functions that return void.
    EXPECT_NE(dir, nullptr) << path;
    if (dir == nullptr) {
        return types;
    }
    while (struct dirent* entry = ReadDirectoryEntry(dir)) {
        types[entry->d_name] = entry->d_type;
    }
    closedir(dir);
    return types;
}

TEST(DirectoryReader, GivesTheListedTypesOrUnknownWhileSwitchedSo) {
    zn::test::TempDir dir;
    ASSERT_TRUE(zn::test::WriteFile(dir / "file", "x"));
    ASSERT_EQ(mkdir((dir / "folder").c_str(), 0755), 0);
    ASSERT_EQ(symlink("file", (dir / "link").c_str()), 0);
    std::map<std::string, int> listed{
        {".", DT_DIR}, {"..", DT_DIR}, {"file", DT_REG}, {"folder", DT_DIR}, {"link", DT_LNK}};
    std::map<std::string, int> unknown{{".", DT_UNKNOWN},
                                       {"..", DT_UNKNOWN},
                                       {"file", DT_UNKNOWN},
                                       {"folder", DT_UNKNOWN},
                                       {"link", DT_UNKNOWN}};
    EXPECT_EQ(TypesIn(dir.path()), listed);
    // The switch answers its former state: false here, true when it is turned back. It stays set
    // between calls, so it must be turned off again or later listings in this process would show
    // unknown types.
    EXPECT_FALSE(SetEntryTypesUnknownForTesting(true));
    EXPECT_EQ(TypesIn(dir.path()), unknown);
    EXPECT_TRUE(SetEntryTypesUnknownForTesting(false));
    EXPECT_EQ(TypesIn(dir.path()), listed);
}

}  // namespace
}  // namespace zn::platform
