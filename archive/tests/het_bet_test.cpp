// The extended tables: bit arrays, HET/BET round trips through their byte
// form, agreement with the independent archive tool in both directions, and
// crafted heads that the loaders must refuse.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "archive/HashTable.h"
#include "archive/HetBet.h"
#include "archive/tests/ArchiveFixtures.h"
#include "tools/testsupport/TestSupport.h"

namespace {

using namespace Corvanth::Dunvex;
using namespace zn::archive_test;
using Bytes = std::vector<std::uint8_t>;

// The buffer is exactly SerializedSize bytes long, so a successful save also shows that this size
// is enough. EXPECT is used because ASSERT needs a function that returns void.
Bytes Save(const HetTable& t) {
    Bytes b(t.SerializedSize());
    EXPECT_TRUE(SaveHashEntryTableToBuffer(t, b.data(), b.size()));
    return b;
}

Bytes Save(const BetTable& t) {
    Bytes b(t.SerializedSize());
    EXPECT_TRUE(SaveBlockTableToBuffer(t, b.data(), b.size()));
    return b;
}

// Writes in the byte order of the host and needs no alignment. There is no bounds check: at + 4
// must not exceed the size of b.
void PutWord(Bytes& b, std::size_t at, std::uint32_t v) {
    std::memcpy(b.data() + at, &v, 4);
}

// Bits 5 to 11 cover the top three bits of byte 0 and the low four of byte 1. The three
// backgrounds show whether the write sets or clears anything outside that range.
TEST(ArchiveBitArray, SetBitsAcrossAByteKeepsItsNeighbours) {
    for (const std::uint8_t background : {std::uint8_t{0x00}, std::uint8_t{0xFF}, std::uint8_t{0xA5}}) {
        BitArray a;
        a.Init(24, background);
        const std::uint8_t in = 0x55;  // 7 bits: 1010101
        ASSERT_TRUE(a.SetBits(5, 7, &in));
        for (std::uint32_t bit = 0; bit < 24; ++bit) {
            // Bit numbers run from the lowest bit of each byte, so 0x55 arrives as 1, 0, 1, 0, 1,
            // 0, 1 from bit 5 upwards.
            const int got = (a.bytes[bit / 8] >> (bit % 8)) & 1;
            const int want = bit >= 5 && bit < 12 ? (in >> (bit - 5)) & 1 : (background >> (bit % 8)) & 1;
            EXPECT_EQ(got, want) << "bit " << bit << " background " << int{background};
        }
        // Starts with its top bit set, so GetBits has to clear the bit above the seven it
        // delivers.
        std::uint8_t out = 0xEE;
        ASSERT_TRUE(a.GetBits(5, 7, &out));
        EXPECT_EQ(out, in) << "a partial byte holds zeros above its bits";
    }
}

TEST(ArchiveBitArray, WideFieldsAndTheEnd) {
    BitArray a;
    a.Init(130, 0);
    const std::uint64_t v = 0xF123456789ABCDEFull;
    // Bits 61 to 124 touch nine bytes, 7 to 15, although the value has only eight. The reads of
    // bits 60 and 125 afterwards show that both neighbours stayed clear.
    ASSERT_TRUE(a.SetValue(61, 64, v));
    EXPECT_EQ(a.GetValue(61, 64), v);
    EXPECT_EQ(a.GetValue(60, 1), 0u);
    EXPECT_EQ(a.GetValue(125, 1), 0u);
    std::uint8_t bytes[9] = {};
    ASSERT_TRUE(a.GetBits(61, 64, bytes));
    // GetBits delivers the lowest bits first, so the low byte 0xEF comes at index 0 and the high
    // byte 0xF1 at index 7.
    EXPECT_EQ(bytes[0], 0xEF);
    EXPECT_EQ(bytes[7], 0xF1);
    // 66 + 64 is 130, exactly the size of the array. One bit further, at 67, the field would need
    // bit 130, which does not exist.
    EXPECT_TRUE(a.SetValue(66, 64, 1));
    EXPECT_FALSE(a.SetValue(67, 64, 1)) << "past the last bit";
    // 127 + 4 is 131, one bit too many. The narrow calls must refuse this as the wide ones do.
    EXPECT_FALSE(a.GetBits(127, 4, bytes));
    EXPECT_FALSE(a.SetBits(127, 4, bytes));
}

struct Table {
    // Owns the archive through FreeArchive, so it is released even when a failed ASSERT leaves the
    // test early.
    std::unique_ptr<DvxArchive, void (*)(DvxArchive*)> archive{nullptr, FreeArchive};
    std::vector<std::string> names;
    std::vector<std::int64_t> indexOf;  // per name: its block, or -1 when its insert failed
};

// `n` blocks with `flagKinds` distinct flag words, one name per block, in a HET
// of width `width`.
Table RandomTable(std::uint32_t n, int flagKinds, std::uint32_t width, std::uint32_t seed) {
    // Seeded by the caller, so the same arguments give the same table and a failure can be
    // repeated.
    std::mt19937_64 random(seed);
    std::vector<FileSpec> files;
    const std::uint32_t flagWords[] = {kBlockExists, kBlockExists | kBlockCompressed, kBlockExists | 0x10000,
                                       kBlockExists | kBlockSingleUnit};
    for (std::uint32_t i = 0; i < n; ++i) {
        FileSpec f;
        f.name = "dir" + std::to_string(random() % 7) + "\\file" + std::to_string(i) + ".dat";
        // A random shift of 0 to 63 spreads the values over all magnitudes. A plain 64-bit draw
        // would nearly always be close to full width and leave narrow columns untried.
        f.position = random() >> (random() % 64);
        f.storedSize = random() >> (random() % 64);
        f.fileSize = random() >> (random() % 64);
        // Zero kinds is handled apart to avoid a modulo by zero. The array has four words, so
        // flagKinds must not exceed 4.
        f.flags = flagWords[flagKinds == 0 ? 0 : i % flagKinds];
        files.push_back(f);
    }
    Table t;
    std::uint32_t slots = 16;
    // The slot count stays a power of two and reaches at least twice the number of files: 97 files
    // get 256 slots, 3000 get 8192.
    while (slots < 2 * n)
        slots *= 2;
    t.archive.reset(MakeClassicArchive(files, slots));
    DvxArchive* a = t.archive.get();
    BuildBetTable(a, true);
    // The BET holds the part of each name hash that the HET does not, so both must agree on the
    // width before the first insert.
    a->bet->SetNameHashBits(width);
    a->het = std::make_unique<HetTable>(n, width);
    for (std::uint32_t i = 0; i < n; ++i) {
        t.names.push_back(files[i].name);
        t.indexOf.push_back(a->het->Insert(files[i].name.c_str(), i, a->bet.get()) ? std::int64_t{i}
                                                                                   : std::int64_t{-1});
    }
    return t;
}

TEST(ExtendedTables, RoundTripsGiveIdenticalTables) {
    // 8 and 64 are the narrowest and widest hashes that LoadHetTable takes; 7 and 65 are among the
    // heads refused further down.
    const std::uint32_t widths[] = {8, 9, 16, 33, 56, 63, 64};
    const std::uint32_t counts[] = {0, 1, 2, 3, 4, 97, 3000};
    std::uint32_t seed = 1;
    for (std::uint32_t width : widths) {
        for (std::uint32_t n : counts) {
            for (int kinds = 1; kinds <= 4; ++kinds) {
                // With no entries there are no flag words to vary, so one pass is enough.
                if (n == 0 && kinds > 1)
                    continue;
                if (width < 16 && n > 97)
                    continue;  // names collide on so few bits
                const Table t = RandomTable(n, n == 0 ? 0 : kinds, width, seed++);
                const DvxArchive* a = t.archive.get();
                const Bytes het = Save(*a->het);
                const Bytes bet = Save(*a->bet);
                const auto het2 = LoadHetTable(het.data(), het.size());
                const auto bet2 = LoadBetTable(bet.data(), bet.size(), 0);
                ASSERT_NE(het2, nullptr) << width << " " << n;
                ASSERT_NE(bet2, nullptr) << width << " " << n;
                // Saving the loaded table again and comparing bytes covers the head, the columns
                // and any padding at once.
                EXPECT_EQ(Save(*het2), het) << width << " " << n << " " << kinds;
                EXPECT_EQ(Save(*bet2), bet) << width << " " << n << " " << kinds;
                // Flag words are stored once each. Two entries drawn from four kinds use only two
                // of them, hence the minimum.
                EXPECT_EQ(bet2->flagValues.size(), std::min<std::size_t>(n, kinds)) << n;
                // When all entries share one flag word, no index is needed and its field is 0 bits
                // wide. Otherwise the width is taken from the number of values, not from the
                // highest index.
                EXPECT_EQ(bet2->counts[kBetFlagIndex],
                          kinds < 2 || n < 2 ? 0u : BitLength(bet2->flagValues.size()));
                for (std::uint32_t i = 0; i < n; ++i) {
                    FileBlockEntry want;
                    FileBlockEntry got;
                    ASSERT_TRUE(a->bet->GetEntry(i, &want));
                    ASSERT_TRUE(bet2->GetEntry(i, &got));
                    EXPECT_EQ(std::memcmp(&want, &got, sizeof want), 0) << i;
                }
                int inserted = 0;
                for (std::size_t i = 0; i < t.names.size(); ++i) {
                    // On narrow hashes two names can coincide and the later insert is refused.
                    // Such a name has no block of its own to find.
                    if (t.indexOf[i] < 0)
                        continue;
                    ++inserted;
                    EXPECT_EQ(het2->FindName(t.names[i].c_str(), bet2.get()), t.indexOf[i]) << t.names[i];
                }
                if (width >= 33) {
                    EXPECT_EQ(inserted, static_cast<int>(n)) << "no collisions on this many bits";
                }
            }
        }
    }
}

TEST(ExtendedTables, EmptyTableFindsNothingAndTakesNothing) {
    HetTable het(0, 64);
    BetTable bet(0, 0);
    EXPECT_EQ(het.indexSize, 0u);
    EXPECT_EQ(het.slotCount, 0u);
    // With 0 slots there is no start slot to derive by modulo, so Find has to answer before it
    // divides.
    EXPECT_EQ(het.Find(HetHashName("a"), &bet), -1);
    EXPECT_FALSE(het.Insert("a", 0, &bet));
}

TEST(ExtendedTables, SameNameTwiceIsRefused) {
    Table t = RandomTable(10, 2, 64, 99);
    DvxArchive* a = t.archive.get();
    // Even the block it already has does not make a second insert of the name acceptable.
    EXPECT_FALSE(a->het->Insert(t.names[3].c_str(), 3, a->bet.get()));
    // The HET hash ignores case and the kind of separator: the same name again.
    std::string variant = t.names[3];
    // The cast keeps toupper defined for characters that are negative as plain char.
    for (char& c : variant)
        c = c == '\\' ? '/' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Block 4 is not the one stored for this name, so the refusal rests on the name hash and not
    // on the index.
    EXPECT_FALSE(a->het->Insert(variant.c_str(), 4, a->bet.get()));
}

TEST(ExtendedTables, NamesSharingByteAndSlotAreTellApartByTheirRemainder) {
    // Width 16: byte = bits 8-15, remainder = bits 0-7; 5 slots for 4 entries.
    HetTable probe(4, 16);
    std::vector<std::string> pair;
    std::uint64_t firstSplit = 0;
    // There are 5 slots and at most 256 byte values, so at most 1280 combinations. 100000 names
    // are ample to find two that share one.
    for (int n = 0; n < 100000 && pair.size() < 2; ++n) {
        const std::string name = "p" + std::to_string(n);
        // Applies the masks of the table itself, so that the search below sees the same 16-bit
        // value as Insert does.
        const std::uint64_t h = (HetHashName(name.c_str()) & probe.andMask) | probe.orMask;
        // Packs the start slot above the byte so that one comparison covers both. For 0xABCD the
        // slot is 43981 % 5 = 1 and the byte 0xAB, which gives 0x1AB.
        const std::uint64_t slotAndByte = (h % probe.slotCount) << 8 | h >> 8;
        if (pair.empty()) {
            pair.push_back(name);
            firstSplit = h;
        } else if (((firstSplit % probe.slotCount) << 8 | firstSplit >> 8) == slotAndByte &&
                   (h & 0xFF) != (firstSplit & 0xFF)) {
            // The low bytes must differ. Names with equal remainders as well would be the same
            // hash, and the second insert would be refused.
            pair.push_back(name);
        }
    }
    ASSERT_EQ(pair.size(), 2u);
    BetTable bet(4, 0);
    bet.SetNameHashBits(16);
    HetTable het(4, 16);
    ASSERT_TRUE(het.Insert(pair[0].c_str(), 1, &bet));
    // The start slot is taken by the first name, so this one has to go into another slot.
    ASSERT_TRUE(het.Insert(pair[1].c_str(), 2, &bet));
    // Both names probe from the same slot and match on the same byte. Only the remainder kept in
    // the BET leads each to its own block.
    EXPECT_EQ(het.FindName(pair[0].c_str(), &bet), 1);
    EXPECT_EQ(het.FindName(pair[1].c_str(), &bet), 2);
}

TEST(ExtendedTables, HetHashFoldsToLowerCaseAndBackslash) {
    EXPECT_EQ(HetHashName("Data/File.TXT"), HetHashName("data\\file.txt"));
    // Nothing is trimmed: a trailing space makes another name.
    EXPECT_NE(HetHashName("data\\file.txt "), HetHashName("data\\file.txt"));
    // The two names differ only in their 260th character and still hash alike, so the hash reads
    // no more than 259 characters.
    const std::string base(259, 'q');
    EXPECT_EQ(HetHashName((base + "a").c_str()), HetHashName((base + "b").c_str()));
}

TEST(ExtendedTables, SavingNeedsRoom) {
    const Table t = RandomTable(5, 2, 64, 5);
    // One byte short of the full size is the tightest case, and the save must refuse it rather
    // than write a partial table.
    Bytes small(t.archive->het->SerializedSize() - 1);
    EXPECT_FALSE(SaveHashEntryTableToBuffer(*t.archive->het, small.data(), small.size()));
    // A null buffer is refused even when the size given with it would be enough.
    EXPECT_FALSE(SaveHashEntryTableToBuffer(*t.archive->het, nullptr, 1000));
    Bytes smallBet(t.archive->bet->SerializedSize() - 1);
    EXPECT_FALSE(SaveBlockTableToBuffer(*t.archive->bet, smallBet.data(), smallBet.size()));
}

TEST(ExtendedTables, SignatureMarkColumnComesWithItsOpenFlag) {
    const Table t = RandomTable(9, 2, 64, 6);
    const Bytes bet = Save(*t.archive->bet);
    const auto plain = LoadBetTable(bet.data(), bet.size(), 0);
    // Both loads read the same bytes. The open flags alone decide whether the mark and CRC columns
    // exist.
    const auto marked = LoadBetTable(bet.data(), bet.size(), kOpenKeepSignatureMark | kOpenKeepCrc);
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(marked, nullptr);
    EXPECT_EQ(plain->signatureMarks, nullptr);
    ASSERT_NE(marked->signatureMarks, nullptr);
    EXPECT_EQ(marked->signatureMarks->bitCount, 9u);
    EXPECT_EQ(marked->crcs.size(), 9u);
    // Index 8 is the last of nine entries, and its bit falls in the second byte of the column.
    EXPECT_TRUE(marked->SetSignatureMark(8, true));
    EXPECT_TRUE(marked->GetSignatureMark(8));
    // Without the column the setter reports failure instead of creating one.
    EXPECT_FALSE(plain->SetSignatureMark(8, true));
}

// Offsets of the words of a serialised HET and BET head.
enum HetWord {
    kHetSize = 0,
    kHetEntries = 4,
    kHetSlots = 8,
    kHetWidth = 12,
    kHetIndexTotal = 16,
    kHetIndexSize = 24,
    kHetIndexBytes = 28
};
// kBetPositions and kBetCounts each begin a run of five words, one for each field, so the count of
// field k is at 36 + 4 * k. The flag count is the last word of the 76-byte head.
enum BetWord {
    kBetSize = 0,
    kBetEntries = 4,
    kBetEntryBits = 12,
    kBetPositions = 16,
    kBetCounts = 36,
    kBetHashTotal = 56,
    kBetHashSize = 64,
    kBetHashBytes = 68,
    kBetFlagCount = 72
};

TEST(ExtendedTableHeads, CraftedHetHeadsAreRefused) {
    const Table t = RandomTable(40, 3, 64, 7);
    const Bytes good = Save(*t.archive->het);
    // The untouched bytes must load, or the refusals below would prove nothing.
    ASSERT_NE(LoadHetTable(good.data(), good.size()), nullptr);
    struct Case {
        const char* what;
        std::size_t word;
        std::uint32_t value;
        // kHetSize here means that there is no second word to patch, so the table size can only be
        // given as the first word.
        std::size_t word2 = kHetSize;
        std::uint32_t value2 = 0;
    };
    // 0x40000000 entries and 0x55555555 slots keep the ratio of four slots to three entries, as
    // the loader expects. That pair therefore has to fail on the size of the buffer and not on the
    // match between the counts.
    const Case cases[] = {
        {"width 0", kHetWidth, 0},
        {"width 7", kHetWidth, 7},
        {"width 65", kHetWidth, 65},
        {"entry count 0 with bytes present", kHetEntries, 0},
        {"slot count that does not match", kHetSlots, 54},
        {"entry and slot counts past the buffer", kHetEntries, 0x40000000, kHetSlots, 0x55555555},
        {"table size past the buffer", kHetSize, 0x10000},
        {"index size of 33", kHetIndexSize, 33},
        {"index size above its total", kHetIndexSize, 7},
        {"index total past the buffer", kHetIndexTotal, 0xFFFFFFFF},
        {"index table size below the slots' bits", kHetIndexBytes, 1},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh copy, so damage does not add up from one to the next.
        Bytes b = good;
        PutWord(b, c.word, c.value);
        if (c.word2 != kHetSize)
            PutWord(b, c.word2, c.value2);
        EXPECT_EQ(LoadHetTable(b.data(), b.size()), nullptr) << c.what;
    }
    // The head takes 32 bytes; the slot bytes follow it directly.
    EXPECT_EQ(LoadHetTable(good.data(), 31), nullptr) << "shorter than its head";
    EXPECT_EQ(LoadHetTable(good.data(), good.size() - 1), nullptr) << "shorter than its size";
}

TEST(ExtendedTableHeads, CraftedBetHeadsAreRefused) {
    const Table t = RandomTable(40, 3, 64, 8);
    const Bytes good = Save(*t.archive->bet);
    ASSERT_NE(LoadBetTable(good.data(), good.size(), 0), nullptr);
    const BetTable& bet = *t.archive->bet;
    struct Case {
        const char* what;
        std::size_t word;
        std::uint32_t value;
    };
    // Several values sit just past their limit: a field that starts at entryBitSize begins where
    // the entry ends, and a name-hash size one above its total cannot fit in it.
    const Case cases[] = {
        {"bit count of 65", kBetCounts + 4 * kBetFileSize, 65},
        {"field past the entry", kBetPositions + 4 * kBetStoredSize, bet.entryBitSize},
        {"entry bits past the buffer", kBetEntryBits, 0x00FFFFFF},
        {"entry count past the buffer", kBetEntries, 0x10000000},
        {"flag count past the buffer", kBetFlagCount, 0x40000000},
        {"name-hash size of 65", kBetHashSize, 65},
        {"name-hash size above its total", kBetHashSize, bet.nameHashSizeTotal + 1},
        {"name-hash bytes past the buffer", kBetHashBytes, 0x7FFFFFFF},
        {"name-hash bytes below its bits", kBetHashBytes, 3},
        {"name-hash total past the buffer", kBetHashTotal, 0xFFFFFFFF},
        {"table size past the buffer", kBetSize, 0x100000},
    };
    for (const Case& c : cases) {
        Bytes b = good;
        PutWord(b, c.word, c.value);
        EXPECT_EQ(LoadBetTable(b.data(), b.size(), 0), nullptr) << c.what;
    }
    // The head alone is 76 bytes, so its last word would be read past the end here.
    EXPECT_EQ(LoadBetTable(good.data(), 75, 0), nullptr) << "75 bytes or fewer";
}

TEST(ExtendedTableHeads, HetIndexPastTheBetFindsNothing) {
    const Table t = RandomTable(3, 1, 64, 9);
    Bytes het = Save(*t.archive->het);
    const Bytes bet = Save(*t.archive->bet);
    // Index bits all ones: 3 on 2 bits, one past the last of 3 entries.
    const std::uint32_t slots = t.archive->het->slotCount;
    // Leaves the head and the one byte for each slot as they are, so lookups still match on the
    // byte and get as far as reading the bad index.
    std::memset(het.data() + 32 + slots, 0xFF, het.size() - 32 - slots);
    const auto h = LoadHetTable(het.data(), het.size());
    const auto b = LoadBetTable(bet.data(), bet.size(), 0);
    // The sizes in the head all agree, so the loader takes the table. The index itself has to be
    // caught by the lookup.
    ASSERT_NE(h, nullptr);
    ASSERT_NE(b, nullptr);
    for (const std::string& name : t.names)
        EXPECT_EQ(h->FindName(name.c_str(), b.get()), -1) << name;
}

TEST(ExtendedTableHeads, BetFlagIndexPastItsValuesFailsTheEntry) {
    const Table t = RandomTable(6, 3, 64, 10);
    Bytes bet = Save(*t.archive->bet);
    const auto b0 = LoadBetTable(bet.data(), bet.size(), 0);
    ASSERT_NE(b0, nullptr);
    // Entry 0's flag index field set to 3, one past the three values.
    const std::size_t entriesAt = 76 + 4 * 3;
    BitArray bits;
    // Sized for all six entries, so copying the array out and back replaces the packed entries and
    // nothing behind them.
    bits.Init(b0->entryBitSize * 6ull, 0);
    std::memcpy(bits.bytes.data(), bet.data() + entriesAt, bits.bytes.size());
    // Entry 0 begins at bit 0, so the position of the field within an entry is also its position
    // in the array.
    bits.SetValue(b0->positions[kBetFlagIndex], b0->counts[kBetFlagIndex], 3);
    std::memcpy(bet.data() + entriesAt, bits.bytes.data(), bits.bytes.size());
    const auto b = LoadBetTable(bet.data(), bet.size(), 0);
    ASSERT_NE(b, nullptr);
    FileBlockEntry e;
    // The bad index spoils only its own entry; entry 1 still reads.
    EXPECT_FALSE(b->GetEntry(0, &e));
    EXPECT_TRUE(b->GetEntry(1, &e));
}

// --- the independent tool ----------------------------------------------------

const std::string kTool = ZN_TOOLS_DIR "/dunvex_tool.py";
const std::string kPeer = ZN_ARCHIVE_TESTS_DIR "/het_bet_peer.py";

Bytes ReadBytes(const std::string& path) {
    const std::string s = zn::test::ReadFile(path);
    return {s.begin(), s.end()};
}

// A failed ASSERT leaves only this helper, not the test that called it.
void WriteBytes(const std::string& path, const Bytes& b) {
    ASSERT_TRUE(zn::test::WriteFile(path, std::string(b.begin(), b.end())));
}

// Output comes back through the pointer, because ASSERT needs a void function. The script gets the
// path of the tool first, then the mode and its files.
void RunPeer(const std::vector<std::string>& args, std::string* output) {
    std::vector<std::string> argv = {"python3", kPeer, kTool};
    argv.insert(argv.end(), args.begin(), args.end());
    const zn::test::ChildStatus status = zn::test::RunCommand(argv, false, output);
    ASSERT_TRUE(status.ExitedWith(0)) << status.Describe() << "\n" << *output;
}

TEST(ExtendedTablesAndTheTool, TheToolsTablesLoadAndFindEveryName) {
    for (const std::uint32_t width : {64u, 40u, 20u}) {
        zn::test::TempDir dir;
        std::mt19937 random(width);
        std::ostringstream layout;
        // The layout gives the width first, then one line for each entry in block order, then each
        // name with the number of its block.
        layout << "width " << width << "\n";
        const std::uint32_t n = 300;
        std::vector<std::array<std::uint64_t, 4>> entries;
        const std::uint32_t flagWords[] = {kBlockExists, kBlockExists | kBlockCompressed,
                                           kBlockExists | 0x30000};
        for (std::uint32_t i = 0; i < n; ++i) {
            entries.push_back(
                {random() % 0x7FFFFFFFu * 3, random() % 100000, random() % 200000, flagWords[i % 3]});
            layout << "entry " << entries[i][0] << " " << entries[i][1] << " " << entries[i][2] << " "
                   << entries[i][3] << "\n";
        }
        std::vector<std::string> names;
        for (std::uint32_t i = 0; i < n; ++i) {
            names.push_back("Tool\\Made\\Name" + std::to_string(i) + ".bin");
            layout << "name " << i << " " << names[i] << "\n";
        }
        ASSERT_TRUE(zn::test::WriteFile(dir / "layout.txt", layout.str()));
        std::string output;
        RunPeer({"make", dir / "layout.txt", dir / "het.bin", dir / "bet.bin"}, &output);
        const Bytes hetBytes = ReadBytes(dir / "het.bin");
        const Bytes betBytes = ReadBytes(dir / "bet.bin");
        const auto het = LoadHetTable(hetBytes.data(), hetBytes.size());
        const auto bet = LoadBetTable(betBytes.data(), betBytes.size(), 0);
        ASSERT_NE(het, nullptr) << width;
        ASSERT_NE(bet, nullptr) << width;
        EXPECT_EQ(Save(*het), hetBytes) << "our writing of the tool's table is byte for byte the same";
        // For the BET only the size is compared as a whole; its contents are compared entry by
        // entry below.
        EXPECT_EQ(Save(*bet).size(), betBytes.size());
        for (std::uint32_t i = 0; i < n; ++i) {
            EXPECT_EQ(het->FindName(names[i].c_str(), bet.get()), i) << names[i];
            FileBlockEntry e;
            ASSERT_TRUE(bet->GetEntry(i, &e));
            EXPECT_EQ(e.position, entries[i][0]);
            EXPECT_EQ(e.storedSize, entries[i][1]);
            EXPECT_EQ(e.fileSize, entries[i][2]);
            EXPECT_EQ(e.flags, entries[i][3]);
        }
        EXPECT_EQ(het->FindName("Tool\\Made\\Missing.bin", bet.get()), -1);
    }
}

TEST(ExtendedTablesAndTheTool, TheToolReadsOurTablesAndFindsEveryName) {
    zn::test::TempDir dir;
    std::vector<FileSpec> files;
    std::vector<std::string> names;
    for (std::uint32_t i = 0; i < 500; ++i) {
        // i % 5 adds up to 16 GiB, so file 4 sits at 0x400000800 and positions need more than 32
        // bits. Every fourth file lacks the compressed flag, which gives two flag words.
        files.push_back({"Ours\\Name" + std::to_string(i) + ".txt", 0, 0,
                         0x200ull * i + 0x100000000ull * (i % 5), 100u + i, 300u + 2 * i,
                         i % 4 == 0 ? kBlockExists : kBlockExists | kBlockCompressed});
        names.push_back(files.back().name);
    }
    std::unique_ptr<DvxArchive, void (*)(DvxArchive*)> a(MakeClassicArchive(files, 1024), FreeArchive);
    const std::string listfile = ListfileOf(names);
    BuildBetTable(a.get(), true);
    ASSERT_TRUE(BuildHetTable(a.get(), listfile.c_str(), static_cast<std::uint32_t>(listfile.size()), true));
    WriteBytes(dir / "het.bin", Save(*a->het));
    WriteBytes(dir / "bet.bin", Save(*a->bet));
    std::string nameLines;
    for (const std::string& n : names)
        nameLines += n + "\n";
    // The one name without a file comes last, so its answer is the extra element at the back of
    // finds.
    nameLines += "Ours\\Missing.txt\n";
    ASSERT_TRUE(zn::test::WriteFile(dir / "names.txt", nameLines));
    std::string output;
    RunPeer({"read", dir / "het.bin", dir / "bet.bin", dir / "names.txt"}, &output);
    std::istringstream lines(output);
    std::vector<std::string> entryLines;
    std::vector<long long> finds;
    // Reads the first word of each record and lets it choose how the rest is parsed. Words other
    // than the two kinds are skipped.
    for (std::string kind; lines >> kind;) {
        if (kind == "entry") {
            std::string rest;
            // The rest keeps the space that followed "entry", which is why the expected text below
            // begins with one.
            std::getline(lines, rest);
            entryLines.push_back(rest);
        } else if (kind == "find") {
            long long v;
            lines >> v;
            finds.push_back(v);
        }
    }
    // The counts must be right before the loop indexes both vectors by file number.
    ASSERT_EQ(entryLines.size(), files.size());
    ASSERT_EQ(finds.size(), names.size() + 1);
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::ostringstream want;
        want << " " << files[i].position << " " << files[i].storedSize << " " << files[i].fileSize << " "
             << files[i].flags;
        EXPECT_EQ(entryLines[i], want.str()) << i;
        EXPECT_EQ(finds[i], static_cast<long long>(i)) << names[i];
    }
    EXPECT_EQ(finds.back(), -1);
}

}  // namespace
