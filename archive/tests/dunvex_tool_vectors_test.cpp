// The library against the independent archive tool (tools/dunvex_tool.py): the
// tool writes compressed blocks, implode streams and name-hash, cipher and
// lookup3 results from its own reading of the format, and the library must
// decode every block to its source and compute the same numbers. A wrong
// implode code table, bit order or hash start value shows up here, where the
// library's own round trips would cancel it out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iomanip>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "archive/Compression.h"
#include "archive/Implode.h"
#include "archive/NameHash.h"
#include "core/util/Hash.h"
#include "tools/testsupport/TestSupport.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// ZN_TOOLS_DIR has to expand to a string literal: it is joined to the file name by literal
// concatenation, not by an operator.
const std::string kTool = ZN_TOOLS_DIR "/dunvex_tool.py";

// "-" stands for no bytes. The fields of a case are split at white space, so an empty field would
// vanish and shift the ones after it.
Bytes FromHex(const std::string& hex) {
    Bytes out;
    if (hex == "-")
        return out;
    // Two digits make one byte: "0aff" gives 0x0a, 0xff. An odd last digit is dropped, and a pair
    // that does not start with a hex digit makes std::stoul throw.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Turns bytes back into the form FromHex reads, "-" for none included, so results can be compared
// with the tool's fields as text.
std::string Hex(const Bytes& b) {
    std::ostringstream out;
    // The width lasts for one output, so it is set again for each byte. Without int{c} the byte
    // would print as a character.
    for (std::uint8_t c : b)
        out << std::hex << std::setw(2) << std::setfill('0') << int{c};
    return b.empty() ? "-" : out.str();
}

// Eight upper-case digits with leading zeros, so 0x1A2B becomes "00001A2B". The result is compared
// as text, so case and padding have to match the tool's fields, while Hex uses lower case.
std::string Hex32(std::uint32_t v) {
    std::ostringstream out;
    out << std::hex << std::uppercase << std::setw(8) << std::setfill('0') << v;
    return out.str();
}

std::uint32_t Word(const std::string& hex) {
    return static_cast<std::uint32_t>(std::stoul(hex, nullptr, 16));
}

// gtest builds a new fixture for each test, so every test runs the tool again into a folder of its
// own and gets a fresh case map. Read is public because DecodeImplodeCases is a free function that
// works on the fixture from outside.
class ToolVectors : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string output;
        const zn::test::ChildStatus status =
            zn::test::RunCommand({"python3", kTool, "vectors", dir_.path()}, false, &output);
        // A fatal failure in SetUp makes gtest skip the test body, so no test goes on with
        // half-written cases.
        ASSERT_TRUE(status.ExitedWith(0)) << status.Describe() << "\n" << output;
        std::ifstream in(dir_ / "vectors.txt");
        std::string line;
        // One case per line: the kind, then its fields. "block x 100" adds {"x", "100"} under
        // "block", so c[0] in the tests is the first field after the kind.
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string kind;
            words >> kind;
            std::vector<std::string> fields;
            for (std::string w; words >> w;)
                fields.push_back(w);
            cases_[kind].push_back(fields);
        }
        // This catches a missing or empty vectors.txt, but not a single absent kind. cases_["..."]
        // creates an empty list for that, and a loop over it passes without checking anything, so
        // the tests also compare counts or sets of what they met.
        ASSERT_FALSE(cases_.empty()) << "the tool wrote no cases";
    }

  public:
    Bytes Read(const std::string& name) {
        const std::string text = zn::test::ReadFile(dir_ / name);
        return Bytes(text.begin(), text.end());
    }

  protected:
    zn::test::TempDir dir_;
    std::map<std::string, std::vector<std::vector<std::string>>> cases_;
};

TEST_F(ToolVectors, ToolBlocksOfEveryCodecDecodeToTheirSources) {
    std::set<std::uint8_t> types;
    // The fields are the base name of the .src and .blk files and the expanded size in decimal.
    for (const auto& c : cases_["block"]) {
        SCOPED_TRACE(c[0]);
        const Bytes source = Read(c[0] + ".src");
        const Bytes block = Read(c[0] + ".blk");
        const auto expanded = static_cast<std::uint32_t>(std::stoul(c[1]));
        ASSERT_EQ(source.size(), expanded);
        Bytes out(expanded);
        // Goes in as the room in the output and comes back as the number of bytes written, so it
        // is set anew for each block.
        std::uint32_t length = expanded;
        ASSERT_TRUE(System_SComp::Decompress(out.data(), &length, block.data(),
                                             static_cast<std::uint32_t>(block.size())));
        EXPECT_EQ(length, expanded);
        EXPECT_TRUE(out == source);
        types.insert(block[0]);
    }
    // Equality rather than a subset test: a codec type the tool no longer writes fails here, as
    // does one it starts to write.
    EXPECT_EQ(types, (std::set<std::uint8_t>{2, 16, 18, 32, 34, 48}));
}

// Decodes every tool stream whose literal mode is `literalMode`, alone and as a
// block of type 8; returns the "mode/dictionary bits" pairs met.
std::set<std::string> DecodeImplodeCases(ToolVectors& t, const std::vector<std::vector<std::string>>& cases,
                                         std::uint8_t literalMode) {
    std::set<std::string> modes;
    for (const auto& c : cases) {
        SCOPED_TRACE(c[0]);
        const Bytes stream = t.Read(c[0] + ".imp");
        // The first byte is the literal mode and the second the dictionary bits, so both must
        // exist before they are read. Streams of the other mode are left to the other test that
        // calls this function.
        if (stream.size() < 2 || stream[0] != literalMode)
            continue;
        const Bytes source = t.Read(c[0] + ".src");
        const auto expanded = static_cast<std::uint32_t>(std::stoul(c[1]));
        // The checks here are EXPECT because gtest's fatal ASSERT needs a function that returns
        // void.
        EXPECT_EQ(source.size(), expanded);
        Bytes out(expanded);
        std::uint32_t produced = 0;
        EXPECT_EQ(System_SComp::Explode(out.data(), expanded, &produced, stream.data(),
                                        static_cast<std::uint32_t>(stream.size())),
                  System_SComp::kImplodeOk);
        EXPECT_EQ(produced, expanded);
        EXPECT_TRUE(out == source);
        modes.insert(std::to_string(stream[0]) + "/" + std::to_string(stream[1]));
        // A block that would be no smaller than its source is left out. For a 100-byte source a
        // 98-byte stream is tried as a block (99 bytes), a 99-byte one is not.
        if (stream.size() + 1 < expanded) {
            // The whole block is filled with the type byte and the stream then copied over
            // everything from index 1, which leaves the type in front.
            Bytes block(stream.size() + 1, System_SComp::kTypeImplode);
            std::copy(stream.begin(), stream.end(), block.begin() + 1);
            Bytes again(expanded);
            std::uint32_t length = expanded;
            EXPECT_TRUE(System_SComp::Decompress(again.data(), &length, block.data(),
                                                 static_cast<std::uint32_t>(block.size())));
            EXPECT_TRUE(again == source);
        }
    }
    return modes;
}

TEST_F(ToolVectors, ToolImplodeStreamsWithPlainLiteralsDecodeInEveryWindowAndAsBlocks) {
    // Both modes share the "implode" cases. The returned set proves that each of the three
    // dictionary sizes was really met in this mode.
    EXPECT_EQ(DecodeImplodeCases(*this, cases_["implode"], 0), (std::set<std::string>{"0/4", "0/5", "0/6"}));
}

TEST_F(ToolVectors, ToolImplodeStreamsWithCodedLiteralsDecodeInEveryWindowAndAsBlocks) {
    EXPECT_EQ(DecodeImplodeCases(*this, cases_["implode"], 1), (std::set<std::string>{"1/4", "1/5", "1/6"}));
}

TEST_F(ToolVectors, CompleteImplodeStreamIntoARoomOneByteShortIsRefused) {
    ASSERT_EQ(cases_["implode-short"].size(), 1u);
    const auto& c = cases_["implode-short"][0];
    const Bytes stream = Read(c[0] + ".imp");
    // The second field is the room to offer, not the expanded size as in the "implode" cases.
    const auto room = static_cast<std::uint32_t>(std::stoul(c[1]));
    Bytes out(room);
    std::uint32_t produced = 0;
    EXPECT_EQ(System_SComp::Explode(out.data(), room, &produced, stream.data(),
                                    static_cast<std::uint32_t>(stream.size())),
              System_SComp::kImplodeOutputRefused);
    EXPECT_LE(produced, room);
}

// Two literals, then a match three bytes back: one byte before the output.
TEST_F(ToolVectors, ImplodeDistanceBeforeTheStartIsRefused) {
    ASSERT_EQ(cases_["implode-bad"].size(), 1u);
    const auto& c = cases_["implode-bad"][0];
    const Bytes stream = Read(c[0] + ".imp");
    Bytes out(static_cast<std::size_t>(std::stoul(c[1])));
    std::uint32_t produced = 0;
    // The exact code matters: a short-stream or output-refused result would mean the decoder
    // stopped for another reason than the distance.
    EXPECT_EQ(System_SComp::Explode(out.data(), static_cast<std::uint32_t>(out.size()), &produced,
                                    stream.data(), static_cast<std::uint32_t>(stream.size())),
              System_SComp::kImplodeBadStream);
}

// Complete tool streams cut short, or given less room than they expand to,
// fail with the matching result and write only a prefix of their source
// inside the room. The stream and the destination are sized exactly, so a
// read or write past either is a sanitizer error.
TEST_F(ToolVectors, ImplodeStreamsCutShortOrGivenTooLittleRoomFailInsideTheirBuffers) {
    // Stored at out[room], one byte past the room Explode is told about. That byte belongs to the
    // vector, so an overrun by one shows in the comparison even without a sanitizer.
    constexpr std::uint8_t kCanaryByte = 0xC3;
    int checked = 0;
    for (const auto& c : cases_["implode"]) {
        if (c[0].find("-lengths-") == std::string::npos && c[0].find("-tiny-") == std::string::npos)
            continue;
        SCOPED_TRACE(c[0]);
        ++checked;
        const Bytes stream = Read(c[0] + ".imp");
        const Bytes source = Read(c[0] + ".src");
        const auto expanded = static_cast<std::uint32_t>(source.size());
        const auto decode = [&](std::size_t streamLength, std::uint32_t room) {
            // The cut is copied into a vector of its own, so the missing bytes do not lie behind
            // it where a read past the end would find them.
            const Bytes cut(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(streamLength));
            Bytes out(std::size_t{room} + 1, kCanaryByte);
            std::uint32_t produced = 0;
            const auto result = System_SComp::Explode(out.data(), room, &produced, cut.data(),
                                                      static_cast<std::uint32_t>(cut.size()));
            EXPECT_LE(produced, room);
            EXPECT_EQ(out[room], kCanaryByte) << "a byte past the room was written";
            // The min keeps the comparison inside the buffers even if produced is wrong, which the
            // check above has then already reported.
            EXPECT_TRUE(std::equal(out.begin(), out.begin() + std::min(produced, room), source.begin()));
            return result;
        };
        // Every cut near either end, and a spread between them.
        for (std::size_t length = 2; length < stream.size(); ++length) {
            // For a 200-byte stream this tries each length from 2 to 40 and from 160 to 199, and
            // between them the multiples of 13 from 52 to 156.
            if (length > 40 && length + 40 < stream.size() && length % 13 != 0)
                continue;
            EXPECT_EQ(decode(length, expanded), System_SComp::kImplodeShortStream) << "cut at " << length;
        }
        for (std::uint32_t room : {0u, 1u, expanded / 2, expanded - 1}) {
            // Drops rooms that are not too small. With one expanded byte, room 1 is enough; with
            // none, expanded - 1 wraps to the largest 32-bit value.
            if (room < expanded) {
                EXPECT_EQ(decode(stream.size(), room), System_SComp::kImplodeOutputRefused)
                    << "room " << room;
            }
        }
    }
    // The cases are picked by parts of their names, so a renamed case would drop out silently
    // without this count.
    EXPECT_EQ(checked, 12);
}

TEST_F(ToolVectors, NameHashCipherFileKeyAndLookup3AgreeWithTheTool) {
    using Corvanth::Dunvex::HashType;
    ASSERT_FALSE(cases_["hash"].empty());
    for (const auto& c : cases_["hash"]) {
        // Names travel as hex, so spaces and other bytes survive the splitting into fields.
        const Bytes name = FromHex(c[0]);
        const std::string text(name.begin(), name.end());
        SCOPED_TRACE(c[0]);
        // The order has to match the tool's columns: c[1] holds the kTableIndex result and c[4]
        // the kFileKey one.
        const HashType types[] = {HashType::kTableIndex, HashType::kNameA, HashType::kNameB,
                                  HashType::kFileKey};
        for (int t = 0; t < 4; ++t)
            EXPECT_EQ(Hex32(Corvanth::Dunvex::HashString(text.c_str(), types[t])), c[1 + t]) << "type " << t;
    }
    ASSERT_FALSE(cases_["cipher"].empty());
    // Fields are key, plain bytes and encrypted bytes. The data is changed in place, so the second
    // step decrypts what the first produced and must arrive back at c[1].
    for (const auto& c : cases_["cipher"]) {
        Bytes data = FromHex(c[1]);
        Corvanth::Dunvex::EncryptBlock(data.data(), static_cast<std::uint32_t>(data.size()), Word(c[0]));
        EXPECT_EQ(Hex(data), c[2]) << "key " << c[0];
        Corvanth::Dunvex::DecryptBlock(data.data(), static_cast<std::uint32_t>(data.size()), Word(c[0]));
        EXPECT_EQ(Hex(data), c[1]);
    }
    ASSERT_FALSE(cases_["filekey"].empty());
    for (const auto& c : cases_["filekey"]) {
        const Bytes name = FromHex(c[0]);
        const std::string text(name.begin(), name.end());
        EXPECT_EQ(
            Hex32(Corvanth::Dunvex::FileKey(text.c_str(), Word(c[1]), Word(c[2]), Word(c[3]), Word(c[4]))),
            c[5])
            << text;
    }
    std::set<std::size_t> lengths;
    for (const auto& c : cases_["lookup3"]) {
        const Bytes data = FromHex(c[0]);
        std::uint32_t primary = Word(c[1]);
        std::uint32_t secondary = Word(c[2]);
        // Both words are input and output: they enter as the start values c[1] and c[2] and leave
        // as the results compared with c[3] and c[4].
        Corvanth::Util::HashLittle2(data.data(), data.size(), &primary, &secondary);
        EXPECT_EQ(Hex32(primary) + " " + Hex32(secondary), c[3] + " " + c[4]) << "length " << data.size();
        lengths.insert(data.size());
    }
    // lookup3 takes its input in 12-byte pieces and treats the last piece apart, so the lengths
    // sit on and beside 12 and 24, with the empty input as a case of its own.
    EXPECT_EQ(lengths, (std::set<std::size_t>{0, 1, 11, 12, 13, 24, 25}));
}

}  // namespace
