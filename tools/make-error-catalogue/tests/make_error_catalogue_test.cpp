// The catalogue compiler refuses sources that would lose or garble a text, and
// leaves no output behind when it does.
#include <gtest/gtest.h>

#include <string>

#include "tools/testsupport/TestSupport.h"

namespace zn::test {
namespace {

// The sample leaves gaps on purpose: enGB has no texts and borrows those of enUS, and frFR lacks
// id 2, so accepting it also covers sharing and the fallback to enUS.
const char kGood[] = R"({
  "component": "BTS",
  "directory": ["enUS", "frFR", "enGB"],
  "shared": {"enGB": "enUS"},
  "texts": {"enUS": {"1": "one", "2": "two"}, "frFR": {"1": "un"}}
})";

// Runs the catalogue compiler on one source inside dir. The caller owns dir and finds the result
// in out.cpp there; the text that comes back through error is what the tests search for a
// complaint.
ChildStatus Compile(const TempDir& dir, const std::string& source, std::string* error = nullptr) {
    EXPECT_TRUE(WriteFile(dir / "source.json", source));
    // The script takes both paths as the shell's $0 and $1, in quotes, so a space in the temporary
    // folder's name cannot split them. The redirection puts the tool's complaints on the same
    // stream as its normal output.
    return RunCommand({"sh", "-c", std::string(ZN_MAKE_ERROR_CATALOGUE) + " \"$0\" ns::kTable=\"$1\" 2>&1",
                       dir / "out.cpp", dir / "source.json"},
                      false, error);
}

// Each source breaks a single rule, and the complaint is a fragment of the message for that rule,
// so a refusal for some other reason fails the case. Some breaches are narrow: "01" is all digits
// but has a leading zero, and enGB is shared without being listed in the directory.
TEST(MakeErrorCatalogue, SourcesThatWouldLoseOrGarbleATextAreRefused) {
    struct Case {
        const char* what;
        std::string source;
        const char* complaint;
    } cases[] = {
        {"not JSON", "{", "not a JSON object"},
        {"an unknown key",
         R"({"component":"BTS","directory":["enUS"],"shared":{},"texts":{"enUS":{"1":"a"}},"x":1})",
         "unknown key"},
        {"a duplicate id",
         R"({"component":"BTS","directory":["enUS"],"shared":{},"texts":{"enUS":{"1":"a","1":"b"}}})",
         "appears twice"},
        {"an id enUS lacks",
         R"({"component":"BTS","directory":["enUS","frFR"],"shared":{},"texts":{"enUS":{"1":"a"},"frFR":{"2":"b"}}})",
         "has no enUS text"},
        {"a locale without texts",
         R"({"component":"BTS","directory":["enUS","frFR"],"shared":{},"texts":{"enUS":{"1":"a"}}})",
         "no texts for frFR"},
        {"a text holding a NUL",
         R"({"component":"BTS","directory":["enUS"],"shared":{},"texts":{"enUS":{"1":"a\u0000b"}}})",
         "holds a NUL"},
        {"a tag of five letters",
         R"({"component":"BTS","directory":["enUSx"],"shared":{},"texts":{"enUSx":{"1":"a"}}})",
         "four ASCII letters"},
        {"a name of four letters",
         R"({"component":"BTSX","directory":["enUS"],"shared":{},"texts":{"enUS":{"1":"a"}}})",
         "three ASCII letters"},
        {"an id that is no number",
         R"({"component":"BTS","directory":["enUS"],"shared":{},"texts":{"enUS":{"01":"a"}}})",
         "not a message id"},
        {"a shared tag outside the directory",
         R"({"component":"BTS","directory":["enUS"],"shared":{"enGB":"enUS"},"texts":{"enUS":{"1":"a"}}})",
         "two directory tags"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new folder for each case keeps one case's files from deciding the output checks of the
        // next.
        TempDir dir;
        std::string error;
        // Status 1 is demanded exactly, so a crash or a tool the shell cannot find does not pass
        // as a refusal.
        EXPECT_TRUE(Compile(dir, c.source, &error).ExitedWith(1)) << error;
        EXPECT_NE(error.find(c.complaint), std::string::npos) << error;
        EXPECT_FALSE(Exists(dir / "out.cpp"));
        EXPECT_FALSE(Exists(dir / "out.cpp.tmp"));
    }
}

TEST(MakeErrorCatalogue, GoodSourceBecomesAnArrayAndItsSize) {
    TempDir dir;
    std::string error;
    // Stops here on failure, since there would be no output worth reading.
    ASSERT_TRUE(Compile(dir, kGood, &error).ExitedWith(0)) << error;
    std::string cpp = ReadFile(dir / "out.cpp");
    EXPECT_NE(cpp.find("namespace ns {"), std::string::npos);
    // Both the namespace and the array name come from the ns::kTable argument that Compile passes.
    EXPECT_NE(cpp.find("const unsigned char kTable[] = {"), std::string::npos);
    // 12 + 2 ids + 3 directory entries, then the enUS block (two offsets,
    // "one", "two") and the frFR block (two offsets, "un", the copied "two").
    EXPECT_NE(
        cpp.find("const std::size_t kTableSize = " + std::to_string(12 + 8 + 24 + (8 + 8) + (8 + 7)) + ";"),
        std::string::npos)
        << cpp;
}

}  // namespace
}  // namespace zn::test
