#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "bootstrapper/Platform.h"
#include "tools/testsupport/TestSupport.h"

namespace Bootstrapper {
namespace {

TEST(Rights, RootIsAdministratorAndNobodyIsNot) {
    ASSERT_EQ(geteuid(), 0u) << "the tests run as root";
    EXPECT_TRUE(IsAdministrator());
    EXPECT_FALSE(NeedsElevation());
    zn::test::ChildStatus status =
        zn::test::RunAsNobody([] { return !IsAdministrator() && NeedsElevation() ? 0 : 1; });
    EXPECT_TRUE(status.ExitedWith(0)) << status.Describe();
}

TEST(RandomIds, SessionHashesAreUnsignedDecimalsThatDoNotRepeat) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        char text[32];
        NewRandomIdText(text, sizeof text);
        std::string id = text;
        EXPECT_FALSE(id.empty());
        EXPECT_LE(id.size(), 20u);  // the digits of a 64-bit number
        EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
        EXPECT_EQ(std::to_string(std::stoull(id)), id);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
    char small[5] = "xxxx";
    NewRandomIdText(small, sizeof small);
    EXPECT_EQ(std::string(small).size(), 4u);  // cut to the buffer
}

}  // namespace
}  // namespace Bootstrapper
