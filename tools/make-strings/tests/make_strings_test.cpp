// The string-table compiler refuses what the program's reader would trust and
// trip over, and leaves no output behind when it does.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "tools/testsupport/TestSupport.h"

namespace zn::test {
namespace {

// A source with one record, a unit key and a text, with `records`, `aliases`
// and `texts` put in as given.
std::string Source(const std::string& records, const std::string& aliases, const std::string& texts) {
    // The arguments are bare JSON fragments: records and aliases go between brackets, texts
    // between braces, and an empty string gives an empty list. The result starts with its opening
    // brace, so a case can insert a further member at position 1.
    return R"({"locales":[)" + records + R"(],"aliases":[)" + aliases + R"(],"texts":{)" + texts + "}}";
}
// Has no decimal_comma, which the compiler then takes as false; the French record sets it, so the
// two differ in that flag.
const char kEnUs[] = R"({"code":"enUS","region":"US","name":"English","tags":["en"]})";
const char kFrFr[] = R"({"code":"frFR","region":"FR","name":"Français","decimal_comma":true,"tags":["fr"]})";

// Writes the source into dir and compiles it to out.bin there, with the tool's complaints
// redirected to its standard output.
ChildStatus Compile(const TempDir& dir, const std::string& source, std::string* error = nullptr) {
    EXPECT_TRUE(WriteFile(dir / "source.json", source));
    return RunCommand({"sh", "-c", std::string(ZN_MAKE_STRINGS) + " \"$0\" \"$1\" 2>&1", dir / "out.bin",
                       dir / "source.json"},
                      false, error);
}

// The expected fragment depends on which check runs first. The xxXX block names no record, yet the
// missing enUS block is reported because it is looked for before the block names. "%s %d" fails at
// the %d, before the conversions are counted. In the "frFR Bytes" case the enUS text is valid and
// only the French one lacks its %s, which shows that each locale's own text is checked.
TEST(MakeStrings, TablesTheReaderWouldTripOverAreRefused) {
    // A valid texts block for the cases whose fault lies elsewhere.
    const std::string units = R"("enUS":{"Bytes":"%s B"})";
    struct Case {
        const char* what;
        std::string source;
        const char* complaint;
    } cases[] = {
        {"not JSON", "{", "source.json"},
        {"no enUS record", Source(kFrFr, "", R"("frFR":{"A":"a"})"), "no \"enUS\" record"},
        {"no enUS texts", Source(kEnUs, "", R"("xxXX":{})"), "no \"enUS\" block"},
        {"an alias to no record", Source(kEnUs, R"(["enGB","deDE"])", units), "deDE is no record"},
        {"an alias over a record", Source(kEnUs, R"(["enUS","enUS"])", units), "has a record of its own"},
        {"a code of three letters", Source(R"({"code":"enU","region":"US","name":"E","tags":[]})", "", units),
         "four ASCII letters"},
        {"a region of three letters",
         Source(R"({"code":"enUS","region":"USA","name":"E","tags":[]})", "", units), "two ASCII letters"},
        {"a record twice", Source(std::string(kEnUs) + "," + kEnUs, "", units), "appears twice"},
        {"a unit key without %s", Source(kEnUs, "", R"("enUS":{"Bytes":"B"})"), "exactly one"},
        {"a unit key with two", Source(kEnUs, "", R"("enUS":{"Kilobytes":"%s %s"})"), "exactly one"},
        {"a unit key with %d", Source(kEnUs, "", R"("enUS":{"Megabytes":"%s %d"})"), "\"%s\" only"},
        {"a locale's unit key",
         Source(std::string(kEnUs) + "," + kFrFr, "", units + R"(,"frFR":{"Bytes":"o"})"), "frFR Bytes"},
        {"a key enUS lacks", Source(std::string(kEnUs) + "," + kFrFr, "", units + R"(,"frFR":{"X":"x"})"),
         "not in enUS"},
        {"a text with a NUL", Source(kEnUs, "", R"("enUS":{"A":"a\u0000b"})"), "NUL"},
        {"an unknown member", Source(kEnUs, "", units).insert(1, R"("extra":1,)"), "unknown member"},
    };
    for (const Case& c : cases) {
        // Made anew for each case, so an out.bin found below can only come from this run.
        TempDir dir;
        std::string error;
        ChildStatus status = Compile(dir, c.source, &error);
        EXPECT_TRUE(status.ExitedWith(1)) << c.what << ": " << status.Describe() << " " << error;
        EXPECT_NE(error.find(c.complaint), std::string::npos) << c.what << ": " << error;
        EXPECT_FALSE(Exists(dir / "out.bin")) << c.what;
    }
}

// The names start at 28 + 16 + 700 * 2 = 1444 and take 102 to 104 bytes each with their NUL, 72690
// in all. Key 617 still fits at offset 65502; key 618 would lie at 65606, above the 65535 that a
// 16-bit offset can hold.
TEST(MakeStrings, KeyNamesPastTheFirst64KiBAreRefused) {
    TempDir dir;
    std::string texts = R"("enUS":{)";
    // The number at the end keeps the names distinct, as a repeated key would be refused for that
    // instead.
    for (int i = 0; i < 700; ++i)
        texts += (i ? "," : "") + ("\"" + std::string(100, 'k') + std::to_string(i) + "\":\"t\"");
    texts += "}";
    std::string error;
    EXPECT_TRUE(Compile(dir, Source(kEnUs, "", texts), &error).ExitedWith(1)) << error;
    EXPECT_NE(error.find("beyond the first 64 KiB"), std::string::npos) << error;
}

// Copies the bytes rather than casting the pointer, so at needs no alignment, but four bytes must
// exist from there. The value is read in the host's byte order, which matches the table on a
// little-endian machine.
uint32_t Word(const std::string& data, size_t at) {
    uint32_t value = 0;
    std::memcpy(&value, data.data() + at, 4);
    return value;
}

// With two records, one alias and two keys, the records lie at 28 and 44, the alias at 60 and the
// key offsets at 68. The French text for "A" replaces an enUS one and adds no key.
TEST(MakeStrings, TheHeaderCountsWhatTheSourceHolds) {
    TempDir dir;
    ASSERT_TRUE(Compile(dir, Source(std::string(kEnUs) + "," + kFrFr, R"(["enGB","enUS"])",
                                    R"("enUS":{"Bytes":"%s B","A":"a"},"frFR":{"A":"à"})"))
                    .ExitedWith(0));
    const std::string table = ReadFile(dir / "out.bin");
    // The fixed part ends at 28 + 32 + 8 + 4 = 72, so the reads below stay inside the table once
    // this holds.
    ASSERT_GE(table.size(), 28u + 2 * 16 + 8 + 2 * 2);
    EXPECT_EQ(table.substr(0, 8), "ZNSTRS01");
    EXPECT_EQ(Word(table, 20), 2u);                                    // keys
    EXPECT_EQ(static_cast<uint8_t>(table[24]) | (table[25] << 8), 2);  // records
    EXPECT_EQ(static_cast<uint8_t>(table[26]) | (table[27] << 8), 1);  // aliases
    // A record opens with its 4-byte table offset, so the code is at +4 and the region at +9. The
    // explicit length keeps the closing NUL in the comparison.
    EXPECT_EQ(table.substr(28 + 4, 5), std::string("enUS\0", 5));
    EXPECT_EQ(table.substr(28 + 16 + 9, 3), std::string("FR\0", 3));
    EXPECT_EQ(table[28 + 16 + 12], 1);  // frFR's decimal comma
    // An alias is two codes of four bytes side by side, with no NUL between or after them.
    EXPECT_EQ(table.substr(28 + 32, 8), "enGBenUS");
}

}  // namespace
}  // namespace zn::test
