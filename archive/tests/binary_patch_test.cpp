// Binary patches against the independent archive tool (tools/dunvex_tool.py),
// which writes patch containers from its own reading of the format, and
// against Debian's bsdiff for the difference data of real binaries. Malformed
// patches are a table: each must fail without touching memory outside the
// patch, the source or the output (the asan run sees that).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <zlib.h>

#include "archive/BinaryPatch.h"
#include "archive/tests/OpenFixtures.h"
#include "core/util/MD5.h"
#include "core/util/NumberText.h"
#include "tools/testsupport/TestSupport.h"

namespace {

using namespace Corvanth::Patch;
using zn::archive_test::Bytes;
using zn::archive_test::Contains;
using zn::archive_test::PostedSince;
using zn::archive_test::TraceDepth;

// Run as a script for the bsdiff conversion; ToolPatch imports the same module by its folder
// instead, so that it can call make_patch directly.
const std::string kTool = ZN_TOOLS_DIR "/dunvex_tool.py";

const std::uint8_t* U8(const Bytes& b) {
    return reinterpret_cast<const std::uint8_t*>(b.data());
}

std::uint32_t Len(const Bytes& b) {
    return static_cast<std::uint32_t>(b.size());
}

// Copies the number in the host's own byte order, so these fixtures assume a little-endian
// machine.
Bytes Le32(std::uint32_t v) {
    Bytes b(4, '\0');
    std::memcpy(b.data(), &v, 4);
    return b;
}

// Gives the 16 raw digest bytes, as the MD5 chunk stores them, not hex text.
Bytes Md5Of(const Bytes& b) {
    const auto d = Corvanth::Util::MD5::Digest(b.data(), b.size());
    return Bytes(d.begin(), d.end());
}

std::uint32_t Crc(const Bytes& b) {
    return static_cast<std::uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(b.data()), Len(b)));
}

// The size field counts its own four bytes and the four of the tag as well as the body: the
// 32-byte body of an MD5 chunk gives 40.
Bytes Chunk(const char* tag, const Bytes& body) {
    return Bytes(tag, 4) + Le32(Len(body) + 8) + body;
}

// A chunked patch; `xfrmSize` overrides the transform chunk's size field.
Bytes Chunked(const char* type, const Bytes& base, std::uint32_t targetSize, const Bytes& payload,
              std::int64_t xfrmSize = -1) {
    // The chunk has room for two digests. The base's digest comes first, because Verify compares
    // the source with it; the second 16 bytes stay zero, and patches built this way must still
    // apply.
    const Bytes md5 = Md5Of(base) + Bytes(16, '\0');
    // Twelve bytes stand for the tag, this size field and the transform type, so an empty payload
    // gives 12. A negative `xfrmSize` asks for this true value; any other value is written as it
    // is, even when it contradicts the payload.
    const std::uint32_t size = xfrmSize < 0 ? 12 + Len(payload) : static_cast<std::uint32_t>(xfrmSize);
    return Bytes("PTCH", 4) + Le32(16) + Le32(Len(base)) + Le32(targetSize) + Chunk("MD5_", md5) + "XFRM" +
           Le32(size) + type + payload;
}

// Builds the older form: header size at byte 0, version at 2, transform code at 3, then CRC,
// source size and output size at 4, 8 and 12; bytes 16 to 23 stay zero. CRC and source size come
// from `base`, so passing a base other than the source given to Apply makes a patch for the wrong
// source.
Bytes Legacy(std::uint8_t code, const Bytes& base, std::uint32_t targetSize, const Bytes& payload,
             std::uint8_t version = 4, std::uint16_t headerSize = 24) {
    Bytes h(24, '\0');
    std::memcpy(h.data(), &headerSize, 2);
    h[2] = static_cast<char>(version);
    h[3] = static_cast<char>(code);
    const std::uint32_t crc = Crc(base);
    const std::uint32_t size = Len(base);
    std::memcpy(h.data() + 4, &crc, 4);
    std::memcpy(h.data() + 8, &size, 4);
    std::memcpy(h.data() + 12, &targetSize, 4);
    return h + payload;
}

// Sign and magnitude, not two's complement: -3 becomes 0x80000003. The negation is done in 64 bits
// before the cast, and the magnitude must stay below 2^31 to leave the sign bit free.
std::uint32_t Sm(std::int64_t v) {
    return v < 0 ? 0x80000000u | static_cast<std::uint32_t>(-v) : static_cast<std::uint32_t>(v);
}

// One control step: `a` difference bytes are added to old bytes, `c` bytes are copied from the
// extra data, then the old position moves by `s`. Signed 64-bit fields let the malformed cases
// hold negative runs until Sm encodes them.
struct Triple {
    std::int64_t a, c, s;
};

// Raw BSDIFF40; the header words are given as stored.
Bytes RawWords(std::uint32_t x, std::uint32_t y, std::uint32_t size, const Bytes& body) {
    // Each length is a 64-bit field written as a low word and a zero high word, so a sign sits in
    // bit 31 of the low word. Magic and lengths take 32 bytes. Nothing is compared with `body`,
    // which lets a case claim blocks that are not there.
    return Bytes("BSDIFF40", 8) + Le32(x) + Le32(0) + Le32(y) + Le32(0) + Le32(size) + Le32(0) + body;
}

// Derives the control and difference lengths from the blocks, 12 bytes for each triple. The extra
// block has no length field: it is whatever follows the other two.
Bytes Raw(const std::vector<Triple>& triples, const Bytes& diff, const Bytes& extra, std::uint32_t size) {
    Bytes control;
    for (const Triple& t : triples)
        control += Le32(Sm(t.a)) + Le32(Sm(t.c)) + Le32(Sm(t.s));
    return RawWords(Len(control), Len(diff), size, control + diff + extra);
}

// The output's present size is the room offered to ApplyPatch, so a test picks the room by sizing
// the buffer before the call.
bool Apply(const Bytes& patch, Bytes* output, const Bytes& source) {
    return ApplyPatch(patch.data(), Len(patch), output->data(), Len(*output), source.data(), Len(source),
                      nullptr);
}

// A patch written by the tool (make_patch) from files; `raw` names a BSDIFF40
// file to wrap instead of the tool's own difference.
Bytes ToolPatch(zn::test::TempDir& dir, const Bytes& base, const Bytes& target, const std::string& form,
                const std::string& raw = "") {
    EXPECT_TRUE(zn::test::WriteFile(dir / "base", base));
    EXPECT_TRUE(zn::test::WriteFile(dir / "target", target));
    // With "-c", sys.argv[0] is "-c" itself, so the arguments after the script start at 1: tools
    // folder, base, target, form, patch path, raw path. An empty `raw` is still passed, as
    // argument 6, and the script turns it into None.
    const std::string script =
        "import sys; sys.path.insert(0, sys.argv[1]); import dunvex_tool as t\n"
        "r = lambda p: open(p, 'rb').read()\n"
        "raw = r(sys.argv[6]) if sys.argv[6] else None\n"
        "open(sys.argv[5], 'wb').write(t.make_patch(r(sys.argv[2]), r(sys.argv[3]), sys.argv[4], raw))\n";
    std::string output;
    const auto status = zn::test::RunCommand(
        {"python3", "-c", script, ZN_TOOLS_DIR, dir / "base", dir / "target", form, dir / "patch", raw},
        false, &output);
    // The ASSERT macros need a void function, so a failed run is recorded here and the code goes
    // on to read the patch file.
    EXPECT_TRUE(status.ExitedWith(0)) << status.Describe() << "\n" << output;
    return zn::test::ReadFile(dir / "patch");
}

// Two versions of a file: changed bytes, an insertion and a cut.
Bytes Edited(const Bytes& base) {
    // With a base of 20000 bytes, 20 bytes change, 38 go in at offset 6666 and 300 come out at
    // 10019, which leaves 19738. The exclusive or with a nonzero value changes each byte it meets,
    // and the length differs from the base's, so a mix-up of source and output sizes shows.
    Bytes t = base;
    for (std::size_t i = 100; i < t.size(); i += 997)
        t[i] = static_cast<char>(t[i] ^ 0x5A);
    t.insert(t.size() / 3, "inserted bytes that the base never had");
    t.erase(t.size() / 2, 300);
    return t;
}

TEST(BinaryPatch, ToolPatchesOfEveryFormApplyToTheTarget) {
    zn::test::TempDir dir;
    const Bytes base = zn::test::RandomBytes(20000, 7);
    const Bytes target = Edited(base);
    for (const std::string form : {"bsdp", "bsd0", "legacy-bsdp", "legacy-bsd0", "legacy-copy"}) {
        SCOPED_TRACE(form);
        const Bytes patch = ToolPatch(dir, base, target, form);
        Bytes out(target.size(), '\0');
        ASSERT_TRUE(Apply(patch, &out, base));
        EXPECT_EQ(out, target);
        // A larger room: the older form's copy takes it, while difference data
        // must name the room's exact size.
        if (form.rfind("legacy", 0) == 0) {
            Bytes roomy(target.size() + 5, '\0');
            EXPECT_TRUE(Apply(patch, &roomy, base) == (form == "legacy-copy"));
        }
    }
    // The newer form's copy carries no new bytes and repeats the source, so it fits only a target
    // equal to its base. That is why it stands outside the loop over edited targets.
    const Bytes same = ToolPatch(dir, base, base, "copy");
    Bytes out(base.size(), '\0');
    ASSERT_TRUE(Apply(same, &out, base));
    EXPECT_EQ(out, base);
}

// Debian's bsdiff of two real programs, converted by the tool to the raw form
// and wrapped in each container.
TEST(BinaryPatch, ConvertedBsdiffOfRealBinariesApplies) {
    zn::test::TempDir dir;
    const Bytes base = zn::test::ReadFile("/usr/bin/bspatch");
    const Bytes target = zn::test::ReadFile("/usr/bin/bsdiff");
    // Both programs have to be installed. Two empty reads would compare equal later without
    // proving anything.
    ASSERT_FALSE(base.empty());
    ASSERT_FALSE(target.empty());
    // The arguments are old file, new file, patch, so bspatch is the source and bsdiff the target,
    // as in the calls below.
    auto status = zn::test::RunCommand({"bsdiff", "/usr/bin/bspatch", "/usr/bin/bsdiff", dir / "bz"});
    ASSERT_TRUE(status.ExitedWith(0)) << status.Describe();
    // bsdiff packs its three blocks with bzip2, while ApplyBsdiff40 reads them unpacked, so the
    // tool has to rewrite the file first.
    status = zn::test::RunCommand({"python3", kTool, "bsdiff-convert", dir / "bz", dir / "raw"});
    ASSERT_TRUE(status.ExitedWith(0)) << status.Describe();
    const Bytes raw = zn::test::ReadFile(dir / "raw");
    {
        // Applied without a container first: a failure here lies in the difference data or its
        // reader, while one that shows only in the loop below lies in a container.
        Bytes out(target.size(), '\0');
        ASSERT_TRUE(ApplyBsdiff40(U8(raw), Len(raw), reinterpret_cast<std::uint8_t*>(out.data()), Len(out),
                                  U8(base), Len(base)));
        EXPECT_EQ(out, target);
    }
    for (const std::string form : {"bsdp", "bsd0", "legacy-bsdp", "legacy-bsd0"}) {
        SCOPED_TRACE(form);
        const Bytes patch = ToolPatch(dir, base, target, form, dir / "raw");
        Bytes out(target.size(), '\0');
        ASSERT_TRUE(Apply(patch, &out, base));
        EXPECT_EQ(out, target);
    }
}

TEST(BinaryPatch, ParsedPatchesAnswerTheirFieldsAndVerifyTheirSource) {
    zn::test::TempDir dir;
    const Bytes base = zn::test::RandomBytes(3000, 3);
    const Bytes target = Edited(base);
    struct Case {
        std::string form, name;
        std::uint32_t type, payloadOffset;
    };
    // The offsets follow from the layouts. A chunked patch has 16 header bytes, 40 for the MD5
    // chunk and 12 for the transform's tag, size and type, together 68; the older header is 24
    // bytes.
    for (const Case& c :
         {Case{"bsd0", "v2patch", Tag("BSD0"), 68}, Case{"legacy-bsdp", "legacy", Tag("BSDP"), 24},
          Case{"legacy-copy", "legacy", Tag("COPY"), 24}}) {
        SCOPED_TRACE(c.form);
        const Bytes bytes = ToolPatch(dir, base, target, c.form);
        std::string error;
        // The buffer is created for Parse and never deleted here; the test frees just the patch.
        Patch* patch = Parse(new PatchBuffer(bytes.data(), Len(bytes)), &error);
        ASSERT_NE(patch, nullptr) << error;
        EXPECT_STREQ(patch->GetFormatName(), c.name.c_str());
        EXPECT_EQ(patch->GetTransformType(), c.type);
        EXPECT_EQ(patch->GetSourceSize(), base.size());
        EXPECT_EQ(patch->GetOutputSize(), target.size());
        EXPECT_EQ(patch->GetPayloadOffset(), c.payloadOffset);
        std::uint32_t length = 0;
        const std::uint8_t* payload = patch->GetPayload(&length);
        // Comparing addresses, not contents, shows that the payload points into the caller's
        // bytes. They must therefore outlive the patch.
        EXPECT_EQ(payload, U8(bytes) + c.payloadOffset);
        EXPECT_EQ(length, bytes.size() - c.payloadOffset);
        std::string message;
        EXPECT_TRUE(patch->Verify(base.data(), Len(base), &message));
        EXPECT_TRUE(message.empty());
        // The target differs from the base in both length and content, so this does not tell which
        // of the two checks refused it; the exact messages are tested separately.
        EXPECT_FALSE(patch->Verify(target.data(), Len(target), &message));
        delete patch;
    }
}

TEST(BinaryPatch, VerifyMismatchMessages) {
    const Bytes base = "the base";
    const Bytes other = "not the base";
    std::string error;
    std::string message;
    const Bytes v2 = Chunked("COPY", base, Len(base), "");
    Patch* patch = Parse(new PatchBuffer(v2.data(), Len(v2)), &error);
    ASSERT_NE(patch, nullptr) << error;
    EXPECT_FALSE(patch->Verify(other.data(), Len(other), &message));
    // 32 hex digits and the terminating zero.
    char expected[33];
    char actual[33];
    // The temporary digest lives until the end of the full expression, so the pointer from U8
    // stays valid for the call but could not be kept in a variable.
    Corvanth::Util::DigestToHex(U8(Md5Of(base)), expected, sizeof expected);
    Corvanth::Util::DigestToHex(U8(Md5Of(other)), actual, sizeof actual);
    EXPECT_EQ(message, std::string("(MD5 mismatch: expected 0x") + expected + ", actual 0x" + actual + ".)");
    // The expected text comes from the same DigestToHex, so equality alone would not notice a
    // change of letter case. This pins the digits to upper case.
    EXPECT_NE(message.find_first_of("ABCDEF"), std::string::npos);
    delete patch;

    const Bytes old = Legacy(1, base, 3, "new");
    patch = Parse(new PatchBuffer(old.data(), Len(old)), &error);
    ASSERT_NE(patch, nullptr) << error;
    EXPECT_FALSE(patch->Verify(other.data(), Len(other), &message));
    char text[64];
    // The CRC is printed in lower case and padded to eight digits, unlike the upper-case MD5 text.
    std::snprintf(text, sizeof text, "(CRC mismatch: expected 0x%08x, actual 0x%08x.)", Crc(base),
                  Crc(other));
    EXPECT_EQ(message, text);
    delete patch;
}

TEST(BinaryPatch, PatchBufferFromAStreamLoadsOnDemand) {
    const Bytes bytes = Legacy(1, "src", 5, "hello");
    MemoryStream stream(bytes.data(), Len(bytes));
    std::string error;
    Patch* patch = Parse(new PatchBuffer(&stream), &error);
    ASSERT_NE(patch, nullptr) << error;
    Bytes out(5, '\0');
    EXPECT_TRUE(patch->Apply("src", 3, out.data(), 5));
    EXPECT_EQ(out, "hello");
    delete patch;

    // A second buffer over the same stream, after the first patch and its buffer are gone:
    // deleting a patch must leave the caller's stream usable.
    PatchBuffer buffer(&stream);
    EXPECT_EQ(buffer.GetTotalLength(), bytes.size());
    // The patch is 24 + 5 = 29 bytes. Two bytes from offset 28 would end at 30, so the answer is
    // null and not a shortened range.
    EXPECT_EQ(buffer.Ensure(Len(bytes) - 1, 2), nullptr);
    char tail[5];
    // Ends exactly at byte 29 and must succeed; the same length one byte further on must fail.
    EXPECT_TRUE(buffer.Copy(24, 5, tail));
    EXPECT_EQ(Bytes(tail, 5), "hello");
    EXPECT_FALSE(buffer.Copy(25, 5, tail));
    Bytes word(4, '\0');
    // The stream has the same rule: four bytes from offset 26 would end at 30, and a partial read
    // counts as failure.
    EXPECT_FALSE(stream.Read(Len(bytes) - 3, word.data(), 4));
}

TEST(BinaryPatch, PlainCopiesAndTheOldByteWindow) {
    const Bytes src = "0123456789";
    Bytes out(10, '\0');
    EXPECT_TRUE(Apply(Chunked("COPY", src, 10, ""), &out, src));
    EXPECT_EQ(out, src);
    // The older form's copy types take the payload, whatever the source.
    for (std::uint8_t code : {1, 16}) {
        Bytes got(6, '\0');
        EXPECT_TRUE(Apply(Legacy(code, src, 4, "abcd"), &got, src));
        EXPECT_EQ(got.substr(0, 4), "abcd");
    }
    // Old bytes are added only where the old position falls inside the old
    // data: a seek before the start and a run past its end both add nothing.
    const Bytes old = "\x01\x02\x03";
    const Bytes diff("\x10\x10\x10\x10\x10\x10", 6);
    // The seek counts from the position after the add run: two bytes added leave the old position
    // at 2, and 2 - 3 = -1. The second run of four then starts one byte before the old data.
    const Bytes raw = Raw({{2, 0, -3}, {4, 0, 0}}, diff, "", 6);
    Bytes got(6, '\0');
    ASSERT_TRUE(ApplyBsdiff40(U8(raw), Len(raw), reinterpret_cast<std::uint8_t*>(got.data()), 6, U8(old), 3));
    // Old positions: 0, 1, then -1 .. 2 after the seek of -3.
    EXPECT_EQ(got, Bytes("\x11\x12\x10\x11\x12\x13", 6));
    // A zero control word with its sign bit set reads as 0.
    const Bytes empty = RawWords(0x80000000u, 0x80000000u, 0x80000000u, "");
    EXPECT_TRUE(
        ApplyBsdiff40(U8(empty), Len(empty), reinterpret_cast<std::uint8_t*>(got.data()), 0, U8(old), 3));
}

TEST(BinaryPatch, RunLengthUnpacking) {
    struct Case {
        const char* name;
        Bytes payload;
        std::uint32_t bias;
        bool ok;
        Bytes unpacked;
    };
    // The payload starts with a 32-bit word that is the unpacked length plus the bias. A byte
    // below 0x80 then stands for that many zeros plus one, and a byte from 0x80 for a literal of
    // its low seven bits plus one: 0x01 gives two zeros and 0x82 three literal bytes. Room that
    // the runs do not reach stays zero, hence the last zero of the first case.
    const Case cases[] = {
        {"zeros and literals", Le32(6) + "\x01\x82xyz", 0, true, Bytes("\0\0xyz\0", 6)},
        {"bias of the older form", Le32(27) + "\x82xyz", 24, true, "xyz"},
        // Cut at the end: the cut literal takes one byte; "y" is then a zero
        // run of 122 and "z" a zero run cut to nothing.
        {"cut literal", Le32(1) + "\x82xyz", 0, true, "x"},
        {"word only", Le32(3), 0, true, Bytes(3, '\0')},
        {"shorter than the word", "\x01\x00\x00", 0, false, ""},
        {"word below the bias", Le32(23), 24, false, ""},
        {"literal past the end", Le32(8) + "\x85xy", 0, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint32_t length = 0;
        std::uint8_t* out = UnpackRuns(U8(c.payload), Len(c.payload), c.bias, &length);
        ASSERT_EQ(out != nullptr, c.ok);
        if (out != nullptr) {
            EXPECT_EQ(Bytes(reinterpret_cast<char*>(out), length), c.unpacked);
        }
        // Reached for the refused cases too, with null, so FreeUnpacked has to accept it.
        FreeUnpacked(out);
    }
}

TEST(BinaryPatch, MalformedPatchesFailCleanly) {
    const Bytes src = "0123456789";
    // A valid difference that adds ten zero bytes to the source and so reproduces it. The rows
    // built on it break something around it, which keeps the cause of each failure apart.
    const Bytes good = Raw({{10, 0, 0}}, Bytes(10, '\0'), "", 10);
    const Bytes ptchMd5 = Bytes("PTCH", 4) + Le32(16) + Le32(10) + Le32(10) + Chunk("MD5_", Bytes(32, '\0'));
    struct Case {
        const char* name;
        Bytes patch;
        std::uint32_t room;
        const char* parseError;  // null: parses, then fails to apply
        // The numbers after the text are the transform tag read as a little-endian integer, the
        // payload length, the output length and the source length: "COPY" is 0x59504F43, or
        // 1498435395, followed by 0 11 10.
        const char* posted;      // a message that apply posts, or null
    };
    // Many rows miss a limit by one. Transform size 11 is below the 12 bytes that the chunk's own
    // fields take, and the next row claims one byte more than the patch holds. "blocks past the
    // patch" claims 12 + 11 bytes but supplies 13, and the BSD0 literal 0x90 asks for 17 bytes
    // where 8 follow.
    const Case cases[] = {
        {"legacy version 3", Legacy(2, src, 10, good, 3), 10, "Old style patch - version mismatch", nullptr},
        {"legacy code 8", Legacy(8, src, 10, good), 10, "Old style patch - Invalid flag for transform type",
         nullptr},
        {"legacy header size", Legacy(2, src, 10, good, 4, 25), 10, "Old style patch - header size mismatch",
         nullptr},
        {"too short", Bytes(23, '\x18'), 10, "Failed to read old-style header - too short?", nullptr},
        {"no MD5 chunk", Bytes("PTCH", 4) + Le32(16) + Le32(10) + Le32(10) + "XFRM" + Le32(12) + "COPY", 10,
         "New style patch - couldn't find MD5 chunk", nullptr},
        {"MD5 chunk cut short", Bytes("PTCH", 4) + Le32(16) + Le32(10) + Le32(10) + "MD5_" + Le32(40), 10,
         "New style patch - couldn't find MD5 chunk", nullptr},
        {"no transform chunk", ptchMd5, 10, "New style patch - couldn't find transform chunk", nullptr},
        {"transform size 11", Chunked("BSDP", src, 10, good, 11), 10,
         "New style patch - couldn't find transform chunk", nullptr},
        {"transform past the end", Chunked("BSDP", src, 10, good, 12 + good.size() + 1), 10,
         "New style patch - couldn't find transform chunk", nullptr},
        // 16 + 0xFFFFFFF8 wraps to 8 in 32 bits.
        {"wrapping chunk size",
         Bytes("PTCH", 4) + Le32(16) + Le32(10) + Le32(10) + "JUNK" + Le32(0xFFFFFFF8u) +
             Chunk("MD5_", Bytes(32, '\0')),
         10, "New style patch - couldn't find MD5 chunk", nullptr},
        {"blocks past the patch",
         Chunked("BSDP", src, 10, RawWords(12, 11, 10, Le32(10) + Le32(0) + Le32(0) + "x")), 10, nullptr,
         nullptr},
        {"negative control length", Chunked("BSDP", src, 10, RawWords(0x8000000Cu, 0, 10, "")), 10, nullptr,
         nullptr},
        {"negative difference length", Chunked("BSDP", src, 10, RawWords(0, 0x80000001u, 10, "")), 10,
         nullptr, nullptr},
        {"negative add run", Chunked("BSDP", src, 10, Raw({{-1, 10, 0}}, "", Bytes(10, 'e'), 10)), 10,
         nullptr, nullptr},
        {"negative copy run", Chunked("BSDP", src, 10, Raw({{10, -1, 0}}, Bytes(10, '\0'), "", 10)), 10,
         nullptr, nullptr},
        {"output size differs", Chunked("BSDP", src, 10, Raw({{10, 0, 0}}, Bytes(10, '\0'), "", 9)), 10,
         nullptr, nullptr},
        {"control ends early", Chunked("BSDP", src, 10, Raw({{5, 0, 0}}, Bytes(10, '\0'), "", 10)), 10,
         nullptr, nullptr},
        {"extra bytes left over", Chunked("BSDP", src, 10, Raw({{10, 0, 0}}, Bytes(10, '\0'), "left", 10)),
         10, nullptr, nullptr},
        {"difference left over", Chunked("BSDP", src, 10, Raw({{10, 0, 0}}, Bytes(11, '\0'), "", 10)), 10,
         nullptr, nullptr},
        {"add run past the output", Chunked("BSDP", src, 10, Raw({{11, 0, 0}}, Bytes(11, '\0'), "", 10)), 10,
         nullptr, nullptr},
        {"bad magic", Chunked("BSDP", src, 10, "BSDIFF41" + good.substr(8)), 10, nullptr, nullptr},
        {"BSD0 shorter than its word", Chunked("BSD0", src, 10, "\x2a\x00"), 10, nullptr, nullptr},
        {"BSD0 literal past the end", Chunked("BSD0", src, 10, Le32(42) + "\x90" + "BSDIFF40"), 10, nullptr,
         nullptr},
        {"legacy BSD0 word below the bias", Legacy(4, src, 10, Le32(20) + Bytes(8, '\0')), 10, nullptr,
         nullptr},
        {"legacy COPY longer than the output", Legacy(1, src, 4, "longer than the room"), 4, nullptr,
         nullptr},
        {"legacy CPOG longer than the output", Legacy(16, src, 4, "longer than the room"), 4, nullptr,
         nullptr},
        {"legacy room below the output size", Legacy(2, src, 10, good), 9, nullptr, nullptr},
        {"legacy source CRC", Legacy(2, "9123456789", 10, good), 10, nullptr, nullptr},
        {"legacy source size", Legacy(2, "012345678", 10, good), 10, nullptr, nullptr},
        {"legacy COUP", Legacy(32, src, 10, good), 10, nullptr, nullptr},
        {"chunked COUP", Chunked("COUP", src, 10, ""), 10, nullptr, nullptr},
        {"chunked COPY unequal", Chunked("COPY", src, 11, ""), 11, nullptr,
         "1006 ApplyTransform - apply patch error 1498435395 0 11 10"},
        {"chunked CPOG", Chunked("CPOG", src, 10, "abc"), 10, nullptr,
         "1006 ApplyTransform - apply patch error 1196380227 3 10 10"},
        {"unknown transform", Chunked("ABCD", src, 10, ""), 10, nullptr,
         "1006 ApplyTransform - apply patch error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        Patch* patch = Parse(new PatchBuffer(c.patch.data(), Len(c.patch)), &error);
        if (c.parseError != nullptr) {
            EXPECT_EQ(patch, nullptr);
            EXPECT_EQ(error, c.parseError);
        } else {
            EXPECT_NE(patch, nullptr) << error;
        }
        // Null for the rows that failed to parse; deleting null does nothing.
        delete patch;
        // Exactly sized heap buffers, so a write past the room is seen.
        Bytes out(c.room, '\0');
        // Taken before the call, so that PostedSince returns just the messages of this row and not
        // those of earlier ones.
        const std::int32_t depth = TraceDepth();
        // ApplyPatch gets the raw bytes and not the parsed patch, so rows that do not parse must
        // fail here as well. Their error text belongs to Parse: apply is expected to post nothing
        // for them.
        EXPECT_FALSE(Apply(c.patch, &out, src));
        const std::vector<std::string> posted = PostedSince(depth);
        if (c.posted != nullptr) {
            // A failure here can come with no messages at all, so front() needs the guard. In the
            // other branch a failure means that the list is not empty.
            EXPECT_TRUE(Contains(posted, c.posted)) << (posted.empty() ? "" : posted.front());
        } else {
            EXPECT_TRUE(posted.empty()) << posted.front();
        }
    }
}

}  // namespace
