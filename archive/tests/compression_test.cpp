/*
 * Drives the block compressor and decompressor through small wrappers that own the buffers, then
 * checks their rules one at a time. Corpus samples go through CompressInto and CompressInPlace,
 * and the blocks come back through Expand and ExpandInPlace, so the two ways of calling must
 * agree. A compressed block starts with its type byte, while a block as long as its source is the
 * source itself; many expectations rest on that rule. Tests of posted errors hold an
 * ErrorTraceScope, which empties the trace before the call. The sparse coder is also called
 * directly, because its payload can be longer than its source and no block would then carry it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "archive/Compression.h"
#include "archive/internal/Codecs.h"
#include "archive/tests/CodecCorpus.h"
#include "core/debug/ThreadErrorState.h"

namespace System_SComp {
namespace {

using test::Bytes;
using List = std::vector<std::uint16_t>;

// An overrun has to fall within these bytes for the wrappers to see it.
constexpr std::size_t kCanary = 32;
constexpr std::uint8_t kCanaryByte = 0xA5;

// What Compress returned: the bytes cut to the reported length, and the flag it set beside them.
struct Block {
    Bytes bytes;
    bool noCheck = false;
};

// Offers exactly the source's size as room, the smallest that Compress accepts. An empty optional
// means that the call failed, not that the data would not shrink: that case returns the source.
std::optional<Block> CompressInto(const Bytes& source, const List& list) {
    // At least one byte, so that an empty source still has a real buffer behind data(); the length
    // passed stays 0.
    Bytes out(std::max<std::size_t>(source.size(), 1));
    std::uint32_t length = static_cast<std::uint32_t>(source.size());
    Block block;
    if (!Compress(out.data(), &length, &block.noCheck, source.data(),
                  static_cast<std::uint32_t>(source.size()), static_cast<std::uint32_t>(list.size()),
                  list.data()))
        return std::nullopt;
    out.resize(length);
    block.bytes = out;
    return block;
}

// The same call with source and destination at one address. The result must equal CompressInto's,
// so the compressor may not read source bytes that it has already overwritten.
std::optional<Block> CompressInPlace(const Bytes& source, const List& list) {
    Bytes buffer = source;
    buffer.resize(std::max<std::size_t>(source.size(), 1));
    std::uint32_t length = static_cast<std::uint32_t>(source.size());
    Block block;
    if (!Compress(buffer.data(), &length, &block.noCheck, buffer.data(),
                  static_cast<std::uint32_t>(source.size()), static_cast<std::uint32_t>(list.size()),
                  list.data()))
        return std::nullopt;
    buffer.resize(length);
    block.bytes = buffer;
    return block;
}

// Decodes into a destination of e bytes followed by a canary that must survive.
std::optional<Bytes> Expand(const Bytes& block, std::uint32_t expanded) {
    // The whole buffer gets the canary value, not just the tail.
    Bytes out(expanded + kCanary, kCanaryByte);
    std::uint32_t length = expanded;
    const bool ok = Decompress(out.data(), &length, block.data(), static_cast<std::uint32_t>(block.size()));
    // Checked before the result is looked at, so a decode that fails is held to the same limit as
    // one that succeeds.
    EXPECT_TRUE(std::all_of(out.begin() + expanded, out.end(), [](std::uint8_t b) {
        return b == kCanaryByte;
    })) << "a byte past the destination's room was written";
    if (!ok)
        return std::nullopt;
    out.resize(length);
    return out;
}

std::optional<Bytes> ExpandInPlace(const Bytes& block, std::uint32_t expanded) {
    Bytes buffer = block;
    // Big enough for whichever is longer, the block or its expansion, since both start at the same
    // address.
    buffer.resize(std::max<std::size_t>(expanded, block.size()));
    std::uint32_t length = expanded;
    if (!Decompress(buffer.data(), &length, buffer.data(), static_cast<std::uint32_t>(block.size())))
        return std::nullopt;
    buffer.resize(length);
    return buffer;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes Str(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// The low byte of an entry is the type; the level lies above it. An empty list would also answer
// true, which is why Expected deals with it first.
bool SparseOnly(const List& list) {
    return std::all_of(list.begin(), list.end(), [](std::uint16_t e) {
        const int t = e & 0xFF;
        return t == kTypeSparse || t == kTypeSparseZlib || t == kTypeSparseBzip2;
    });
}

// The flag belongs to the type that won, not to the list. Stored blocks set it too, but they carry
// no type byte and are checked apart.
bool NoCheckFor(int type) {
    return type == kTypeImplode || type == kTypeSparse || type == kTypeSparseZlib || type == kTypeSparseBzip2;
}

// Starts and ends with an empty trace, so that the newest entry can only come from the calls made
// in between. Tracing stays switched on afterwards.
class ErrorTraceScope {
  public:
    ErrorTraceScope() {
        Corvanth::Debug::SetErrorTracing(true);
        Corvanth::Debug::SwapErrorTrace(nullptr);
    }
    ~ErrorTraceScope() { Corvanth::Debug::SwapErrorTrace(nullptr); }
    // The head of a list that runs through `next` to older entries; null when nothing was posted.
    const Corvanth::Debug::ErrorTraceEntry* Newest() const { return Corvanth::Debug::GetErrorTrace(); }
};

// kEither is for results that depend on the coder's own overhead: the block may be stored or
// compressed, but it must still decode.
enum class Expect { kStored, kCompressed, kEither };

// Predicts the outcome from the sample and the list alone. The order matters: data that cannot
// shrink is stored whatever the list, so it is settled before the sparse rules.
Expect Expected(const test::Sample& sample, const List& list) {
    if (list.empty() || sample.incompressible)
        return Expect::kStored;
    if (SparseOnly(list) && sample.name.starts_with("text"))
        return Expect::kStored;  // no zero runs: the sparse step cannot gain
    // The sparse bytes of a short sparse source are too few for bzip2 to shrink.
    if (list.size() == 1 && list[0] == kTypeSparseBzip2 && sample.data.size() < 8192)
        return Expect::kEither;
    return Expect::kCompressed;
}

const std::vector<std::pair<std::string, List>> kLists = {
    {"{}", {}},
    {"{2}", {kTypeZlib}},
    {"{2 best}", {ListEntry(kTypeZlib, kZlibLevelBest)}},
    {"{2 fast}", {ListEntry(kTypeZlib, kZlibLevelFast)}},
    {"{16}", {kTypeBzip2}},
    {"{18}", {kTypeLzma}},
    {"{32}", {kTypeSparse}},
    {"{34}", {kTypeSparseZlib}},
    {"{48}", {kTypeSparseBzip2}},
    {"{2,16,18,32}", {kTypeZlib, kTypeBzip2, kTypeLzma, kTypeSparse}},
};

TEST(CompressionRoundTrip, EveryListOverTheCorpusDecodesAndKeepsItsPromises) {
    for (const auto& [listName, list] : kLists) {
        for (const test::Sample& sample : test::Corpus()) {
            SCOPED_TRACE(listName + " over " + sample.name);
            const std::uint32_t n = static_cast<std::uint32_t>(sample.data.size());
            const auto block = CompressInto(sample.data, list);
            ASSERT_TRUE(block.has_value());
            // A block is never longer than its source; one that is equally long is the source
            // itself.
            ASSERT_LE(block->bytes.size(), n);

            const Expect expect = Expected(sample, list);
            if (expect == Expect::kStored) {
                EXPECT_EQ(block->bytes, sample.data) << "expected the source stored as is";
                EXPECT_TRUE(block->noCheck);
            } else if (expect == Expect::kCompressed || block->bytes.size() < n) {
                ASSERT_LT(block->bytes.size(), n) << "expected a compressed block";
                const int type = block->bytes[0];
                EXPECT_TRUE(std::any_of(list.begin(), list.end(),
                                        [&](std::uint16_t e) { return (e & 0xFF) == type; }))
                    << "type " << type << " is not in the list";
                // The flag must follow the type in the block's first byte, which for a list of
                // several types is known only after compression.
                EXPECT_EQ(block->noCheck, NoCheckFor(type)) << "type " << type;
            }

            const auto inPlace = CompressInPlace(sample.data, list);
            ASSERT_TRUE(inPlace.has_value());
            EXPECT_EQ(inPlace->bytes, block->bytes) << "in-place compression differs";
            EXPECT_EQ(inPlace->noCheck, block->noCheck);

            if (n == 0)
                continue;  // a block of an empty file is never decoded: no stored length fits
            // The decoder receives the true length and compares it with the block's own, so this
            // line covers both paths: equal lengths are copied, shorter blocks are decoded.
            const auto decoded = Expand(block->bytes, n);
            ASSERT_TRUE(decoded.has_value());
            EXPECT_EQ(*decoded, sample.data);
            const auto decodedInPlace = ExpandInPlace(block->bytes, n);
            ASSERT_TRUE(decodedInPlace.has_value());
            EXPECT_EQ(*decodedInPlace, sample.data) << "in-place decompression differs";
        }
    }
}

TEST(CompressionRoundTrip, ListKeepsTheShortestAndALaterEqualOneWins) {
    const List types = {kTypeZlib, kTypeBzip2, kTypeLzma, kTypeSparse};
    for (const test::Sample& sample : test::Corpus()) {
        if (sample.incompressible)
            continue;
        SCOPED_TRACE(sample.name);
        std::optional<Block> expected;
        for (std::uint16_t t : types) {
            const auto single = CompressInto(sample.data, {t});
            ASSERT_TRUE(single.has_value());
            // A result as long as the source was stored and is no candidate. The comparison is
            // "less or equal", so a later type that ties replaces the earlier one, as Compress
            // must do.
            if (single->bytes.size() < sample.data.size() &&
                (!expected || single->bytes.size() <= expected->bytes.size()))
                expected = single;
        }
        ASSERT_TRUE(expected.has_value());
        const auto combined = CompressInto(sample.data, types);
        ASSERT_TRUE(combined.has_value());
        EXPECT_EQ(combined->bytes, expected->bytes);
        // On a tie between two types the flags may differ, so this too depends on which of them
        // won.
        EXPECT_EQ(combined->noCheck, expected->noCheck);
    }

    // (2, 2): the second attempt is as long as the first and replaces it.
    const Bytes text = test::Text(4096);
    const auto once = CompressInto(text, {kTypeZlib});
    const auto twice = CompressInto(text, {kTypeZlib, kTypeZlib});
    ASSERT_TRUE(once && twice);
    EXPECT_EQ(twice->bytes, once->bytes);
}

// The type is recognized, so the call succeeds and falls back to storing. An unknown type instead
// fails the whole call.
TEST(CompressionRoundTrip, ImplodeIsNeverProducedSoTheDataIsStored) {
    const Bytes text = test::Text(4096);
    const auto block = CompressInto(text, {kTypeImplode});
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(block->bytes, text);
    EXPECT_TRUE(block->noCheck);
}

TEST(CompressionRoundTrip, SourceOverlappingTheDestinationGivesTheSameBlock) {
    const Bytes text = test::Islands(6000);
    const List list = {kTypeZlib, kTypeSparse, kTypeSparseBzip2};
    const auto expected = CompressInto(text, list);
    ASSERT_TRUE(expected.has_value());
    // The source starts this many bytes after the destination. Shifts of 1 and 7 overlap almost
    // wholly, and 3000 overlaps by half of the 6000 bytes.
    for (std::size_t shift : {1u, 7u, 3000u}) {
        SCOPED_TRACE(shift);
        Bytes buffer(text.size() + shift);
        std::copy(text.begin(), text.end(), buffer.begin() + shift);
        std::uint32_t length = static_cast<std::uint32_t>(text.size());
        bool noCheck = false;
        // `length` is passed twice: by address as the room, which the call overwrites, and by
        // value as the source size, which is read before the call begins.
        ASSERT_TRUE(Compress(buffer.data(), &length, &noCheck, buffer.data() + shift, length,
                             static_cast<std::uint32_t>(list.size()), list.data()));
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + length), expected->bytes);

        // And back: the block at the buffer's end, expanded to its start.
        Bytes back(text.size() + shift);
        std::copy(expected->bytes.begin(), expected->bytes.end(), back.end() - expected->bytes.size());
        std::uint32_t expanded = static_cast<std::uint32_t>(text.size());
        // When the block is longer than the shift, the output's last bytes land on it, so the
        // decoder must not lose input that it has yet to read.
        ASSERT_TRUE(Decompress(back.data(), &expanded, &*(back.end() - expected->bytes.size()),
                               static_cast<std::uint32_t>(expected->bytes.size())));
        EXPECT_EQ(Bytes(back.begin(), back.begin() + expanded), text);
    }
}

TEST(CompressionRules, UnknownListTypeIsPostedAndFailsAtOnce) {
    ErrorTraceScope trace;
    const Bytes text = test::Text(4096);
    Bytes out(text.size());
    std::uint32_t length = 1234;
    bool noCheck = true;
    // The first type would succeed on this text, so a good earlier attempt does not rescue a list
    // with an unknown entry.
    const List list = {kTypeZlib, 0x77, kTypeBzip2};
    out.resize(5000);
    // Differs from the source's 4096 bytes, so a length that was changed to the source's size
    // would show.
    length = 5000;
    EXPECT_FALSE(Compress(out.data(), &length, &noCheck, text.data(), static_cast<std::uint32_t>(text.size()),
                          static_cast<std::uint32_t>(list.size()), list.data()));
    EXPECT_EQ(length, 5000u) << "the length must stay as it was";
    // Went in as true, so the call clears the flag even when it fails.
    EXPECT_FALSE(noCheck);
    ASSERT_NE(trace.Newest(), nullptr);
    EXPECT_EQ(trace.Newest()->code, 0x77);
    EXPECT_EQ(trace.Newest()->severity, 4);
    EXPECT_STREQ(trace.Newest()->message, "System_SComp::Compress - Unrecognized Compression Type");
}

TEST(CompressionRules, DestinationSmallerThanTheSourceIsRefused) {
    // A hundred zeros would pack into far fewer than 99 bytes. The refusal therefore comes from
    // comparing the room with the source, before any result is known.
    const Bytes zeros(100, 0);
    Bytes out(99);
    std::uint32_t length = 99;
    bool noCheck = false;
    const List list = {kTypeZlib};
    EXPECT_FALSE(Compress(out.data(), &length, &noCheck, zeros.data(), 100, 1, list.data()));
}

TEST(CompressionRules, ZlibLevelAndWindowFollowTheEntryAndTheLength) {
    // The zlib header: CINFO (window bits - 8) in byte 0, FLEVEL in byte 1's top bits.
    struct Case {
        std::size_t length;
        std::uint8_t level;
        int windowBits;  // as the stream records it
        int flevel;
    };
    // The window is the smallest power of two that holds the data: 4096 bytes fit 12 bits and 4097
    // need 13. FLEVEL is 2 for the default level, 3 for the best and 0 for the fastest, and level
    // 0 in an entry means the default.
    const Case cases[] = {
        {200, 0, 9, 2},  // zlib raises 8 to 9
        {4096, 0, 12, 2}, {4097, kZlibLevelBest, 13, 3}, {16384, kZlibLevelFast, 14, 0}, {16385, 0, 15, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        const auto block = CompressInto(test::Text(c.length), {ListEntry(kTypeZlib, c.level)});
        ASSERT_TRUE(block.has_value());
        ASSERT_EQ(block->bytes[0], kTypeZlib);
        // Byte 0 of the block is the type, so the zlib header begins at byte 1.
        EXPECT_EQ((block->bytes[1] >> 4) + 8, c.windowBits);
        EXPECT_EQ(block->bytes[2] >> 6, c.flevel);
        EXPECT_FALSE(block->noCheck);
    }
    // The function's own limits: never below 8 bits, even for no data, and never above 15, the
    // largest window that zlib has. Its 8 for 256 bytes is the value before zlib raises it.
    const std::pair<std::uint32_t, int> windows[] = {{0, 8},     {256, 8},    {257, 9},    {512, 9},
                                                     {4096, 12}, {16384, 14}, {16385, 15}, {1u << 30, 15}};
    for (const auto& [length, bits] : windows)
        EXPECT_EQ(internal::ZlibWindowBits(length), bits) << length;
}

TEST(CompressionRules, LzmaBlockCarriesItsHeaderAndTheDictionaryFollowsTheLength) {
    // The smallest power of two strictly above the length, up to 2^26. A length that is itself a
    // power of two gets the next one, so 4096 gives 8192, unlike the zlib window, which stays at
    // 12 bits there.
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{0, 1},
                                                             {1, 2},
                                                             {4095, 4096},
                                                             {4096, 8192},
                                                             {65536, 131072},
                                                             {1u << 26, 1u << 26},
                                                             {1u << 30, 1u << 26}};
    for (const auto& [length, dictionary] : sizes)
        EXPECT_EQ(internal::LzmaDictionarySize(length), dictionary) << length;

    // The stored properties: the lc/lp/pb byte, then the dictionary as the
    // coder writes it (which never records less than 4096).
    const std::pair<std::size_t, std::uint32_t> stored[] = {
        {300, 4096}, {4095, 4096}, {4096, 8192}, {20000, 32768}};
    for (const auto& [length, dictionary] : stored) {
        SCOPED_TRACE(length);
        const auto block = CompressInto(test::Text(length), {kTypeLzma});
        ASSERT_TRUE(block.has_value());
        const Bytes& b = block->bytes;
        // The head takes 15 bytes: the type, a zero byte, five property bytes and eight of length.
        // More than that means that coded data follows.
        ASSERT_GT(b.size(), 15u);
        EXPECT_EQ(b[0], kTypeLzma);
        EXPECT_EQ(b[1], 0);
        // The usual packing (pb * 5 + lp) * 9 + lc with pb 2, lp 0 and lc 3, which makes 93.
        EXPECT_EQ(b[2], (2 * 5 + 0) * 9 + 3);
        // Little-endian, from bytes 3 to 6. The top byte is widened before its shift, because a
        // value from 0x80 shifted by 24 does not fit a signed int.
        EXPECT_EQ(std::uint32_t{b[3]} | b[4] << 8 | b[5] << 16 | std::uint32_t{b[6]} << 24, dictionary);
        // The expanded length follows in bytes 7 to 14, low byte first, as a 64-bit value although
        // the sources here are short.
        std::uint64_t expanded = 0;
        for (int i = 0; i < 8; ++i)
            expanded |= std::uint64_t{b[7 + i]} << (8 * i);
        EXPECT_EQ(expanded, length);
        EXPECT_FALSE(block->noCheck);
    }
}

TEST(CompressionRules, LzmaPayloadsWithoutAValidHeadAreRefused) {
    const Bytes text = test::Text(4096);
    const auto block = CompressInto(text, {kTypeLzma});
    ASSERT_TRUE(block.has_value());
    Bytes marked = block->bytes;
    marked[1] = 1;  // payload byte 0 must be 0
    EXPECT_FALSE(Expand(marked, 4096).has_value());
    // Fourteen bytes of the block include the type, so the payload is one byte short of its
    // 14-byte head.
    const Bytes headOnly(block->bytes.begin(), block->bytes.begin() + 14);  // 13 payload bytes
    EXPECT_FALSE(Expand(headOnly, 4096).has_value());
    // The head is whole here and the coded data stops halfway: a stream without its end must fail,
    // not return what it had so far.
    const Bytes cut(block->bytes.begin(), block->bytes.begin() + block->bytes.size() / 2);
    EXPECT_FALSE(Expand(cut, 4096).has_value());
}

// --- the block rule ---------------------------------------------------------------

TEST(DecompressBlockRule, StoredBlockIsCopiedEvenWhenItsFirstByteLooksLikeAType) {
    const Bytes data = Concat({{kTypeZlib}, Str("not a zlib stream")});
    // The expanded length equals the block's length, and that alone marks the block as stored. The
    // first byte is then data and must not be read as a type.
    const auto out = Expand(data, static_cast<std::uint32_t>(data.size()));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, data);
}

TEST(DecompressBlockRule, BadStoredLengthIsASizeErrorBeforeTheTypeIsRead) {
    struct Case {
        std::uint32_t stored;
        const char* message;
    };
    // A stored length of zero, or one above the expanded length, can belong to no block. The first
    // two numbers in the message are the expanded and the stored length.
    const Case cases[] = {
        {0, "Decompress - size error 10 0 0"},
        {11, "Decompress - size error 10 11 0"},
        {4000, "Decompress - size error 10 4000 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        ErrorTraceScope trace;
        // The buffer really has the claimed length, so the refusal rests on the numbers. Had the
        // type been read first, this byte would have posted an error of its own, which the check
        // of `next` would show.
        Bytes source(std::max<std::uint32_t>(c.stored, 1), 0x55);  // an unknown type byte
        Bytes out(10);
        std::uint32_t length = 10;
        EXPECT_FALSE(Decompress(out.data(), &length, source.data(), c.stored));
        ASSERT_NE(trace.Newest(), nullptr);
        EXPECT_EQ(trace.Newest()->code, kErrorSizeMismatch);
        EXPECT_EQ(trace.Newest()->severity, 4);
        EXPECT_STREQ(trace.Newest()->message, c.message);
        EXPECT_EQ(trace.Newest()->next, nullptr) << "only the size error is posted";
    }
}

TEST(DecompressBlockRule, UnknownTypeByteIsPosted) {
    // Several of these lie right beside real types, such as 17 between 16 and 18, or 33 between 32
    // and 34.
    for (std::uint8_t type : {0, 1, 3, 17, 33, 0x55, 0xFF}) {
        SCOPED_TRACE(int{type});
        ErrorTraceScope trace;
        // Four bytes for an expansion of 100, so that the block is not taken as stored and its
        // type byte is read.
        EXPECT_FALSE(Expand({type, 1, 2, 3}, 100).has_value());
        ASSERT_NE(trace.Newest(), nullptr);
        EXPECT_EQ(trace.Newest()->code, type);
        EXPECT_STREQ(trace.Newest()->message, "System_SComp::Decompress - Unrecognized Compression Type");
    }
}

TEST(DecompressBlockRule, DamagedPayloadsFailWithoutTouchingBytesOutsideTheBuffers) {
    const Bytes data = test::Islands(20000);
    for (const auto& [listName, list] : kLists) {
        // One type at a time, so that a failure names its coder; the empty list gives a stored
        // block with nothing to decode.
        if (list.empty() || list.size() > 1)
            continue;
        SCOPED_TRACE(listName);
        const auto block = CompressInto(data, list);
        ASSERT_TRUE(block.has_value());
        ASSERT_LT(block->bytes.size(), data.size());
        // Cut short at several places, then bytes flipped: each decodes wrongly
        // or fails, and Expand checks that nothing past the room was written.
        for (std::size_t keep :
             {std::size_t{2}, std::size_t{9}, block->bytes.size() / 2, block->bytes.size() - 1}) {
            const Bytes cut(block->bytes.begin(), block->bytes.begin() + keep);
            const auto out = Expand(cut, static_cast<std::uint32_t>(data.size()));
            // A decoder may also report success with fewer bytes than asked, so a short or
            // different result counts as well as a failure.
            EXPECT_TRUE(!out || *out != data) << "a cut block decoded whole at " << keep;
        }
        // Starts after the type byte, so the damage reaches the coder and not the choice of coder.
        // The step spreads at most sixteen positions over the block, whatever its length.
        for (std::size_t at = 1; at < block->bytes.size(); at += 1 + block->bytes.size() / 16) {
            Bytes flipped = block->bytes;
            flipped[at] ^= 0x5A;
            (void)Expand(flipped, static_cast<std::uint32_t>(data.size()));
        }
        // A room smaller than the data: the decoder stops at the room.
        const auto small = Expand(block->bytes, static_cast<std::uint32_t>(block->bytes.size() + 1));
        // The room is one byte more than the block, because equal lengths would have the block
        // copied as stored.
        EXPECT_TRUE(!small || small->size() <= block->bytes.size() + 1);
    }
}

// --- the sparse coding ------------------------------------------------------------

// The sparse decoder on its own (a sparse payload may be longer than its
// source, which no block would carry), into a room followed by a canary.
std::optional<Bytes> SparseExpand(const Bytes& payload, std::uint32_t room) {
    Bytes out(room + kCanary, kCanaryByte);
    std::uint32_t length = room;
    const Bytes exact = payload;  // a read past it is an ASan error
    const bool ok = internal::SparseDecompress(out.data(), &length, exact.data(),
                                               static_cast<std::uint32_t>(exact.size()));
    EXPECT_TRUE(std::all_of(out.begin() + room, out.end(), [](std::uint8_t b) { return b == kCanaryByte; }))
        << "a byte past the room was written";
    if (!ok)
        return std::nullopt;
    // Success may come with fewer bytes than the room: the result's length comes from the payload
    // and its runs.
    EXPECT_LE(length, room);
    out.resize(length);
    return out;
}

// One source and the exact payload for it, without the type byte that a block would put in front.
struct SparseCase {
    const char* name;
    Bytes source;
    Bytes payload;
};

std::vector<SparseCase> SparseCases() {
    const Bytes ab = Str("ab");
    const Bytes wxyz = Str("wxyz");
    // Counts from 1 to 255 and starts again, with no zero in it, so literals cut from it can hold
    // no zero run.
    Bytes seq(300);
    for (std::size_t i = 0; i < seq.size(); ++i)
        seq[i] = static_cast<std::uint8_t>(1 + i % 255);
    // A literal is a byte 0x80 plus the count less one, then the bytes, so `count` must be between
    // 1 and 128.
    auto literal = [&](std::size_t from, std::size_t count) {
        Bytes out(count + 1);
        out[0] = static_cast<std::uint8_t>(0x80 + count - 1);
        std::copy_n(seq.begin() + from, count, out.begin() + 1);
        return out;
    };
    // The source length comes first in four bytes, high byte first, unlike the little-endian word
    // of the patch format.
    auto head = [](std::uint32_t k) {
        return Bytes{static_cast<std::uint8_t>(k >> 24), static_cast<std::uint8_t>(k >> 16),
                     static_cast<std::uint8_t>(k >> 8), static_cast<std::uint8_t>(k)};
    };
    auto first = [&](std::size_t count) { return Bytes(seq.begin(), seq.begin() + count); };
    // A byte below 0x80 stands for that many zeros plus three, from 3 to 130. For 131 zeros a full
    // run would leave a single zero that no run can express, so the encoder emits 3 and then 128;
    // 134 splits into 130 and 4. The last one or two bytes become a run of the greatest size, 0x7F
    // or 0xFF, which the length in the head cuts short. A literal of 129 bytes is split 1 + 128.
    return {
        {"ten zeros, ab, five zeros",
         Concat({Bytes(10, 0), ab, Bytes(5, 0)}),
         {0x00, 0x00, 0x00, 0x11, 0x07, 0x81, 0x61, 0x62, 0x02}},
        {"129 bytes then 4 zeros", Concat({first(129), Bytes(4, 0)}),
         Concat({head(133), literal(0, 1), literal(1, 128), {0x01}})},
        {"128-byte literal", first(128), Concat({head(128), literal(0, 128)})},
        {"130-byte literal", first(130), Concat({head(130), literal(0, 128), literal(128, 2)})},
        {"258-byte literal", first(258),
         Concat({head(258), literal(0, 128), literal(128, 128), literal(256, 2)})},
        {"short zero runs stay in the literal",
         {1, 0, 2, 0, 0, 3, 4},
         {0, 0, 0, 7, 0x86, 1, 0, 2, 0, 0, 3, 4}},
        {"nonzero tail byte", {0x61, 0, 0, 0, 0x62}, {0, 0, 0, 5, 0x80, 0x61, 0x00, 0xFF, 0x62}},
        {"one trailing zero left to the tail", {1, 2, 3, 4, 0}, {0, 0, 0, 5, 0x83, 1, 2, 3, 4, 0x7F}},
        {"two trailing zeros left to the tail",
         {1, 2, 3, 4, 5, 0, 0},
         {0, 0, 0, 7, 0x84, 1, 2, 3, 4, 5, 0x7F}},
        {"131 zeros", Concat({Bytes(131, 0), wxyz}), Concat({head(135), {0x00, 0x7D}, {0x83}, wxyz})},
        {"133 zeros", Concat({Bytes(133, 0), wxyz}), Concat({head(137), {0x00, 0x7F}, {0x83}, wxyz})},
        {"134 zeros", Concat({Bytes(134, 0), wxyz}), Concat({head(138), {0x7F, 0x01}, {0x83}, wxyz})},
        {"264 zeros", Concat({Bytes(264, 0), wxyz}), Concat({head(268), {0x7F, 0x7F, 0x01}, {0x83}, wxyz})},
        {"trailing zero run", Concat({wxyz, Bytes(200, 0)}), Concat({head(204), {0x83}, wxyz, {0x7F, 0x43}})},
        {"three bytes", Str("abc"), {0, 0, 0, 3, 0xFF, 0x61, 0x62, 0x63}},
        {"three zeros", Bytes(3, 0), {0, 0, 0, 3, 0x7F}},
        {"empty", {}, {0, 0, 0, 0}},
    };
}

TEST(SparseCoding, EncoderEmitsTheRunsTheRulesGive) {
    for (const SparseCase& c : SparseCases()) {
        SCOPED_TRACE(c.name);
        Bytes out(c.payload.size() + 1);  // the smallest room that the encoder accepts
        std::uint32_t length = static_cast<std::uint32_t>(out.size());
        std::int32_t status = 0;
        ASSERT_TRUE(internal::SparseCompress(out.data(), &length, c.source.data(),
                                             static_cast<std::uint32_t>(c.source.size()), &status, 0));
        out.resize(length);
        EXPECT_EQ(out, c.payload);

        // An emission that would reach the room's end fails the encoding.
        if (c.payload.size() >= 5) {
            Bytes tight(c.payload.size());
            length = static_cast<std::uint32_t>(tight.size());
            EXPECT_FALSE(internal::SparseCompress(tight.data(), &length, c.source.data(),
                                                  static_cast<std::uint32_t>(c.source.size()), &status, 0));
        }
        // The empty source encodes to the four length bytes alone, and the decoder refuses
        // payloads under five bytes, so this one case does not go back.
        if (c.source.empty())
            continue;
        const auto decoded = SparseExpand(c.payload, static_cast<std::uint32_t>(c.source.size()));
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, c.source);
    }
    // Four bytes would hold the length of an empty source, yet the encoder wants five before it
    // starts.
    Bytes out(4);
    std::uint32_t length = 4;
    std::int32_t status = 0;
    EXPECT_FALSE(internal::SparseCompress(out.data(), &length, nullptr, 0, &status, 0)) << "room below 5";
}

TEST(SparseCoding, GoldenBlockThroughTheDispatcher) {
    const Bytes source = Concat({Bytes(10, 0), Str("ab"), Bytes(5, 0)});
    const auto block = CompressInto(source, {kTypeSparse});
    ASSERT_TRUE(block.has_value());
    // The type byte 0x20, then the payload of the first sparse case: the length 0x11 for 17 bytes,
    // ten zeros as 0x07, "ab" as 0x81 with its two bytes, and five zeros as 0x02. Ten bytes
    // replace seventeen, so the block is kept.
    EXPECT_EQ(block->bytes, (Bytes{0x20, 0x00, 0x00, 0x00, 0x11, 0x07, 0x81, 0x61, 0x62, 0x02}));
    EXPECT_TRUE(block->noCheck);
}

TEST(SparseCoding, DecoderStaysInsideItsBuffers) {
    struct Case {
        const char* name;
        Bytes payload;
        std::uint32_t room;
        std::optional<Bytes> expected;  // nullopt: the block fails
    };
    // The head's length is the first limit: above the room of 10 it fails, and below it the runs
    // are cut to it. In the cut literal, 0x83 asks for four bytes, but the length of 4 has room
    // for two, so "cd" is taken and 0x85 is never read as a run. A literal that asks for bytes the
    // payload lacks fails: 0x87 wants eight and finds three.
    const Case cases[] = {
        {"length above the room", {0, 0, 0, 11, 0x7F}, 10, std::nullopt},
        {"huge length", {0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 10, std::nullopt},
        {"literal past the payload's end", {0, 0, 0, 8, 0x87, 1, 2, 3}, 10, std::nullopt},
        {"payload under five bytes", {0, 0, 0, 0}, 10, std::nullopt},
        {"cut literal consumes only what it copied",
         {0, 0, 0, 4, 0x81, 'a', 'b', 0x83, 'c', 'd', 0x85},
         10,
         Str("abcd")},
        {"zero run cut to the length", {0, 0, 0, 2, 0x7F, 0x7F}, 10, Bytes(2, 0)},
        {"runs that end early produce what they wrote", {0, 0, 0, 9, 0x81, 'a', 'b'}, 10, Str("ab")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = SparseExpand(c.payload, c.room);
        if (!c.expected) {
            EXPECT_FALSE(out.has_value());
        } else {
            ASSERT_TRUE(out.has_value());
            EXPECT_EQ(*out, *c.expected);
        }
    }
}

TEST(SparseCoding, TwoStepFormsRoundTripThroughTheirIntermediate) {
    const Bytes data = test::Islands(20000);
    for (std::uint8_t type : {kTypeSparseZlib, kTypeSparseBzip2}) {
        // The cast makes the trace show a number; a std::uint8_t would print as a character.
        SCOPED_TRACE(int{type});
        const auto block = CompressInto(data, {type});
        ASSERT_TRUE(block.has_value());
        // The type must survive into the block. A stored result would start with data instead, and
        // the comparison of sizes below would mean nothing.
        ASSERT_EQ(block->bytes[0], type);
        const auto sparse = CompressInto(data, {kTypeSparse});
        ASSERT_TRUE(sparse.has_value());
        // Strictly shorter than the sparse coding alone, so the second coder must have gained
        // something on this data beyond its own overhead.
        EXPECT_LT(block->bytes.size(), sparse->bytes.size());
        const auto out = Expand(block->bytes, static_cast<std::uint32_t>(data.size()));
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(*out, data);
    }
}

}  // namespace
}  // namespace System_SComp
