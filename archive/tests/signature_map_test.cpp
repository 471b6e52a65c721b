// The per-archive signature map: keys, growth and shrinking at their exact
// thresholds, and removal from the middle of a probe cluster.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "archive/SignatureMap.h"

namespace {

using Corvanth::Dunvex::SignatureMap;

struct Value {
    std::uint8_t bytes[16];
};

Value ValueOf(int n) {
    Value v;
    std::memset(v.bytes, n & 0xFF, sizeof v.bytes);
    return v;
}

std::string NameOf(int n) {
    return "Data\\File" + std::to_string(n) + ".bin";
}

TEST(SignatureMapKeys, KeysIgnoreCaseAndAreNeverZero) {
    EXPECT_EQ(SignatureMap::KeyOf("Data\\FILE.bin"), SignatureMap::KeyOf("data\\file.BIN"));
    EXPECT_NE(SignatureMap::KeyOf("data/file.bin"), SignatureMap::KeyOf("data\\file.bin"));
    EXPECT_NE(SignatureMap::KeyOf(""), 0u);
    EXPECT_EQ(SignatureMap::KeyOf("") & 0x3F, 0x3Fu);
    // Only the first 247 characters count.
    const std::string base(247, 'x');
    EXPECT_EQ(SignatureMap::KeyOf((base + "a").c_str()), SignatureMap::KeyOf((base + "b").c_str()));
    EXPECT_NE(SignatureMap::KeyOf((base.substr(1) + "a").c_str()),
              SignatureMap::KeyOf((base.substr(1) + "b").c_str()));
}

// Steps: insert (+n) or remove (-n); after each, the count and capacity expected.
TEST(SignatureMapCapacity, GrowsAndShrinksAtItsThresholds) {
    struct Step {
        int name;  // positive: insert, negative: remove
        std::uint32_t count;
        std::uint32_t capacity;
    };
    std::vector<Step> steps = {
        {1, 1, 8},   {2, 2, 8},  {3, 3, 8},  {4, 4, 8},  {5, 5, 8},
        {6, 6, 8},   {7, 7, 16},  // the seventh insert into 8 slots grows the map
        {7, 7, 16},               // an existing name is overwritten, not added
        {-1, 6, 16}, {-2, 5, 8},  // below 16 * 3 / 8 = 6: halved
        {-3, 4, 8},  {-4, 3, 8}, {-5, 2, 8}, {-6, 1, 8}, {-7, 0, 8},  // never below 8
    };
    SignatureMap map;
    std::map<int, int> expected;  // name -> value held
    int version = 0;
    for (const Step& s : steps) {
        if (s.name > 0) {
            ++version;
            ASSERT_TRUE(map.Insert(NameOf(s.name).c_str(), ValueOf(version).bytes));
            expected[s.name] = version;
        } else {
            EXPECT_TRUE(map.Remove(NameOf(-s.name).c_str()));
            EXPECT_FALSE(map.Remove(NameOf(-s.name).c_str())) << "removed twice";
            expected.erase(-s.name);
        }
        EXPECT_EQ(map.count(), s.count) << "after step " << s.name;
        EXPECT_EQ(map.capacity(), s.capacity) << "after step " << s.name;
        for (const auto& [name, value] : expected) {
            Value got;
            ASSERT_TRUE(map.Find(NameOf(name).c_str(), got.bytes)) << name;
            EXPECT_EQ(std::memcmp(got.bytes, ValueOf(value).bytes, 16), 0) << name;
        }
    }
    map.Clear();
    EXPECT_EQ(map.capacity(), 0u);
    Value got;
    EXPECT_FALSE(map.Find(NameOf(1).c_str(), got.bytes));
    EXPECT_FALSE(map.Remove(NameOf(1).c_str()));
}

TEST(SignatureMapRemoval, RemovingFromAClusterKeepsEveryOtherKeyFindable) {
    // A key's low six bits are always set, so in a map of 16 every key starts
    // at slot 15 and all entries form one cluster that wraps round the end.
    std::vector<std::string> all;
    for (int n = 0; n < 10; ++n) {
        all.push_back("c" + std::to_string(n));
        ASSERT_EQ(SignatureMap::KeyOf(all.back().c_str()) & 15, 15u);
    }
    for (std::size_t removed = 0; removed < all.size(); ++removed) {
        SignatureMap map;
        for (std::size_t i = 0; i < all.size(); ++i)
            ASSERT_TRUE(map.Insert(all[i].c_str(), ValueOf(static_cast<int>(i)).bytes));
        ASSERT_EQ(map.capacity(), 16u);
        ASSERT_TRUE(map.Remove(all[removed].c_str()));
        ASSERT_EQ(map.capacity(), 16u) << "the case needs the cluster walk, not a shrink";
        for (std::size_t i = 0; i < all.size(); ++i) {
            Value got;
            EXPECT_EQ(map.Find(all[i].c_str(), got.bytes), i != removed)
                << all[i] << " after removing " << removed;
        }
    }
}

}  // namespace
