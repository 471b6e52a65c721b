#include "platform/PropertyList.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "tools/testsupport/TestSupport.h"

namespace zn::platform {
namespace {

PlistValue Sample() {
    PlistValue d = PlistValue::MakeDict();
    d.Set("CFBundleExecutable", PlistValue::String("argv-echo"));
    d.Set("Text", PlistValue::String("a <b> & \"c\"\nline two\r\nend\ttab"));
    d.Set("Count", PlistValue::Integer(-9223372036854775807LL - 1));
    d.Set("Big", PlistValue::Integer(9223372036854775807LL));
    d.Set("Yes", PlistValue::Boolean(true));
    d.Set("No", PlistValue::Boolean(false));
    d.Set("Empty", PlistValue::MakeArray());
    d.Set("Nested", PlistValue::MakeArray({PlistValue::String("x"), PlistValue::MakeDict(),
                                           PlistValue::MakeDict({{"k", PlistValue::Integer(1)}})}));
    return d;
}

TEST(PropertyList, WrittenDocumentReadsBackEqual) {
    PlistValue in = Sample();
    PlistValue out;
    ASSERT_TRUE(ParsePlist(WritePlist(in), &out));
    EXPECT_EQ(in, out);
    // Keys keep their document order.
    ASSERT_EQ(out.dict().size(), in.dict().size());
    EXPECT_EQ(out.dict()[0].first, "CFBundleExecutable");
    EXPECT_EQ(out.dict().back().first, "Nested");
}

TEST(PropertyList, ReadsHandWrittenDocumentWithDoctypeAndEntities) {
    const char* doc = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist SYSTEM "file:///nonexistent/plist.dtd">
<plist version="1.0">
<dict>
  <key>Name</key><string>Fix&amp;ture &#x41;</string>
  <key>Number</key><integer> +42 </integer>
  <key>Flag</key><true/>
  <key>Empty</key><string/>
</dict>
</plist>
)";
    PlistValue v;
    ASSERT_TRUE(ParsePlist(doc, &v));
    EXPECT_EQ(v.FindString("Name"), "Fix&ture A");
    ASSERT_NE(v.Find("Number"), nullptr);
    EXPECT_EQ(v.Find("Number")->integer(), 42);
    EXPECT_TRUE(v.Find("Flag")->boolean());
    EXPECT_EQ(v.FindString("Empty", "fallback"), "");
    EXPECT_EQ(v.FindString("Missing", "fallback"), "fallback");
    EXPECT_EQ(v.FindString("Number", "not a string"), "not a string");
}

TEST(PropertyList, MalformedDocumentsAreRefusedAndLeaveTheOutputAlone) {
    const char* cases[] = {
        "",
        "<plist>",                                                // unterminated
        "<dict></dict>",                                          // no <plist> root
        "<plist></plist>",                                        // no value
        "<plist><string>a</string><string>b</string></plist>",    // two values
        "<plist><dict><key>a</key></dict></plist>",               // key without value
        "<plist><dict><string>a</string></dict></plist>",         // value without key
        "<plist><dict><key>a</key><key>b</key></dict></plist>",   // two keys in a row
        "<plist><integer>12x</integer></plist>",                  // not a number
        "<plist><integer>9223372036854775808</integer></plist>",  // does not fit
        "<plist><integer></integer></plist>",                     // empty number
        "<plist><real>1.5</real></plist>",                        // kind we do not read
        "<plist><string>a<string>b</string></string></plist>",    // element inside a scalar
        "<plist><array>stray</array></plist>",                    // text between elements
        "<plist><string>a</string></plist><plist/>",              // second root
    };
    for (const char* doc : cases) {
        PlistValue v = PlistValue::String("untouched");
        EXPECT_FALSE(ParsePlist(doc, &v)) << doc;
        EXPECT_EQ(v, PlistValue::String("untouched")) << doc;
    }
}

// A document of `levels` arrays one inside the other, the innermost holding `inner`.
std::string NestedArrays(int levels, const std::string& inner = "") {
    std::string doc = "<plist>";
    for (int i = 0; i < levels; ++i)
        doc += "<array>";
    doc += inner;
    for (int i = 0; i < levels; ++i)
        doc += "</array>";
    return doc + "</plist>";
}

// `levels` one-element arrays one inside the other, built without copying.
PlistValue NestedValue(int levels) {
    PlistValue v = PlistValue::Boolean(true);
    for (int i = 0; i < levels; ++i) {
        PlistValue::Array items;
        items.push_back(std::move(v));
        v = PlistValue::MakeArray(std::move(items));
    }
    return v;
}

TEST(PropertyList, DeeplyNestedFileIsRefusedWithoutCrashing) {
    // 100 000 levels: about 1.5 MB, the size of file anyone could leave in the
    // temporary folder where the launch arguments are read.
    zn::test::TempDir dir;
    const std::string path = dir / "deep.plist";
    ASSERT_TRUE(zn::test::WriteFile(path, NestedArrays(100000)));
    PlistValue v = PlistValue::String("untouched");
    EXPECT_FALSE(ReadPlistFile(path, &v));
    EXPECT_EQ(v, PlistValue::String("untouched"));
}

TEST(PropertyList, NestingIsReadUpToTheLimitAndRefusedBeyond) {
    PlistValue v;
    ASSERT_TRUE(ParsePlist(NestedArrays(kMaxPlistNesting, "<true/>"), &v));
    EXPECT_EQ(v, NestedValue(kMaxPlistNesting));
    // The written form of the deepest readable value reads back the same.
    PlistValue back;
    ASSERT_TRUE(ParsePlist(WritePlist(v), &back));
    EXPECT_EQ(back, v);
    EXPECT_FALSE(ParsePlist(NestedArrays(kMaxPlistNesting + 1), &v));

    // Dictionaries count as levels too.
    std::string dicts = "<plist>";
    for (int i = 0; i < kMaxPlistNesting; ++i)
        dicts += i % 2 ? "<dict><key>k</key>" : "<array>";
    dicts += "<dict/>";
    for (int i = kMaxPlistNesting - 1; i >= 0; --i)
        dicts += i % 2 ? "</dict>" : "</array>";
    dicts += "</plist>";
    EXPECT_FALSE(ParsePlist(dicts, &v));
    EXPECT_TRUE(ParsePlist(dicts.replace(dicts.find("<dict/>"), 7, "<true/>"), &v));
}

// Runs `fn` on a thread with a 256 KiB stack: one frame per level of a value
// 100 000 levels deep overflows it in every build.
void OnSmallStack(const std::function<void()>& fn) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 << 10), 0);
    pthread_t thread;
    auto run = [](void* f) -> void* {
        (*static_cast<const std::function<void()>*>(f))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&fn)), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

TEST(PropertyList, DeepValueBuiltInCodeIsDestroyedAndWrittenOnASmallStack) {
    OnSmallStack([] {
        { PlistValue deep = NestedValue(100000); }

        // The text grows with the depth, not with its square: beyond the
        // nesting limit the lines get no more tabs.
        constexpr int kLevels = 10000;
        const std::string text = WritePlist(NestedValue(kLevels));
        const size_t perLevel = 2 * (kMaxPlistNesting + sizeof "</array>\n");
        EXPECT_LE(text.size(), kLevels * perLevel + 200);
        EXPECT_EQ(text.find("<array>"), text.find("\n<array>") + 1);  // the root is not indented
        EXPECT_NE(text.find("\n" + std::string(kMaxPlistNesting, '\t') + "<array>"), std::string::npos);
        EXPECT_EQ(text.find(std::string(kMaxPlistNesting + 1, '\t')), std::string::npos);
    });
}

TEST(PropertyList, SetReplacesInPlaceAndEraseRemoves) {
    PlistValue d = PlistValue::MakeDict();
    d.Set("a", PlistValue::Integer(1));
    d.Set("b", PlistValue::Integer(2));
    d.Set("a", PlistValue::Integer(3));
    ASSERT_EQ(d.dict().size(), 2u);
    EXPECT_EQ(d.dict()[0].first, "a");
    EXPECT_EQ(d.dict()[0].second.integer(), 3);
    EXPECT_TRUE(d.Erase("a"));
    EXPECT_FALSE(d.Erase("a"));
    EXPECT_EQ(d.Find("a"), nullptr);
    ASSERT_EQ(d.dict().size(), 1u);
}

TEST(PropertyList, AtomicWriteReplacesTheFileAndLeavesNoTemporary) {
    zn::test::TempDir dir;
    std::string path = dir / "doc.plist";
    ASSERT_TRUE(zn::test::WriteFile(path, "old"));
    ASSERT_TRUE(WritePlistFileAtomic(path, Sample()));
    PlistValue back;
    ASSERT_TRUE(ReadPlistFile(path, &back));
    EXPECT_EQ(back, Sample());
    // Only the document itself remains in the folder.
    std::string listing;
    zn::test::RunCommand({"ls", "-A", dir.path()}, false, &listing);
    EXPECT_EQ(listing, "doc.plist\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    mode_t mask = umask(022);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST(PropertyList, AtomicWriteIntoMissingFolderFails) {
    zn::test::TempDir dir;
    EXPECT_FALSE(WritePlistFileAtomic(dir / "no/such/doc.plist", Sample()));
    PlistValue v;
    EXPECT_FALSE(ReadPlistFile(dir / "absent.plist", &v));
}

}  // namespace
}  // namespace zn::platform
