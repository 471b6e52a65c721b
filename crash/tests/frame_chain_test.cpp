// The walker's rules over crafted frame chains in ordinary buffers, and the
// pure text helpers (demangling, versions, identifiers, bounded printing).
#include <gtest/gtest.h>
#include <ucontext.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "crash/StackCrawl.h"
#include "platform/SignalFrame.h"

namespace {

constexpr uint64_t kFirstPc = 0x1000;

// A chain of `count` frames: walking it from first() gives `count` records
// whose pcs are kFirstPc + depth.
class Chain {
  public:
    // Word 2i holds the address of the next pair and word 2i + 1 the return address into the next
    // frame. For count = 3, words 0 and 2 point to words 2 and 4, words 1 and 3 hold 0x1001 and
    // 0x1002, and the zeros from word 4 on end the chain. The test is written i + 1 < count
    // because count - 1 would wrap around for 0.
    explicit Chain(uint32_t count) : words_(2 * count + 2, 0) {
        for (uint32_t i = 0; i + 1 < count; ++i) {
            words_[2 * i] = Address(2 * (i + 1));
            words_[2 * i + 1] = kFirstPc + i + 1;
        }
    }
    // The links are real addresses inside this vector, so it must not grow once they are stored,
    // and a copied Chain would still point into the original's buffer.
    uint64_t Address(size_t word) const { return reinterpret_cast<uint64_t>(&words_[word]); }
    // The innermost pc is supplied here because no word of the buffer holds it.
    FrameRecord first() const { return FrameRecord{kFirstPc, Address(0), 0, 0}; }
    std::vector<uint64_t>& words() { return words_; }

  private:
    std::vector<uint64_t> words_;
};

struct WindowCase {
    uint32_t chain;
    uint32_t max;
    uint32_t skip;
    std::vector<std::pair<uint32_t, uint32_t>> depthRuns;  // [from, to] inclusive, in order
};

// When a chain is longer than max, the innermost max − keep records stay and the last keep records
// slide along to the outermost frames. The rows fit keep = three quarters of max, rounded down:
// 130 frames into 100 leave depths 0 to 24 and the last 75, which are 55 to 129.
TEST(FrameChain, WindowKeepsInnermostAndOutermostWithTrueDepths) {
    const WindowCase cases[] = {
        {130, 100, 0, {{0, 24}, {55, 129}}},
        {100, 100, 0, {{0, 99}}},             // exactly max: no gap
        {101, 100, 0, {{0, 24}, {26, 100}}},  // one more: position max − keep drops out
        {60, 50, 0, {{0, 12}, {23, 59}}},     // keep = 37 of 50
        {10, 100, 0, {{0, 9}}},
        {135, 100, 5, {{0, 24}, {55, 129}}},  // skipped frames are not counted
        {3, 1, 0, {{0, 0}}},                  // nothing slides when nothing is kept
    };
    for (const WindowCase& c : cases) {
        Chain chain(c.chain);
        // Sized to exactly max, with no spare record behind the window.
        std::vector<FrameRecord> frames(c.max);
        uint32_t got = WalkFrameChain(chain.first(), c.skip, frames.data(), c.max);
        std::vector<uint32_t> expected;
        for (auto [from, to] : c.depthRuns)
            for (uint32_t d = from; d <= to; ++d)
                expected.push_back(d);
        // Has to stop the test on a mismatch, since the loop below indexes `expected` by `got`.
        ASSERT_EQ(got, expected.size()) << c.chain << " frames, max " << c.max;
        for (uint32_t i = 0; i < got; ++i) {
            EXPECT_EQ(frames[i].depth, expected[i]) << c.chain << "/" << c.max << " at " << i;
            // Depth starts at the first frame after the skipped ones, while the pc still counts
            // from the chain's start: with skip 5, depth 55 has pc 0x1000 + 60 = 0x103c.
            EXPECT_EQ(frames[i].pc, kFirstPc + c.skip + expected[i])
                << c.chain << "/" << c.max << " at " << i;
        }
    }
}

TEST(FrameChain, CorruptedChainEndsTheWalkAndKeepsTheFramesFound) {
    struct Case {
        const char* what;
        // Each lambda overwrites word 6, the saved pointer of frame 3; the value it returns is
        // just that of the assignment and goes unused.
        uint64_t (*corrupt)(Chain&);
        uint32_t frames;
    } cases[] = {
        // Frames 0..3 are read; the fourth frame's saved pointer is bad.
        {"points below", [](Chain& c) { return c.words()[6] = c.Address(2); }, 4},
        {"points at itself", [](Chain& c) { return c.words()[6] = c.Address(6); }, 4},
        {"misaligned", [](Chain& c) { return c.words()[6] = c.Address(8) + 4; }, 4},
        // Higher and aligned, so it is taken; reading through it then fails.
        {"unreadable", [](Chain& c) { return c.words()[6] = 0xfffffffffff00000ull; }, 5},
    };
    for (const Case& c : cases) {
        // Twenty frames fit into 32 records, so the window drops nothing and the count depends on
        // the broken link alone.
        Chain chain(20);
        c.corrupt(chain);
        FrameRecord frames[32];
        EXPECT_EQ(WalkFrameChain(chain.first(), 0, frames, 32), c.frames) << c.what;
    }
}

// A return address inside the trampoline tells the walker that a saved context lies right above
// it. The walk must go on from the registers in that context, not from F1, whose zero return
// address leads nowhere.
TEST(FrameChain, TrampolineFrameContinuesAtTheSavedContext) {
    uint64_t trampoline = zn::platform::SignalTrampolineAddress();
    ASSERT_NE(trampoline, 0u);
    // Rounded up to whole words, so that F1 begins behind the full context.
    constexpr size_t kContextWords = (sizeof(ucontext_t) + 7) / 8;
    // F0: [F1][trampoline][context ...]  F1: [F1 + 16][0]  B0: [B1][0x2001]  B1: [0][0]
    const size_t f1 = 2 + kContextWords + 2, b0 = f1 + 4, b1 = b0 + 2;
    std::vector<uint64_t> words(b1 + 2, 0);
    auto at = [&](size_t i) { return reinterpret_cast<uint64_t>(&words[i]); };
    words[0] = at(f1);
    words[1] = trampoline + 12;  // anywhere inside the trampoline
    words[f1] = at(f1 + 2);
    words[b0] = at(b1);
    words[b0 + 1] = 0x2001;
    ucontext_t context{};
    context.uc_mcontext.gregs[REG_RIP] = 0x2000;
    // Set apart from the frame pointer by 64 bytes, so that the checks below can tell which
    // register each value came from.
    context.uc_mcontext.gregs[REG_RSP] = static_cast<greg_t>(at(b0) - 64);
    context.uc_mcontext.gregs[REG_RBP] = static_cast<greg_t>(at(b0));
    // Copied once the registers are filled in, to the word directly after the return address in
    // words[1].
    std::memcpy(&words[2], &context, sizeof context);

    FrameRecord frames[8];
    uint32_t got = WalkFrameChain(FrameRecord{kFirstPc, at(0), 0, 0}, 0, frames, 8);
    ASSERT_EQ(got, 4u);
    EXPECT_EQ(frames[1].pc, trampoline + 12);
    // The stack pointer recorded here is the address of the slot that held the return address.
    EXPECT_EQ(frames[1].stackPointer, at(1));
    // This pc is the interrupted instruction itself, taken from the context; the next one, 0x2001,
    // is again an ordinary return address read from B0.
    EXPECT_EQ(frames[2].pc, 0x2000u);
    EXPECT_EQ(frames[2].stackPointer, at(b0) - 64);
    EXPECT_EQ(frames[2].framePointer, at(b0));
    EXPECT_EQ(frames[3].pc, 0x2001u);
}

TEST(Symbols, DemangleDropsOneOfTwoUnderscoresAndCopiesWhatItCannotRead) {
    struct Case {
        const char* symbol;
        const char* text;
        bool demangled;
    } cases[] = {
        {"__Z3foov", "foo()", true},
        {"_Z3foov", "foo()", true},
        {"_ZN4zeta5alphaEi", "zeta::alpha(int)", true},
        {"__notmangled", "__notmangled", false},
        {"", "", true},
        {nullptr, "", true},
    };
    for (const Case& c : cases) {
        // Filled beforehand, so the empty and null rows pass only if the call really writes an
        // empty string.
        char buffer[512] = "junk";
        EXPECT_EQ(DemangleSymbol(c.symbol, buffer, sizeof buffer), c.demangled) << c.text;
        EXPECT_STREQ(buffer, c.text);
    }
    // Room for three characters and the terminator, so "foo()" is cut to "foo".
    char small[4];
    DemangleSymbol("_Z3foov", small, sizeof small);
    EXPECT_STREQ(small, "foo");
    // A zero size leaves no room even for a terminator, yet the result still says that the name
    // was demangled.
    EXPECT_TRUE(DemangleSymbol("_Z3foov", small, 0));
}

// The numbers are those after ".so.", filled up with zeros to three parts: "libc.so.6" gives
// 6.0.0. Digits earlier in the name, as in "ld-linux-x86-64.so.2", do not count, and a name with
// nothing after ".so." gives 0.0.0.
TEST(Modules, VersionWithoutABundleComesFromTheLibraryFileName) {
    struct Case {
        const char* path;
        const char* version;
    } cases[] = {
        {"/usr/lib/x86_64-linux-gnu/libstdc++.so.6.0.30", "6.0.30"},
        {"/lib/x86_64-linux-gnu/libc.so.6", "6.0.0"},
        {"/lib64/ld-linux-x86-64.so.2", "2.0.0"},
        {"/usr/lib/libz.so.1.2", "1.2.0"},
        {"/opt/program", "0.0.0"},
        {"/opt/libodd.so.", "0.0.0"},
        {"", "0.0.0"},
    };
    for (const Case& c : cases) {
        char buffer[32];
        GetImageVersion(nullptr, c.path, buffer, sizeof buffer);
        EXPECT_STREQ(buffer, c.version) << c.path;
    }
}

// The part after the last slash is taken; when that part is empty, the whole path is kept.
TEST(Modules, IdentifierWithoutABundleIsTheFileName) {
    struct Case {
        const char* path;
        const char* identifier;
    } cases[] = {
        {"/lib/x86_64-linux-gnu/libc.so.6", "libc.so.6"},
        {"plain", "plain"},
        {"/trailing/", "/trailing/"},
    };
    for (const Case& c : cases) {
        char buffer[64];
        GetBundleIdentifier(nullptr, c.path, buffer, sizeof buffer);
        EXPECT_STREQ(buffer, c.identifier);
    }
    EXPECT_EQ(FindBundleForExecutable("/lib/x86_64-linux-gnu/libc.so.6"), nullptr);
}

// Unlike snprintf, the result is the number of characters stored: "10.20.30" has 8, of which 7 fit
// beside the terminator, so 7 comes back where snprintf would give 8.
TEST(FormatText, StoresWhatFitsAndCountsWhatWasStored) {
    char buffer[8];
    EXPECT_EQ(FormatText(buffer, sizeof buffer, "%s", "abc"), 3);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(FormatText(buffer, sizeof buffer, "%u.%u.%u", 10u, 20u, 30u), 7);
    EXPECT_STREQ(buffer, "10.20.3");
    EXPECT_EQ(FormatText(buffer, 0, "%s", "abc"), 0);
}

}  // namespace
