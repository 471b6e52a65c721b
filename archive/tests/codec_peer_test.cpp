// Blocks cross the language boundary both ways: Python's zlib, bz2 and lzma
// (and a sparse coder written again in Python) decode what the library writes,
// and the library decodes what Python writes. The name hash and the cipher
// are computed again in Python from the constants file.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iomanip>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "archive/Compression.h"
#include "archive/NameHash.h"
#include "archive/tests/CodecCorpus.h"
#include "tools/testsupport/TestSupport.h"

namespace System_SComp {
namespace {

using test::Bytes;

const std::string kSourceDir = ZN_ARCHIVE_SOURCE_DIR;

std::string AsString(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

Bytes AsBytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// The peer's answers are compared as text, so letter case and padding must match its own. The
// width applies to one output only and has to be set again for each byte; the cast makes the
// stream print a number instead of a character.
std::string Hex(const Bytes& b) {
    std::ostringstream out;
    for (std::uint8_t c : b)
        out << std::hex << std::uppercase << std::setw(2) << std::setfill('0') << int{c};
    return out.str();
}

std::string Hex32(std::uint32_t v) {
    std::ostringstream out;
    out << std::hex << std::uppercase << std::setw(8) << std::setfill('0') << v;
    return out.str();
}

// The room is exactly the source's size, so a block that would not be shorter comes back as the
// source itself. Equal sizes therefore mean "stored", and an empty result means that Compress
// refused the call.
std::optional<Bytes> CompressWith(const Bytes& data, const std::vector<std::uint16_t>& list) {
    Bytes out(data.size());
    std::uint32_t length = static_cast<std::uint32_t>(out.size());
    bool noCheck = false;
    if (!Compress(out.data(), &length, &noCheck, data.data(), static_cast<std::uint32_t>(data.size()),
                  static_cast<std::uint32_t>(list.size()), list.data()))
        return std::nullopt;
    out.resize(length);
    return out;
}

// The temporary folder is the whole interface to the peer: a test writes its inputs there, calls
// RunPeer, then reads the answer files. The inputs must be closed before the call, or the peer may
// see unflushed text.
class CodecPeer : public ::testing::Test {
  protected:
    // Runs the peer over the library's blocks and the hash cases in the folder.
    std::string RunPeer() {
        std::string output;
        const zn::test::ChildStatus status =
            zn::test::RunCommand({"python3", kSourceDir + "/tests/codec_peer.py",
                                  kSourceDir + "/format_constants.json", dir_.path()},
                                 false, &output);
        EXPECT_TRUE(status.ExitedWith(0)) << status.Describe() << "\n" << output;
        return output;
    }

    zn::test::TempDir dir_;
};

TEST_F(CodecPeer, LibraryBlocksDecodeInPythonAndPythonBlocksDecodeInTheLibrary) {
    // The first part becomes the start of the block's file name, so it must be unique here or one
    // block would overwrite another.
    const std::pair<const char*, std::vector<std::uint16_t>> lists[] = {
        {"zlib", {kTypeZlib}},
        {"zlib-best", {ListEntry(kTypeZlib, kZlibLevelBest)}},
        {"zlib-fast", {ListEntry(kTypeZlib, kZlibLevelFast)}},
        {"bzip2", {kTypeBzip2}},
        {"lzma", {kTypeLzma}},
        {"sparse", {kTypeSparse}},
        {"sparse-zlib", {kTypeSparseZlib}},
        {"sparse-bzip2", {kTypeSparseBzip2}},
        {"all", {kTypeZlib, kTypeBzip2, kTypeLzma, kTypeSparse}},
    };
    // The list of blocks for the peer: one line for each, with the name and the length it must
    // expand to.
    std::ofstream ours(dir_ / "ours.txt");
    int written = 0;
    for (const auto& [listName, list] : lists) {
        for (const test::Sample& sample : test::Corpus()) {
            const auto block = CompressWith(sample.data, list);
            ASSERT_TRUE(block.has_value());
            if (block->size() == sample.data.size())
                continue;  // stored as is: nothing to decode
            const std::string name = std::string(listName) + "-" + sample.name;
            ASSERT_TRUE(zn::test::WriteFile(dir_ / (name + ".src"), AsString(sample.data)));
            ASSERT_TRUE(zn::test::WriteFile(dir_ / (name + ".blk"), AsString(*block)));
            ours << name << " " << sample.data.size() << "\n";
            ++written;
        }
    }
    ours.close();
    // Stored blocks are skipped above, so a compressor that stored everything would leave nothing
    // to check. This floor keeps the test from passing that way.
    ASSERT_GT(written, 40);

    const std::string output = RunPeer();
    // The count in the peer's report must match, so a block that it left out is a failure even
    // when its exit status is zero.
    EXPECT_NE(output.find("decoded " + std::to_string(written) + " library blocks"), std::string::npos)
        << output;

    // The answer list has the layout of ours.txt: a name and the expanded length.
    std::ifstream peer(dir_ / "peer.txt");
    ASSERT_TRUE(peer.good()) << "the peer wrote no blocks";
    std::string name;
    std::uint32_t expanded = 0;
    std::set<std::string> kinds;
    while (peer >> name >> expanded) {
        SCOPED_TRACE(name);
        const Bytes source = AsBytes(zn::test::ReadFile(dir_ / (name + ".src")));
        const Bytes block = AsBytes(zn::test::ReadFile(dir_ / (name + ".blk")));
        ASSERT_EQ(source.size(), expanded);
        Bytes out(expanded);
        std::uint32_t length = expanded;
        ASSERT_TRUE(Decompress(out.data(), &length, block.data(), static_cast<std::uint32_t>(block.size())));
        EXPECT_EQ(length, expanded);
        EXPECT_EQ(out, source);
        // The sparse coding is ours on both sides: the two encoders must agree byte for byte.
        if (name.starts_with("peer-sparse-") && !name.starts_with("peer-sparse-zlib") &&
            !name.starts_with("peer-sparse-bz2")) {
            // Both sides go through Hex so that a mismatch prints as readable bytes.
            const auto mine = CompressWith(source, {kTypeSparse});
            ASSERT_TRUE(mine.has_value());
            EXPECT_EQ(Hex(*mine), Hex(block));
        }
        // Drops the last two parts of the name: the inner search finds the last dash, and the
        // outer one starts just before it. "peer-sparse-zlib-x-y" gives "peer-sparse-zlib", so the
        // sample's part of the name must hold exactly one dash.
        kinds.insert(name.substr(0, name.rfind('-', name.rfind('-') - 1)));
    }
    // A coder that the peer skipped would otherwise go unnoticed, since the loop checks just the
    // blocks it finds.
    EXPECT_EQ(kinds, (std::set<std::string>{"peer-bz2", "peer-lzma", "peer-sparse", "peer-sparse-bz2",
                                            "peer-sparse-zlib", "peer-zlib"}));
}

TEST_F(CodecPeer, NameHashAndCipherAgreeWithAnIndependentImplementation) {
    // Pairs that differ in case and slash direction, bytes above 0x7F, and the neighbours of the
    // letters in ASCII: @ and [ around A to Z, ` and { around a to z. A case fold that is off by
    // one changes those.
    const std::vector<std::string> names = {
        "",         "a",           "A",        "data\\art\\sprite.png", "DATA/ART/SPRITE.PNG", "(attributes)",
        "\x80\xFF", "caf\xC3\xA9", "[x]{y}@`", "name with blanks ",     std::string(300, 'z')};
    std::vector<Bytes> buffers;
    // The empty buffer, and lengths both on and off a multiple of four, so that leftover bytes at
    // the end are compared too.
    for (std::size_t n : {0, 3, 4, 5, 16, 18, 40, 257})
        buffers.push_back(test::Random(n, static_cast<std::uint32_t>(n + 7)));
    const std::uint32_t keys[] = {0, Corvanth::Dunvex::kHashTableKey, Corvanth::Dunvex::kBlockTableKey,
                                  0xFFFFFFFF};

    std::ofstream in(dir_ / "hash-in.txt");
    // One answer line for each request, in the order written. The two are matched by position
    // alone, so a request must not be added without its expected line.
    std::vector<std::string> expected;
    using Corvanth::Dunvex::HashType;
    for (const std::string& n : names) {
        in << "hash " << Hex(AsBytes(n)) << "\n";
        std::string line;
        for (HashType t : {HashType::kTableIndex, HashType::kNameA, HashType::kNameB, HashType::kFileKey})
            line += (line.empty() ? "" : " ") + Hex32(Corvanth::Dunvex::HashString(n.c_str(), t));
        expected.push_back(line);
    }
    for (std::uint32_t key : keys) {
        for (const Bytes& b : buffers) {
            in << "cipher " << Hex32(key) << " " << Hex(b) << "\n";
            // The cipher works in place, and the buffer is needed again for the next key, so a
            // copy is enciphered.
            Bytes enciphered = b;
            Corvanth::Dunvex::EncryptBlock(enciphered.data(), static_cast<std::uint32_t>(enciphered.size()),
                                           key);
            expected.push_back(Hex(enciphered));
        }
    }
    in.close();
    // Creates an empty block list, since this test hands over no blocks and the peer reads its
    // inputs from the same folder.
    std::ofstream(dir_ / "ours.txt").close();

    RunPeer();

    std::ifstream out(dir_ / "hash-out.txt");
    std::string line;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Stops at the first missing line, because later comparisons could say nothing more.
        ASSERT_TRUE(std::getline(out, line))
            << "the peer answered " << i << " of " << expected.size() << " cases";
        EXPECT_EQ(line, expected[i]) << "case " << i;
    }
}

}  // namespace
}  // namespace System_SComp
