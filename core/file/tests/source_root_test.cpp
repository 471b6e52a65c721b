/*
 * Checks that registering a relative and a full source path stores the part before the match in a
 * pool of limited room, and that a mismatch or an oversized path leaves the room unchanged.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/debug/SourceRoots.h"
#include "core/file/SourceRoot.h"
#include "core/util/StringUtil.h"

namespace {

using namespace Corvanth::Debug;

TEST(SourceRoot, RecordsThePrefixBeforeTheRelativePart) {
    int room = SourceRootPoolRoom();
    RegisterSourceRoot("core\\file\\Paths.cpp", "/build/src/./zentrove/CORE/file/Paths.cpp");
    // The stored prefix has 20 characters without the "./", and its terminator takes one more, so
    // 21 bytes go.
    EXPECT_EQ(SourceRootPoolRoom(), room - static_cast<int>(std::string("/build/src/zentrove/").size()) - 1);
    EXPECT_EQ(MatchSourceRootPrefix("/build/src/zentrove/x/y.cpp"), 20);
    // No match, no record.
    room = SourceRootPoolRoom();
    RegisterSourceRoot("other/File.cpp", "/build/src/zentrove/core/file/Paths.cpp");
    EXPECT_EQ(SourceRootPoolRoom(), room);
    // A full path that does not fit the room left is not recorded.
    std::string longPath = "/" + std::string(static_cast<size_t>(room), 'a') + "/x.cpp";
    RegisterSourceRoot("x.cpp", longPath.c_str());
    EXPECT_EQ(SourceRootPoolRoom(), room);
}

}  // namespace
