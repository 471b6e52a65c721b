// The split-part layout and manifest names the content server publishes.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "core/util/MD5.h"
#include "tools/content-server/SplitParts.h"
#include "tools/testsupport/TestSupport.h"

namespace zn::test {
namespace {

// Checks the split layout from two sides: against hand-written fixture files, which the library
// call and the command-line program must both reproduce, and by walking generated parts back into
// their source. Each walked trailer is recomputed with the core's MD5, so a digest error in the
// splitting code cannot confirm itself. Manifest publishing is then checked through the returned
// name and the content of the file under that name.
const std::string kFixture = std::string(ZN_FIXTURE_DIR) + "/split-fixture";

// The MD5 by the core's own code, so that the two digests check each other.
std::string CoreMd5(const std::string& data) {
    Corvanth::Util::MD5 context;
    Corvanth::Util::MD5::Init(context);
    Corvanth::Util::MD5::Update(context, data.data(), data.size());
    uint8_t digest[16];
    Corvanth::Util::MD5::Final(context, digest);
    std::string hex;
    for (uint8_t b : digest) {
        // Two hex digits and the terminating NUL that snprintf writes.
        char two[3];
        std::snprintf(two, sizeof two, "%02X", b);
        hex += two;
    }
    return hex;
}

std::string Upper(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

TEST(SplitParts, TwentyFourBytesInUnitsOfFourAndPartsOfEightMatchTheHandWrittenParts) {
    const std::string source = ReadFile(kFixture + "/letters");
    ASSERT_EQ(source.size(), 24u);
    const std::vector<std::string> parts = MakeSplitParts(source, 4, 8, false);
    // Stops the test here on a wrong count, since the comparison with the program's files below
    // indexes parts 0 to 2 directly.
    ASSERT_EQ(parts.size(), 3u);
    for (size_t k = 0; k < parts.size(); ++k) {
        // Each part holds 8 source bytes in two units of 4, and each unit is followed by a
        // 32-digit MD5: 8 + 2 * 32 = 72.
        EXPECT_EQ(parts[k].size(), 72u);
        EXPECT_EQ(parts[k], ReadFile(kFixture + "/letters." + std::to_string(k))) << "part " << k;
    }

    // The program writes the same files.
    TempDir out;
    const ChildStatus s = RunCommand(
        {ZN_CONTENT_SERVER, "split", "--unit", "4", "--split", "8", kFixture + "/letters", out.path()});
    ASSERT_TRUE(s.ExitedWith(0)) << s.Describe();
    for (size_t k = 0; k < 3; ++k)
        EXPECT_EQ(ReadFile(out / ("letters." + std::to_string(k))), parts[k]) << "part " << k;
    // 24 bytes fill exactly three parts of 8, so a fourth file would mean an empty part was
    // written after an even split.
    EXPECT_FALSE(Exists(out / "letters.3"));
}

TEST(SplitParts, UnitsAndTrailersReadBackByPositionGiveTheSource) {
    constexpr uint64_t kUnit = 16, kSplit = 48;             // three units a part
    const std::string source = RandomBytes(16 * 7 + 5, 3);  // a short last unit and a short last part
    for (const bool lower : {false, true}) {
        SCOPED_TRACE(lower ? "lower" : "upper");
        TempDir out;
        ASSERT_EQ(WriteSplitParts(source, "data.bin", kUnit, kSplit, lower, out.path()), 3);
        std::string stream;
        for (int k = 0; k < 3; ++k) {
            const std::string part = ReadFile(out / ("data.bin." + std::to_string(k)));
            // The source has 117 bytes, so the parts carry 48, 48 and 21 of them. The first two
            // have three trailers each (144 bytes in all); the last has a unit of 16 and one of 5,
            // hence two trailers (85 bytes).
            EXPECT_EQ(part.size(), k < 2 ? 48u + 3 * 32 : 16 + 5 + 2 * 32u) << "part " << k;
            stream += part;
        }
        std::string back;
        for (size_t at = 0; at < stream.size();) {
            // Nothing in the stream marks a unit's length, so it comes from what is still missing
            // of the source: 16 seven times, then 117 - 112 = 5. Joining the parts first is sound
            // because 48 is a multiple of 16, so no unit straddles two parts.
            const size_t length = std::min<size_t>(kUnit, source.size() - back.size());
            const std::string unit = stream.substr(at, length);
            const std::string trailer = stream.substr(at + length, 32);
            EXPECT_EQ(Upper(trailer), CoreMd5(unit)) << "unit at " << at;
            for (char c : trailer)
                EXPECT_EQ(lower ? c == std::tolower(c) : c == std::toupper(c), true) << trailer;
            back += unit;
            at += length + 32;
        }
        EXPECT_EQ(back, source);
    }
}

TEST(ManifestNames, TheNameCarriesTheTextsMd5InEitherCaseAWrongOneOrNone) {
    TempDir dir;
    const std::string text = "[manifest]\nfile=setup.bin\n";
    const std::string md5 = CoreMd5(text);
    std::string lowerMd5 = md5;
    for (char& c : lowerMd5)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    struct Case {
        ManifestName form;
        std::string expected;  // "" for the wrong one
    } cases[] = {
        {ManifestName::kUpperMd5, "agent-" + md5 + ".mfil"},
        {ManifestName::kLowerMd5, "agent-" + lowerMd5 + ".mfil"},
        {ManifestName::kWrongMd5, ""},
        {ManifestName::kNoMd5, "agent.mfil"},
    };
    for (const Case& c : cases) {
        const std::string name = PublishManifest(dir.path(), "agent", "mfil", text, c.form);
        if (c.expected.empty()) {
            // The wrong digest's value is not fixed, so only its shape and its difference from the
            // real one are checked. The length must hold before the 32 digits after the six
            // characters of "agent-" are cut out.
            ASSERT_EQ(name.size(), std::string("agent-.mfil").size() + 32) << name;
            EXPECT_EQ(name.rfind("agent-", 0), 0u);
            EXPECT_NE(Upper(name.substr(6, 32)), md5);
        } else {
            EXPECT_EQ(name, c.expected);
        }
        EXPECT_EQ(ReadFile(dir / name), text) << name;
    }
}

}  // namespace
}  // namespace zn::test
