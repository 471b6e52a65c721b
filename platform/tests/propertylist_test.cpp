#include "platform/PropertyList.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
