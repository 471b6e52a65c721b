// Manifest text into the tables and back: the line rules, the items and their
// cross references, usage windows, the writer, and names that would leave the
// streaming root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "streaming/ManifestInfo.h"
#include "streaming/ManifestLoader.h"
#include "streaming/StorageId.h"
#include "streaming/StreamingContext.h"
#include "streaming/tests/ManifestTestSupport.h"
#include "tools/testsupport/TestSupport.h"

namespace Corvanth::Streaming {
namespace {

using Manifests::FileItem;
using Manifests::ServerItem;
using Manifests::TimeslotItem;
using Manifests::UsageWindow;
using Storage::GetStorageId;

// Times of day are held in nanoseconds, so a minute is 60,000,000,000; LL keeps the product from
// being computed in int, where it would overflow.
constexpr int64_t kMinute = 60LL * 1000 * 1000 * 1000;
constexpr int64_t At(int hours, int minutes) {
    return (hours * 60LL + minutes) * kMinute;
}

// Posted when a line splits into key and value but the key is not accepted; reading goes on.
// kLineFailed is for a line without an equals sign and ends the read.
const char kTagFailed[] = "ManifestInfo::ReadDirectFileFromBuffer - Tag Parsing failed";
const char kLineFailed[] = "ManifestInfo::ReadDirectFileFromBuffer - GetItemTag failed";

class ManifestText : public test::ManifestTest {
  protected:
    // Looks up by StorageId, so case and kind of separator do not matter, while Server compares
    // the name exactly. Both return a pointer into the table, which is good only until the entry
    // is removed or the tables are reset.
    const FileItem* File(const std::string& name) {
        auto it = Context()->fileItems.find(GetStorageId(name.c_str()));
        return it == Context()->fileItems.end() ? nullptr : &it->second;
    }
    const ServerItem* Server(const std::string& name) {
        auto it = Context()->serverItems.find(name);
        return it == Context()->serverItems.end() ? nullptr : &it->second;
    }
};

// One text and what reading it must leave behind. check runs after failed reads too, because the
// items read before the failure stay in the tables.
struct LexicalCase {
    const char* name;
    std::string text;
    bool ok;
    std::vector<std::string> posted;
    std::function<void(StreamingContext*)> check;
};

TEST_F(ManifestText, LinesFollowTheKeyAndValueRules) {
    // The NUL case gives its length, 9 + 1 + 9 = 19, because a string made from the bare literal
    // would already end at the NUL and test nothing.
    const std::vector<LexicalCase> cases = {
        {"the value is the text after the last equals sign",
         "server=s\r\nlocation=http://h/q?a=b\r\n",
         true,
         {},
         [](StreamingContext* c) { EXPECT_EQ(c->serverItems.at("s").location, "b"); }},
        {"keys match without case and both sides are trimmed",
         "server=s\r\n \t LOCATION \t=  x y \t\r\n  MaxRetry=7\n",
         true,
         {},
         [](StreamingContext* c) {
             EXPECT_EQ(c->serverItems.at("s").location, "x y");
             EXPECT_EQ(c->serverItems.at("s").maxRetry, 7);
         }},
        {"blank lines and lines of spaces are skipped",
         "\r\n\r\n   \t \nserver=s\n\r\n\n\rserver=t\n\n",
         true,
         {},
         [](StreamingContext* c) { EXPECT_EQ(c->serverItems.size(), 2u); }},
        {"a lone CR ends a line too",
         "server=s\rlocation=l\r",
         true,
         {},
         [](StreamingContext* c) { EXPECT_EQ(c->serverItems.at("s").location, "l"); }},
        {"a NUL ends the text",
         std::string("server=s\n\0server=t\n", 19),
         true,
         {},
         [](StreamingContext* c) { EXPECT_EQ(c->serverItems.size(), 1u); }},
        {"a line without an equals sign ends the read, keeping what came before",
         "server=s\nplain text\nserver=t\n",
         false,
         {kLineFailed},
         [](StreamingContext* c) {
             // A failed read does not undo itself: s stays. That is why LoadManifest has to empty
             // the tables before it turns to the fallback.
             EXPECT_EQ(c->serverItems.count("s"), 1u);
             EXPECT_EQ(c->serverItems.count("t"), 0u);
         }},
        {"version 1 fails the whole read without a message",
         "server=s\nversion=1\nserver=t\n",
         false,
         {},
         [](StreamingContext* c) {
             EXPECT_EQ(c->serverItems.count("s"), 1u);
             EXPECT_EQ(c->serverItems.count("t"), 0u);
         }},
        {"version 0 is accepted",
         "version=0\nserver=s\n",
         true,
         {},
         [](StreamingContext* c) { EXPECT_EQ(c->manifestVersion, 0); }},
        {"version 3 is accepted, and the last version read wins",
         "version=2\nserver=s\nversion=3\n",
         true,
         {},
         [](StreamingContext* c) { EXPECT_EQ(c->manifestVersion, 3); }},
        {"a header key inside an item does not end it",
         "server=s\nversion=3\nlocation=l\n",
         true,
         {},
         [](StreamingContext* c) { EXPECT_EQ(c->serverItems.at("s").location, "l"); }},
        {"a repeated file tag resets the item, whatever its case and separators",
         "file=d/f.bin\nname=a\nsize=5\ntag=x\nfile=D\\F.BIN\nname=b\n",
         true,
         {},
         [](StreamingContext* c) {
             // Both spellings give the same StorageId, so the second tag starts the entry afresh:
             // size goes from 5 back to 0 and the tag is gone.
             ASSERT_EQ(c->fileItems.size(), 1u);
             const FileItem& f = c->fileItems.begin()->second;
             EXPECT_EQ(f.itemName, "D\\F.BIN");
             EXPECT_EQ(f.name, "b");
             EXPECT_EQ(f.size, 0);
             EXPECT_TRUE(f.tags.empty());
         }},
        {"other names are compared exactly",
         "server=s\nlocation=l\nserver=S\n",
         true,
         {},
         [](StreamingContext* c) {
             EXPECT_EQ(c->serverItems.size(), 2u);
             EXPECT_EQ(c->serverItems.at("s").location, "l");
         }},
        {"an unknown key posts once for itself and once per later key of the item",
         "server=s\nlocation=l\nbogus=1\nmaxretry=3\ncandeactivate=1\nserver=t\nlocation=m\n",
         true,
         {kTagFailed, kTagFailed, kTagFailed},
         [](StreamingContext* c) {
             // The unknown key drops the current item until the next item line. maxretry and
             // candeactivate therefore find nothing to fill, and s keeps its defaults 5 and 0;
             // with bogus itself that makes three messages.
             EXPECT_EQ(c->serverItems.at("s").maxRetry, 5);
             EXPECT_EQ(c->serverItems.at("s").canDeactivate, 0);
             EXPECT_EQ(c->serverItems.at("t").location, "m");
         }},
        {"a key before any item is no item",
         "location=l\n=x\n",
         true,
         {kTagFailed, kTagFailed},
         [](StreamingContext* c) { EXPECT_TRUE(c->serverItems.empty()); }},
        {"numbers read like atoi",
         "file=f\nsize= 12abc\nflags=-3\npriority=x\nfileversion=+4\n",
         true,
         {},
         [](StreamingContext* c) {
             // Leading spaces and a sign are allowed, and reading stops at the first character
             // that is no digit. Text without digits gives 0, so priority=x becomes 0 and not the
             // default -1.
             const FileItem& f = c->fileItems.begin()->second;
             EXPECT_EQ(f.size, 12);
             EXPECT_EQ(f.flags, -3);
             EXPECT_EQ(f.priority, 0);
             EXPECT_EQ(f.fileVersion, 4);
         }},
        {"an empty text reads",
         "",
         true,
         {},
         [](StreamingContext* c) { EXPECT_TRUE(c->serverItems.empty()); }},
    };
    for (const LexicalCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        EXPECT_EQ(Read(c.text), c.ok);
        EXPECT_EQ(test::PostedMessages(), c.posted);
        EXPECT_EQ(Context()->manifestDigests.size(), 1u) << "one digest per text read";
        c.check(Context());
        TearDown();
    }
}

TEST_F(ManifestText, AMissingTransportFailsTheResolveOnlyFromVersionTwo) {
    const struct {
        const char* version;
        bool resolves;
    } cases[] = {{"", true}, {"version=0\n", true}, {"version=2\n", false}, {"version=3\n", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        SetUp();
        // With no version line the manifest counts as version 0, which tolerates a transport that
        // is not in the tables.
        ASSERT_TRUE(Read(std::string(c.version) + "file=f.bin\nsize=1\ntransportitem=none\n"));
        EXPECT_EQ(ResolveManifest(Context()), c.resolves);
        // The pointer is null even where the resolve succeeds, so a resolved file can still lack a
        // transport.
        EXPECT_EQ(File("f.bin")->transport, nullptr);
        EXPECT_TRUE(test::PostedMessages().empty()) << "the resolve posts nothing";
        TearDown();
    }
}

TEST_F(ManifestText, AFixtureWithEveryItemKindAnIncludeTimeSlotsAndTagsReadsFieldByField) {
    zn::test::TempDir dir;
    ASSERT_TRUE(zn::test::WriteFile(dir / "extra.txt",
                                    "serverpath=sp2\n\tpath=extra/\n"
                                    "parameter=mode\n\tvalue=fast\n"
                                    "version=2\n"));
    const std::string main =
        "version=1000\n"
        "transport=t\n\tmd5size=4096\n\tsplitsize=65536\n"
        "timeslot=night\n\tstarttime=22:00\n\tendtime=2:00\n\tusage=30\n"
        "server=a\n\tlocation=http://a.example/\n\ttimeslotid=night\n\tmaxretry=3\n\tcandeactivate=1\n"
        "server=b\n\tlocation=file:///srv/b/\n"
        "serverpath=sp\n\tpath=dl/v1/\n"
        "file=data/one.bin\n\tname=one.bin\n\tpath=sp\n\ttransportitem=t\n\tsize=1234567890123\n"
        "\tflags=6\n\tfileversion=9\n\tpriority=2\n\tvalidserver=b\n\tvalidserver=a\n\ttag=x\n\ttag=y\n"
        "manifest=" +
        dir / "extra.txt" +
        "\n"
        "\tname=renamed.bin\n"  // the include keeps the current item
        "file=two.bin\n\tname=two.bin\n\tpath=sp2\n\tsize=7\n";
    ASSERT_TRUE(zn::test::WriteFile(dir / "main.txt", main));
    ASSERT_TRUE(LoadManifest((dir / "main.txt").c_str(), dir.path().c_str(), nullptr));
    EXPECT_TRUE(test::PostedMessages().empty());

    StreamingContext* c = Context();
    EXPECT_EQ(c->manifestVersion, 2) << "the include's version was read last";
    EXPECT_EQ(c->manifestDigests.size(), 2u);

    const Manifests::TransportItem& t = c->transportItems.at("t");
    EXPECT_EQ(t.md5Size, 4096);
    EXPECT_EQ(t.splitSize, 65536);

    const TimeslotItem& night = c->timeslotItems.at("night");
    EXPECT_EQ(night.startTime, At(22, 0));
    EXPECT_EQ(night.endTime, At(2, 0));
    EXPECT_EQ(night.usage, 30);

    const ServerItem& a = *Server("a");
    EXPECT_EQ(a.location, "http://a.example/");
    EXPECT_EQ(a.timeslotIds, std::vector<std::string>{"night"});
    EXPECT_EQ(a.maxRetry, 3);
    EXPECT_EQ(a.canDeactivate, 1);
    // Each window holds from its start to the start of the next. The slot from 22:00 to 2:00 is
    // split at midnight: 30 from 0:00, back to 100 at 2:00, 30 again from 22:00 to the end of the
    // day.
    EXPECT_EQ(a.usageWindows, (std::vector<UsageWindow>{{0, 30}, {At(2, 0), 100}, {At(22, 0), 30}}));
    EXPECT_TRUE(a.active);
    EXPECT_EQ(a.chosenCount, 0);
    const ServerItem& b = *Server("b");
    EXPECT_EQ(b.location, "file:///srv/b/");
    EXPECT_EQ(b.maxRetry, 5);
    EXPECT_EQ(b.usageWindows, (std::vector<UsageWindow>{{0, 100}}));

    EXPECT_EQ(c->serverPathItems.at("sp").path, "dl/v1/");
    EXPECT_EQ(c->serverPathItems.at("sp2").path, "extra/");
    EXPECT_EQ(GetParameter(c, "mode"), "fast");
    // A missing parameter reads as an empty string, so callers cannot tell it from one with an
    // empty value.
    EXPECT_EQ(GetParameter(c, "missing"), "");

    const FileItem& one = *File("data/one.bin");
    EXPECT_EQ(one.itemName, "data/one.bin");
    EXPECT_EQ(one.name, "renamed.bin");
    EXPECT_EQ(one.path, "dl/v1/") << "resolved into the server path's text";
    EXPECT_EQ(one.pathItemName, "sp");
    EXPECT_EQ(one.localPath, dir / "data/one.bin");
    EXPECT_EQ(one.transportItem, "t");
    // Compares addresses: the file points at the entry in transportItems and holds no copy, so the
    // pointer lasts only as long as that entry.
    EXPECT_EQ(one.transport, &t);
    // Larger than 32 bits can hold, so the size has to be read as a 64-bit number.
    EXPECT_EQ(one.size, 1234567890123);
    EXPECT_EQ(one.flags, 6);
    EXPECT_EQ(one.fileVersion, 9);
    EXPECT_EQ(one.priority, 2);
    EXPECT_EQ(one.validServers, (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(one.tags, (std::vector<std::string>{"x", "y"}));
    EXPECT_TRUE(one.active);

    const FileItem& two = *File("two.bin");
    EXPECT_EQ(two.path, "extra/");
    EXPECT_EQ(two.transport, nullptr);
    // -1 is the priority of a file that names none, and the writer leaves such a line out.
    EXPECT_EQ(two.priority, -1);

    // The tag filter: every tag must be in the list.
    ApplyTagFilterToAll(c, {"x"});
    EXPECT_FALSE(File("data/one.bin")->active);
    EXPECT_TRUE(File("two.bin")->active) << "a file without tags is always active";
    ApplyTagFilterToAll(c, {"y", "x", "z"});
    EXPECT_TRUE(File("data/one.bin")->active);
    // An empty list is not a way to switch the filter off: every file with a tag becomes inactive.
    ApplyTagFilterToAll(c, {});
    EXPECT_FALSE(File("data/one.bin")->active);
}

TEST_F(ManifestText, AFileWithoutSizeIsNeitherResolvedNorListedNorWritten) {
    zn::test::TempDir dir;
    Context()->rootPath = dir.path();
    ASSERT_TRUE(Read("file=empty.bin\n\tpath=nowhere\nfile=full.bin\n\tsize=3\n"));
    EXPECT_TRUE(ResolveManifest(Context())) << "the missing server path of an empty file is not looked up";
    // path still holds the name from the manifest, as the resolve skipped this file; for a
    // resolved file it holds the server path's text.
    EXPECT_EQ(File("empty.bin")->path, "nowhere");
    EXPECT_EQ(ListStreamedPaths(Context()), std::vector<std::string>{dir / "full.bin"});
    ASSERT_TRUE(WriteManifest(Context(), (dir / "out.txt").c_str()));
    EXPECT_EQ(
        zn::test::ReadFile(dir / "out.txt"),
        "version=0\r\nfile=full.bin\r\n\tname=\r\n\tsize=3\r\n\tfileversion=0\r\n\tflags=0\r\n\tpath=\r\n");
}

TEST_F(ManifestText, MissingServerPathsAndTimeSlotsFailTheResolveButEveryStepRuns) {
    ASSERT_TRUE(
        Read("timeslot=off\n\tstarttime=8:00\n\tendtime=8:00\n\tusage=0\n"
             "server=a\n\ttimeslotid=gone\n\ttimeslotid=off\n"
             "serverpath=sp\n\tpath=p/\n"
             "file=x.bin\n\tsize=1\n\tpath=gone\n"
             "file=y.bin\n\tsize=1\n\tpath=sp\n"));
    // The missing path and the missing time slot decide the result, but neither stops the work:
    // y.bin and the slot named after the missing one are still handled.
    EXPECT_FALSE(ResolveManifest(Context()));
    EXPECT_EQ(File("y.bin")->path, "p/") << "files after the failure are still resolved";
    // For 8:00 to 8:00 the single window starts at 0:00 with usage 0, so nothing of the default
    // 100 is left.
    EXPECT_EQ(Server("a")->usageWindows, (std::vector<UsageWindow>{{0, 0}}))
        << "a slot with equal start and end covers the whole day";
    EXPECT_TRUE(test::PostedMessages().empty());
}

TEST_F(ManifestText, UsageWindowsFollowTheirMergeRules) {
    // 01:00-02:00 at 10 into 00:00 100, 03:00 50, 04:00 100: the found window moves to the end time.
    ServerItem server;
    server.usageWindows = {{0, 100}, {At(3, 0), 50}, {At(4, 0), 100}};
    // The first window that starts after 01:00 is the one at 03:00. It keeps its 50 and moves to
    // 02:00, where the new window ends, so no window restoring 100 is added there.
    Manifests::InsertUsageWindow(server, {At(1, 0), 10}, At(2, 0));
    EXPECT_EQ(server.usageWindows,
              (std::vector<UsageWindow>{{0, 100}, {At(1, 0), 10}, {At(2, 0), 50}, {At(4, 0), 100}}));

    // A slot over midnight on a fresh server.
    ServerItem night;
    TimeslotItem slot;
    slot.startTime = Manifests::ParseTimeOfDay("22:00");
    slot.endTime = Manifests::ParseTimeOfDay("2:00");
    slot.usage = 30;
    Manifests::MergeTimeslot(night, slot);
    EXPECT_EQ(night.usageWindows, (std::vector<UsageWindow>{{0, 30}, {At(2, 0), 100}, {At(22, 0), 30}}));
    // A window's own start already belongs to it: at 1:59 the usage is 30, at 2:00 it is 100.
    const struct {
        int64_t when;
        int32_t usage;
    } usages[] = {{0, 30},           {At(1, 59), 30}, {At(2, 0), 100},
                  {At(21, 59), 100}, {At(22, 0), 30}, {At(23, 59), 30}};
    for (const auto& u : usages)
        EXPECT_EQ(Manifests::GetServerUsage(night, u.when), u.usage) << u.when / kMinute << " minutes";
    night.active = false;
    EXPECT_EQ(Manifests::GetServerUsage(night, At(3, 0)), 0) << "an inactive server has no usage";

    // A found window that starts after the end time is moved back to it.
    ServerItem moved;
    moved.usageWindows = {{0, 100}, {At(10, 0), 40}};
    Manifests::InsertUsageWindow(moved, {At(5, 0), 20}, At(6, 0));
    EXPECT_EQ(moved.usageWindows, (std::vector<UsageWindow>{{0, 100}, {At(5, 0), 20}, {At(6, 0), 40}}));

    // The moved window swallows the windows it now covers, taking their usage.
    ServerItem covered;
    covered.usageWindows = {{0, 100}, {At(3, 0), 50}, {At(4, 0), 70}, {At(5, 0), 90}, {At(8, 0), 100}};
    // The window at 3:00 moves to 6:00 and passes those at 4:00 and 5:00. Both are removed, and
    // the usage of the last one, 90, replaces its 50. The window at 8:00 is beyond the end time
    // and stays.
    Manifests::InsertUsageWindow(covered, {At(2, 0), 10}, At(6, 0));
    EXPECT_EQ(covered.usageWindows,
              (std::vector<UsageWindow>{{0, 100}, {At(2, 0), 10}, {At(6, 0), 90}, {At(8, 0), 100}}));

    // An empty list, and a window after every other: the restoring window is 100.
    ServerItem empty;
    empty.usageWindows.clear();
    // No window is later than 1:00, so one is added at 3:00 with 100. Nothing is put at 0:00, so a
    // list that starts empty may begin later in the day. The second call finds only earlier
    // windows and adds 10:00 in the same way.
    Manifests::InsertUsageWindow(empty, {At(1, 0), 5}, At(3, 0));
    Manifests::InsertUsageWindow(empty, {At(9, 0), 5}, At(10, 0));
    EXPECT_EQ(empty.usageWindows,
              (std::vector<UsageWindow>{{At(1, 0), 5}, {At(3, 0), 100}, {At(9, 0), 5}, {At(10, 0), 100}}));
}

TEST_F(ManifestText, TimesOfDayReadHoursAndMinutesOnTheFirstDayOf2000) {
    // Minutes are optional and text without digits gives 0. Neither part is held to its range:
    // 1:75 is 60 + 75 = 135 minutes, or 2:15, and 25:10 goes past the end of the day.
    const struct {
        const char* text;
        int64_t time;
    } cases[] = {{"0:00", 0},          {"8:30", At(8, 30)},   {"8", At(8, 0)},     {"", 0},
                 {"24:00", At(24, 0)}, {"25:10", At(25, 10)}, {"1:75", At(2, 15)}, {"x", 0}};
    for (const auto& c : cases)
        EXPECT_EQ(Manifests::ParseTimeOfDay(c.text), c.time) << c.text;
}

TEST_F(ManifestText, TheWriterPutsEachKindInItsOrderWithTabsAndCrLf) {
    zn::test::TempDir dir;
    Context()->rootPath = dir.path();
    // The four kinds that get written come in the reverse of the writer's order, so output that
    // just followed the input would fail.
    ASSERT_TRUE(
        Read("version=2\n"
             "timeslot=slot\n\tstarttime=1:00\n\tendtime=2:00\n\tusage=5\n"
             "parameter=p\n\tvalue=v\n"
             "file=b.bin\n\tname=b\n\tsize=2\n\tpath=sp\n\tpriority=-1\n"
             "file=a.bin\n\tname=a\n\tsize=1\n\tpath=sp\n\ttransportitem=t\n\tpriority=0\n\ttag=x\n\ttag=y\n"
             "\tvalidserver=s\n"
             "serverpath=sp\n\tpath=dl/\n"
             "server=s\n\tlocation=http://s/\n\ttimeslotid=slot\n\tmaxretry=2\n\tcandeactivate=1\n"
             "transport=t\n\tmd5size=16\n\tsplitsize=64\n"));
    ASSERT_TRUE(ResolveManifest(Context()));
    ASSERT_TRUE(WriteManifest(Context(), (dir / "out.txt").c_str()));
    // Files go in StorageId order: b.bin was named first.
    ASSERT_LT(GetStorageId("b.bin"), GetStorageId("a.bin"));
    // path is written as sp although the resolve has put dl/ in its place: the file keeps the
    // server path's name for this. Priority -1 is left out but 0 is written. Time slots,
    // parameters, validserver and all server lines but location are dropped.
    EXPECT_EQ(zn::test::ReadFile(dir / "out.txt"),
              "version=2\r\n"
              "transport=t\r\n\tmd5size=16\r\n\tsplitsize=64\r\n"
              "server=s\r\n\tlocation=http://s/\r\n"
              "serverpath=sp\r\n\tpath=dl/\r\n"
              "file=b.bin\r\n\tname=b\r\n\tsize=2\r\n\tfileversion=0\r\n\tflags=0\r\n\tpath=sp\r\n"
              "file=a.bin\r\n\tname=a\r\n\tsize=1\r\n\tfileversion=0\r\n\tflags=0\r\n\tpath=sp\r\n"
              "\ttransportitem=t\r\n\tpriority=0\r\n\ttag=x\r\n\ttag=y\r\n");

    // No items: the version line alone.
    ResetManifest(Context());
    ASSERT_TRUE(WriteManifest(Context(), (dir / "empty.txt").c_str()));
    EXPECT_EQ(zn::test::ReadFile(dir / "empty.txt"), "version=0\r\n");

    // A file that cannot be made.
    EXPECT_FALSE(WriteManifest(Context(), (dir / "no/such/folder/out.txt").c_str()));
}

TEST_F(ManifestText, AnItemLongerThanItsBufferIsCutAt1023Characters) {
    zn::test::TempDir dir;
    Context()->rootPath = dir.path();
    const std::string longTag(600, 't');
    ASSERT_TRUE(Read("file=f.bin\n\tsize=1\n\ttag=" + longTag + "\n\ttag=" + longTag + "\n"));
    // 1024 bytes hold 1023 characters and the closing NUL. The two tags alone have 1200, so the
    // text must be cut within them, and it must still end with a NUL for the string below to be
    // built.
    char text[1024];
    File("f.bin")->Write(text, sizeof text);
    EXPECT_EQ(std::string(text).size(), 1023u);
    EXPECT_TRUE(std::string(text).starts_with("file=f.bin\r\n\tname=\r\n"));
}

TEST_F(ManifestText, NamesThatWouldLeaveTheRootMakeNoFileItem) {
    zn::test::TempDir dir;
    Context()->rootPath = dir.path();
    std::string longWay = "a/";
    // The finished name has 2 + 600 * 2 + 5 = 1207 characters and never climbs out of the root;
    // its length alone is why it is refused.
    for (int i = 0; i < 600; ++i)
        longWay += "./";
    longWay += "b.bin";  // joined to the root it is cut, and the cut names "a"
    // A name is refused for a parent step with either separator, for an absolute path, or for
    // naming no file below the root at all, as the empty name, the single dot and a/.. do.
    const std::string refused[] = {"../x", "a/../../x", "..\\x",     "/abs/x", "",
                                   ".",    "a/..",      "x/\\..\\y", longWay};
    std::string text;
    for (const std::string& name : refused)
        text += "file=" + name + "\n\tsize=1\n";
    // Two dots count as a parent step only when they are a whole path part, so ..hidden and e..
    // are ordinary folders.
    text += "file=a/b/c.bin\n\tsize=1\nfile=..hidden/d.bin\n\tsize=1\nfile=e..\\f.bin\n\tsize=1\n";
    ASSERT_TRUE(Read(text)) << "refused names are skipped, reading goes on";
    // The trace keeps the newest 16 entries; its depth counts them all.
    ASSERT_NE(Debug::GetErrorTrace(), nullptr);
    // Nine names with two messages each make 18. depth starts at 0, so the newest entry has 17,
    // even though only 16 entries are still there.
    EXPECT_EQ(Debug::GetErrorTrace()->depth + 1, static_cast<int>(2 * std::size(refused)))
        << "each refused tag posts, and so does its size line";
    for (const std::string& message : test::PostedMessages())
        EXPECT_EQ(message, kTagFailed);

    ASSERT_TRUE(ResolveManifest(Context()));
    EXPECT_EQ(Context()->fileItems.size(), 3u);
    for (const std::string& name : refused)
        EXPECT_EQ(Context()->fileItems.count(GetStorageId(name.c_str())), 0u) << name;
    std::vector<std::string> paths = ListStreamedPaths(Context());
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths,
              (std::vector<std::string>{dir / "..hidden/d.bin", dir / "a/b/c.bin", dir / "e../f.bin"}));
    EXPECT_TRUE(ListDirectoryFiles(Context(), dir.path().c_str()).empty());
    std::vector<std::string> folders = ListSubdirectories(Context(), dir.path().c_str());
    std::sort(folders.begin(), folders.end());
    // Only folders that directly hold a file are listed: a/b/ appears, but not a/ on its own.
    EXPECT_EQ(folders, (std::vector<std::string>{"..hidden/", "a/b/", "e../"}));

    // Without a root the working directory is the root.
    SetUp();
    ASSERT_TRUE(Read("file=../up.bin\n\tsize=1\nfile=here.bin\n\tsize=1\n"));
    EXPECT_EQ(Context()->fileItems.size(), 1u);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(File("here.bin")->localPath, std::string(cwd) + "/here.bin");
}

TEST_F(ManifestText, ListingsGoByFolderWithoutCaseAndKeepSubfolderSeparators) {
    zn::test::TempDir dir;
    Context()->rootPath = dir.path();
    ASSERT_TRUE(
        Read("file=a/b\n\tsize=1\n\tname=b\n\tpath=p/\n\tflags=3\n"
             "file=A/c/d\n\tsize=1\n"
             "file=a/zero\n"
             "file=a/off\n\tsize=1\n\ttag=t\n"
             "file=a/negative\n\tsize=-1\n"));
    // The empty tag list turns off a/off, and a/zero has no size, so both are out of the listings
    // below.
    ApplyTagFilterToAll(Context(), {});
    // A/c/d lies one folder deeper and a/negative has a size below 0, which leaves b alone. The
    // folder matches in either case and with or without a slash at its end.
    EXPECT_EQ(ListDirectoryFiles(Context(), (dir / "a").c_str()), std::vector<std::string>{"b"});
    EXPECT_EQ(ListDirectoryFiles(Context(), (dir / "A/").c_str()), std::vector<std::string>{"b"});
    EXPECT_EQ(ListSubdirectories(Context(), dir.path().c_str()), (std::vector<std::string>{"a/", "A/c/"}))
        << "a file of negative size counts here but not in ListDirectoryFiles";

    std::vector<std::string> remote;
    // The remote path is the server path and the name joined, p/ and b; the two files with neither
    // give an empty one. The callback's strings are copied into the vector, so the test does not
    // depend on how long info lives.
    EXPECT_TRUE(ForEachStreamedFile(
        Context(),
        [](void* list, const StreamedFileInfo* info) {
            static_cast<std::vector<std::string>*>(list)->push_back(info->remotePath);
            return true;
        },
        &remote));
    EXPECT_EQ(remote, (std::vector<std::string>{"p/b", "", ""})) << "a/b, A/c/d and a/negative";
    EXPECT_FALSE(ForEachStreamedFile(
        Context(), [](void*, const StreamedFileInfo*) { return false; }, nullptr));
    const std::vector<StreamedFileInfo> files = ListStreamedFiles(Context());
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(std::string(files[0].localPath), dir / "a/b");
    EXPECT_EQ(files[0].flags, 3);
    EXPECT_EQ(files[0].size, 1);
}

TEST_F(ManifestText, TheTablesCanBeSetAndQueriedDirectly) {
    zn::test::TempDir dir;
    StreamingContext* c = Context();
    Manifests::TransportItem t("orig");
    t.md5Size = 8;
    t.splitSize = 32;
    SetTransport(c, "data.bin", t);
    SetServerPath(c, "data.bin", "dl/");
    ServerItem s("s");
    s.location = "http://127.0.0.1:1/";
    SetServer(c, "s", s);
    c->servers->Lock();
    EXPECT_EQ(c->servers->Servers().size(), 1u);
    c->servers->Unlock();
    SetParameterInt(c, "n", -42);
    EXPECT_EQ(GetParameter(c, "n"), "-42");

    FileItem f("data.bin");
    f.size = 5;
    const Storage::StorageId id = GetStorageId("data.bin");
    // The transport and the server path have to be in the tables before this call, since it looks
    // for entries named like the file. It stores only their names: path is data.bin here and not
    // dl/.
    SetFileItem(c, id, f);
    EXPECT_EQ(c->fileItems.at(id).transportItem, "data.bin") << "a transport named like the file binds";
    EXPECT_EQ(c->fileItems.at(id).path, "data.bin") << "and so does a server path";
    EXPECT_EQ(FindTransport(c, "data.bin")->md5Size, 8);
    EXPECT_EQ(FindTransport(c, "none"), nullptr);

    // DATA.BIN reaches the entry made as data.bin. Both calls replace names only, and other and sp
    // need not exist in the tables.
    SetFileTransport(c, "DATA.BIN", "other");
    SetFilePath(c, "data.bin", "sp");
    EXPECT_EQ(c->fileItems.at(id).transportItem, "other");
    EXPECT_EQ(c->fileItems.at(id).path, "sp");
    EXPECT_EQ(GetFileTransport(c, id), nullptr) << "nothing is resolved again";

    // FindFileByKey sees active files and GetInactiveFileItem inactive ones, so switching the
    // active state moves the file from one to the other.
    EXPECT_EQ(FindFileByKey(c, "Data.Bin"), &c->fileItems.at(id));
    EXPECT_EQ(GetInactiveFileItem(c, id), nullptr);
    SetFileActive(c, id, false);
    EXPECT_EQ(FindFileByKey(c, "data.bin"), nullptr);
    EXPECT_EQ(GetInactiveFileItem(c, id), &c->fileItems.at(id));
    EXPECT_EQ(GetFileURL(c, id), "") << "an inactive file has no URL";
    c->fileItems.at(id).SetFileVersion(3);
    EXPECT_EQ(c->fileItems.at(id).GetFileVersion(), 3);
    RemoveFile(c, id);
    EXPECT_TRUE(c->fileItems.empty());
}

}  // namespace
}  // namespace Corvanth::Streaming
