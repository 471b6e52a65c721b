/*
 * Checks the fault layer through the ordinary file calls, with real entries in a temporary folder
 * as evidence. Each layer lives in a block of its own, because its destructor is what takes it off
 * the stack and a second one can't be made before that.
 */
#include <gtest/gtest.h>

#include "core/debug/ThreadErrorState.h"
#include "core/file/File.h"
#include "tools/testsupport/FileFault.h"
#include "tools/testsupport/TestSupport.h"

namespace zn::test {
namespace {

namespace File = Corvanth::File;

TEST(FileFaultLayer, AnswersOnlyTheChosenOperationOnTheChosenPathsUntilItGoes) {
    TempDir dir;
    const std::string refused = dir / "refused";
    const std::string other = dir / "other";
    const std::string kept = dir / "kept";
    ASSERT_TRUE(WriteFile(kept, "x"));
    {
        // The first rule matches by substring, so it catches the full path ending in "/refused";
        // the second has an empty path part and catches any Delete.
        FileFaultLayer faults(
            {{File::Op::CreateDirectory, "/refused", false, 11}, {File::Op::Delete, "", true, 0}});
        // Cleared first, so that the 11 read below must come from the fault.
        Corvanth::Debug::SetLastError(0);
        EXPECT_FALSE(File::CreateDirectory(refused.c_str(), true));
        EXPECT_EQ(Corvanth::Debug::GetLastError(), 11);
        EXPECT_FALSE(Exists(refused));
        EXPECT_TRUE(File::CreateDirectory(other.c_str(), true));  // another path goes through
        EXPECT_EQ(File::GetPathType(other.c_str()), 2u);          // and so does another operation
        EXPECT_TRUE(File::Delete(kept.c_str()));                  // answered true, nothing done
        EXPECT_TRUE(Exists(kept));
        // The refused CreateDirectory and the faked Delete count; the calls that passed through to
        // the layer below do not.
        EXPECT_EQ(faults.Hits(), 2);
    }
    // With the layer gone, the same two calls now take real effect.
    EXPECT_TRUE(File::CreateDirectory(refused.c_str(), true));
    EXPECT_TRUE(File::Delete(kept.c_str()));
    EXPECT_FALSE(Exists(kept));
}

TEST(FileFaultLayer, AnswersAValueWhereTheOperationHasOne) {
    TempDir dir;
    {
        FileFaultLayer faults({{File::Op::GetFreeSpace, "", true, 0, 99999999}});
        // The rule's value comes back as the byte count without the real disk being asked.
        EXPECT_EQ(File::GetFreeSpace(dir.path().c_str()), 99999999u);
    }
    {
        // A failed operation answers no free space, whatever value it left.
        FileFaultLayer faults({{File::Op::GetFreeSpace, "", false, 0, 5}});
        EXPECT_EQ(File::GetFreeSpace(dir.path().c_str()), 0u);
    }
}

}  // namespace
}  // namespace zn::test
