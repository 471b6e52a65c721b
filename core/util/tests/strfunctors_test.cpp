/*
 * Checks comparison and hashing of C strings by their text, first as free functions and function
 * objects, then inside standard containers. Hash and equality have to be used in matching pairs,
 * both exact or both ignoring case, or equal keys could land in different buckets.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/util/StrFunctors.h"

namespace {

using namespace Corvanth::Util;

// Null equals nothing, not even another null, though comparing two nulls gives 0. A null key in an
// unordered container using this equality is therefore not found again. In the ordering null comes
// before the empty text.
TEST(StrFunctorsTest, NullRules) {
    const char* a = "a";
    std::string copy = "a";
    struct Case {
        const char* x;
        const char* y;
        bool equal, equalNoCase, less, lessNoCase;
        int compare, compareNoCase;
    };
    // "abc" against "ABD" shows the two orders disagree: by byte 'a' is above 'A', but without
    // case 'c' is below 'd'.
    const Case kCases[] = {
        {nullptr, nullptr, false, false, false, false, 0, 0},
        {nullptr, "", false, false, true, true, -1, -1},
        {"", nullptr, false, false, false, false, 1, 1},
        {"", "a", false, false, true, true, -1, -1},
        {a, a, true, true, false, false, 0, 0},
        {a, copy.c_str(), true, true, false, false, 0, 0},
        {"A", "a", false, true, true, false, -1, 0},
        {"abc", "ABD", false, false, false, true, 1, -1},
    };
    for (const auto& c : kCases) {
        // A std::string must not be built from null, so a placeholder stands in.
        SCOPED_TRACE(std::string(c.x ? c.x : "(null)") + " vs " + (c.y ? c.y : "(null)"));
        EXPECT_EQ(StrEqual(c.x, c.y), c.equal);
        EXPECT_EQ(StrEqualNoCase(c.x, c.y), c.equalNoCase);
        EXPECT_EQ(StrLess(c.x, c.y), c.less);
        EXPECT_EQ(StrLessNoCase(c.x, c.y), c.lessNoCase);
        // Only the sign of a comparison is promised, so it is reduced to -1, 0 or 1 before the
        // check.
        EXPECT_EQ((StrCompare(c.x, c.y) > 0) - (StrCompare(c.x, c.y) < 0), c.compare);
        EXPECT_EQ((StrCompareNoCase(c.x, c.y) > 0) - (StrCompareNoCase(c.x, c.y) < 0), c.compareNoCase);
        // The function objects behave as the free functions.
        EXPECT_EQ(Functor::StrEqual{}(c.x, c.y), c.equal);
        EXPECT_EQ(Functor::StrEqualNoCase{}(c.x, c.y), c.equalNoCase);
        EXPECT_EQ(Functor::StrLess{}(c.x, c.y), c.less);
        EXPECT_EQ(Functor::StrLessNoCase{}(c.x, c.y), c.lessNoCase);
        EXPECT_EQ(Functor::StrCompare{}(c.x, c.y), StrCompare(c.x, c.y));
        EXPECT_EQ(Functor::StrCompareNoCase{}(c.x, c.y), StrCompareNoCase(c.x, c.y));
    }
}

TEST(StrFunctorsTest, HashesValues) {
    EXPECT_EQ(StrHash("a"), 0xe40c292cu);
    EXPECT_EQ(StrHash(nullptr), 0x811c9dc5u);
    EXPECT_EQ(StrHashNoCase("a"), StrHash("A"));
    EXPECT_EQ(Functor::StrHash{}("a"), 0xe40c292cu);
    EXPECT_EQ(IntHash(12345), 12345u);
    // The value passes through unchanged, including bits above the low 32, so this line needs a
    // 64-bit size_t.
    EXPECT_EQ(Functor::IntHash{}(std::uint64_t{1} << 40), std::size_t{1} << 40);
}

// Keys that are equal under a container's equality are found through distinct
// pointers; the no-case pair folds keys together.
TEST(StrFunctorsTest, ContainersKeyedByText) {
    // The containers store only pointers, so these strings must outlive them and stay unmodified.
    // k1 and k3 hold the same text in separate buffers.
    std::string k1 = "Alpha", k2 = "alpha", k3 = "Alpha";
    std::unordered_map<const char*, int, Functor::StrHash, Functor::StrEqual> exact;
    exact[k1.c_str()] = 1;
    exact[k2.c_str()] = 2;
    EXPECT_EQ(exact.size(), 2u);
    EXPECT_EQ(exact.at(k3.c_str()), 1);

    std::unordered_set<const char*, Functor::StrHashNoCase, Functor::StrEqualNoCase> folded;
    folded.insert(k1.c_str());
    folded.insert(k2.c_str());
    EXPECT_EQ(folded.size(), 1u);
    EXPECT_EQ(folded.count("ALPHA"), 1u);

    // Keys go in out of order, so the result comes from StrLess alone. The empty key adds just a
    // comma, hence the two in a row after "(null)".
    std::map<const char*, int, Functor::StrLess> ordered;
    ordered["b"] = 2;
    ordered[""] = 1;
    ordered[nullptr] = 0;
    ordered["a"] = 3;
    std::string order;
    for (const auto& [key, value] : ordered) {
        order += key == nullptr ? "(null)," : std::string(key) + ",";
    }
    EXPECT_EQ(order, "(null),,a,b,");
}

}  // namespace
