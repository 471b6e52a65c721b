// The handle table on one thread: handle layout, the closing protocol and its
// stale-handle errors, views holding their parents, the teardown order and the
// archive log, and the library settings.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "archive/ArchiveGlobals.h"
#include "archive/DunvexModule.h"
#include "archive/tests/ArchiveFixtures.h"
#include "core/debug/ThreadErrorState.h"
#include "tools/testsupport/TestSupport.h"

namespace {

using namespace Corvanth::Dunvex;
using zn::archive_test::OpenArchive;

// Exercises the handle table from a single thread, from the packing of a handle through lookup and
// close to the teardown log and the library settings. A test makes a record with NewArchive, gives
// it a slot through OpenArchive or AllocateArchiveHandle, and then watches what lookups, releases
// and closes return and which error they leave. Slots, settings, teardown hooks and the error
// trace are state of the process, so tests that change a hook or the log path put it back before
// they end.
std::string NewestPost() {
    const Corvanth::Debug::ErrorTraceEntry* e = Corvanth::Debug::GetErrorTrace();
    return e != nullptr && e->message != nullptr ? e->message : "";
}

// Counts matches by searching again one character after the last hit, so overlapping matches count
// too: "aa" occurs twice in "aaa". An empty search string would match at each position.
int CountOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The expected values follow from priority << 48 | serial << 8 | slot. Serial 0x80000001 moves up
// to 0x8000000100, and slot 5 fills the low byte, which gives 0x8000000105.
TEST(ArchiveHandleLayout, KnownSerialsAndPriorities) {
    struct Case {
        std::uint32_t priority;
        std::uint32_t serial;
        std::uint32_t slot;
        ArchiveHandle expected;
    };
    const Case cases[] = {
        {0, 0x80000000u, 0, 0x0000008000000000ull},  // slot 0 is still not handle 0
        {0, 0x80000001u, 5, 0x0000008000000105ull},
        {7, 0x80123456u, 0xAB, 0x00070080123456ABull},
        {65535, 0x81000000u, 255, 0xFFFF0081000000FFull},  // the serial's top byte lands in the high word
        {65536, 0x80000000u, 1, 0},                        // priorities above 65535 give no handle
        {0xFFFFFFFFu, 0x80000000u, 1, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MakeArchiveHandle(c.priority, c.serial, c.slot), c.expected)
            << std::hex << c.priority << " " << c.serial << " " << c.slot;
    }
}

// Priority holds the top 16 bits, so comparing handles as plain numbers compares priorities first.
// Even a large serial in the last slot, 0x0001008FFFFFFFFF, stays below 0x0002008000000000.
TEST(ArchiveHandleLayout, HigherPrioritySortsHigher) {
    EXPECT_LT(MakeArchiveHandle(1, 0x8FFFFFFFu, 255), MakeArchiveHandle(2, 0x80000000u, 0));
}

// The low byte of the handle is the index into the slot array. The lookup passes false and so
// takes no reference, which is why the count still reads 1 afterwards.
TEST(ArchiveHandles, AllocatedHandleNamesTheRecordAndItsSlot) {
    DvxArchive* a = NewArchive(3);
    OpenArchive open(a);
    const ArchiveHandle h = open.handle();
    EXPECT_EQ(h >> 48, 3u);
    EXPECT_EQ(h, MakeArchiveHandle(3, a->serial, static_cast<std::uint32_t>(h & 0xFF)));
    EXPECT_EQ(GetArchivePtr(h, false), a);
    EXPECT_EQ(GetArchiveGlobals()->slots[h & 0xFF].references.load(), 1);
}

// Allocation succeeds and occupies a slot although the priority does not fit into 16 bits. With
// handle 0 the record can be neither looked up nor closed, so the test must empty its slot by hand
// before it frees the record.
TEST(ArchiveHandles, PriorityAboveRangeGivesHandleZero) {
    DvxArchive* a = NewArchive(65536);
    ASSERT_TRUE(AllocateArchiveHandle(GetArchiveGlobals(), a));
    EXPECT_EQ(a->handle, 0u);
    SFileSetLastError(0);
    EXPECT_EQ(GetArchivePtr(0, true), nullptr);
    EXPECT_EQ(SFileGetLastError(), 0u) << "handle 0 fails without an error";
    EXPECT_FALSE(SFileCloseArchive(0));
    // The slot is found by searching: the handle itself names slot 0.
    for (HandleSlot& slot : GetArchiveGlobals()->slots) {
        // The slot has to be emptied before FreeArchive below, or the table would go on pointing
        // at freed memory.
        if (slot.archive.load() == a) {
            slot.archive.store(nullptr);
            slot.references.store(0);
        }
    }
    FreeArchive(a);
}

// The three parts make a well-formed handle: priority 0, serial 0x80123456, slot 0x42. No record
// carries it, so the lookup fails and, unlike handle 0, sets an error and posts it.
TEST(ArchiveHandles, UnknownHandleFailsWithInvalidHandle) {
    SFileSetLastError(0);
    EXPECT_EQ(GetArchivePtr(0x0000008000000000ull | 0x12345600ull | 0x42, true), nullptr);
    EXPECT_EQ(SFileGetLastError(), kErrorInvalidHandle);
    EXPECT_EQ(NewestPost(), "GetArchivePtr - SFILE_ERROR_INVALID_HANDLE");
}

// Separates the two counts of a record. The first close ends its one open, while the reference in
// held keeps the record in its slot. A further close can therefore still find the record but has
// no open left to end.
TEST(ArchiveClose, SecondCloseWhileReferencedIsStale) {
    DvxArchive* a = NewArchive(0);
    std::strcpy(a->name, "stale.dvx");
    OpenArchive open(a);
    const ArchiveHandle h = open.handle();
    // Passing true takes a reference, which the ReleaseArchivePtr call further down gives back.
    // Without it the first close would already tear the record down.
    DvxArchive* held = GetArchivePtr(h, true);
    ASSERT_EQ(held, a);
    ASSERT_TRUE(SFileCloseArchive(h));
    // Still referenced: lookups succeed, but a second close is refused.
    EXPECT_EQ(GetArchivePtr(h, false), a);
    SFileSetLastError(0);
    EXPECT_TRUE(SFileCloseArchive(h)) << "the stale close releases its own lookup and reports that";
    EXPECT_EQ(SFileGetLastError(), kErrorInvalidHandle);
    EXPECT_EQ(NewestPost(), "SFileCloseArchive - Stale Archive Handle - stale.dvx");
    EXPECT_EQ(a->openCount.load(), 0);
    EXPECT_TRUE(ReleaseArchivePtr(held));  // the last reference tears it down
    SFileSetLastError(0);
    // With the record gone, the close fails in the lookup itself and returns false, unlike the
    // stale close above.
    EXPECT_FALSE(SFileCloseArchive(h));
    EXPECT_EQ(SFileGetLastError(), kErrorInvalidHandle);
}

// An old handle must not reach the record that now sits in its slot. Only the serial tells the two
// apart, as both handles have priority 0 and the same low byte.
TEST(ArchiveClose, CloseAfterTheSlotWasReusedIsInvalid) {
    // The OpenArchive lives only inside the lambda, so the handle it returns is already closed
    // when the walk begins.
    const ArchiveHandle first = [] {
        OpenArchive open(NewArchive(0));
        return open.handle();
    }();
    // Walk the cursor round so that the same slot is claimed again.
    std::vector<std::unique_ptr<OpenArchive>> others;
    // Keeping each archive open in others forces the next one into a different slot. After at most
    // kHandleSlots opens the slot of first must have come up.
    ArchiveHandle reused = 0;
    for (int i = 0; i < kHandleSlots && reused == 0; ++i) {
        others.push_back(std::make_unique<OpenArchive>(NewArchive(0)));
        if ((others.back()->handle() & 0xFF) == (first & 0xFF))
            reused = others.back()->handle();
    }
    ASSERT_NE(reused, 0u);
    EXPECT_NE(reused, first) << "a new serial makes a new handle";
    SFileSetLastError(0);
    EXPECT_FALSE(SFileCloseArchive(first));
    EXPECT_EQ(SFileGetLastError(), kErrorInvalidHandle);
    EXPECT_EQ(NewestPost(), "GetArchivePtr - SFILE_ERROR_INVALID_HANDLE");
    // The refused close must leave the new owner of the slot untouched.
    EXPECT_NE(GetArchivePtr(reused, false), nullptr);
}

// A refused allocation leaves the record with its caller, so the same extra can be offered again
// once a slot is free.
TEST(ArchiveClose, AllSlotsTakenRefusesTheNextAndAFreedSlotServesAgain) {
    std::vector<std::unique_ptr<OpenArchive>> open;
    for (int i = 0; i < kHandleSlots; ++i)
        open.push_back(std::make_unique<OpenArchive>(NewArchive(0)));
    DvxArchive* extra = NewArchive(0);
    EXPECT_FALSE(AllocateArchiveHandle(GetArchiveGlobals(), extra));
    // Destroying one OpenArchive from the middle closes it and frees just its slot, so the next
    // allocation has to find that single gap.
    open.erase(open.begin() + 17);
    EXPECT_TRUE(AllocateArchiveHandle(GetArchiveGlobals(), extra));
    // Done by hand because no OpenArchive wraps this record: the close needs an open to end, or it
    // would be taken for a stale one.
    extra->openCount.fetch_add(1);
    EXPECT_TRUE(SFileCloseArchive(extra->handle));
}

// A close hook is a plain function that receives only the dying record, so the parent's handle and
// the hook's finding travel through these two globals.
bool g_hookSawParent = false;
ArchiveHandle g_parentHandle = 0;
// Runs during the view's teardown. The lookup passes false, so it does not change how long the
// parent lives.
bool ParentAliveHook(DvxArchive*) {
    g_hookSawParent = GetArchivePtr(g_parentHandle, false) != nullptr;
    return true;
}

// The parent gets two holds, its own open and the one taken for the view. Closing the parent drops
// the first; the view's teardown runs the hook and then drops the second, which tears the parent
// down as well.
TEST(ArchiveViews, ViewKeepsItsParentUntilItCloses) {
    DvxArchive* parent = NewArchive(0);
    OpenArchive openParent(parent);
    g_parentHandle = openParent.handle();
    DvxArchive* view = NewArchive(0);
    // The view stores the parent's handle, not a pointer, and its teardown releases the parent
    // through it. The reference for that has to be taken separately below.
    view->parent = g_parentHandle;
    view->closeHook = ParentAliveHook;
    AddArchiveRef(parent);  // the view's hold on its parent
    OpenArchive openView(view);

    ASSERT_TRUE(SFileCloseArchive(g_parentHandle));
    EXPECT_EQ(GetArchivePtr(g_parentHandle, false), parent) << "the view still holds the parent";
    ASSERT_TRUE(SFileCloseArchive(openView.handle()));
    EXPECT_TRUE(g_hookSawParent) << "the parent is released after the view's close hook";
    EXPECT_EQ(GetArchivePtr(g_parentHandle, false), nullptr);
}

bool FailingHook(DvxArchive*) {
    return false;
}
// Collects what the teardown hands to destroySigningParameters; it is cleared before each case so
// that its size counts the calls of one close.
std::vector<std::string> g_destroyed;
// Reads the pointer as text, which works because the test stores a character array there. Nothing
// is freed, since that array belongs to the test.
void RecordDestroyedParameters(void* p) {
    g_destroyed.push_back(static_cast<const char*>(p));
}

TEST(ArchiveTeardown, ResultComesFromHookSigningParametersAndParent) {
    // The hook table is shared by the whole process, so it is reset to null at the end of the
    // test.
    GetArchiveTeardownHooks().destroySigningParameters = RecordDestroyedParameters;
    struct Case {
        CloseHook hook;
        bool signing;
        bool expected;
    };
    const Case cases[] = {
        {nullptr, false, true},
        {FailingHook, false, false},
        {nullptr, true, false},  // signing parameters always make the teardown report false
    };
    char parameters[] = "signing";
    for (const Case& c : cases) {
        g_destroyed.clear();
        DvxArchive* a = NewArchive(0);
        a->closeHook = c.hook;
        a->signingParameters = c.signing ? parameters : nullptr;
        ASSERT_TRUE(AllocateArchiveHandle(GetArchiveGlobals(), a));
        a->openCount.fetch_add(1);
        EXPECT_EQ(SFileCloseArchive(a->handle), c.expected);
        // The parameters are handed over exactly once when present, and the hook is not called
        // when there are none.
        EXPECT_EQ(g_destroyed.size(), c.signing ? 1u : 0u);
    }
    GetArchiveTeardownHooks().destroySigningParameters = nullptr;
}

// Two archives are torn down while a log path is set and one after it was cleared, so the file
// must hold two blocks. A release that is not the last one writes nothing.
TEST(ArchiveLog, EachTeardownWritesOneBlock) {
    zn::test::TempDir dir;
    const std::string log = dir / "archive.log";
    ASSERT_TRUE(SFileSetArchiveLogFile(log.c_str()));
    {
        DvxArchive* a = NewArchive(0);
        std::strcpy(a->name, "logged-one.dvx");
        OpenArchive open(a);
        DvxArchive* held = GetArchivePtr(open.handle(), true);
        EXPECT_TRUE(ReleaseArchivePtr(held));  // not the last: nothing logged
        EXPECT_EQ(zn::test::ReadFile(log), "");
    }
    {
        DvxArchive* b = NewArchive(0);
        std::strcpy(b->name, "logged-two.dvx");
        // The teardown, and with it the log block, comes when open leaves this scope.
        OpenArchive open(b);
    }
    ASSERT_TRUE(SFileSetArchiveLogFile(nullptr));
    {
        OpenArchive open(NewArchive(0));  // no log set: nothing written
    }
    const std::string text = zn::test::ReadFile(log);
    // Counting the bare prefix as well as both full names shows that the unnamed third archive
    // left no block.
    EXPECT_EQ(CountOf(text, "Deleting archive '"), 2);
    EXPECT_EQ(CountOf(text, "Deleting archive 'logged-one.dvx'\n"), 1);
    EXPECT_EQ(CountOf(text, "Deleting archive 'logged-two.dvx'\n"), 1);
    EXPECT_EQ(CountOf(text, "\n--------------------------\n"), 2);
    // Frames between the name and the rule: at least one, at most 16.
    const std::size_t start = text.find('\n') + 1;
    const std::size_t rule = text.find("--------------------------\n");
    // The text between the end of the first heading line and the first rule holds one line per
    // frame, so its line breaks count the frames.
    const int frames = CountOf(text.substr(start, rule - start), "\n");
    EXPECT_GE(frames, 1);
    EXPECT_LE(frames, 16);
}

TEST(ArchiveLog, CodeAddressesAreNamedWhereTheProgramExportsThem) {
    char text[256];
    LookupCodeSymbol(reinterpret_cast<const void*>(&ReleaseArchivePtr), text, sizeof text);
    EXPECT_NE(std::string(text).find("ReleaseArchivePtr"), std::string::npos) << text;
    // No symbol covers address 0x10, so the text falls back to the address in hexadecimal.
    LookupCodeSymbol(reinterpret_cast<const void*>(std::uintptr_t{0x10}), text, sizeof text);
    EXPECT_STREQ(text, "0x10");
}

// Setting the path succeeds even though its folder does not exist. The teardown then has to finish
// without a log, and must not create the folder.
TEST(ArchiveLog, LogThatCannotBeOpenedIsSkipped) {
    zn::test::TempDir dir;
    ASSERT_TRUE(SFileSetArchiveLogFile((dir / "missing/folder/archive.log").c_str()));
    { OpenArchive open(NewArchive(0)); }
    EXPECT_FALSE(zn::test::Exists(dir / "missing"));
    SFileSetArchiveLogFile(nullptr);
}

// A base path may have 258 characters and a log path 259. The base path gains a separator, so 258
// + 1 + the terminating null make 260, the same as 259 + null for the log path.
TEST(ArchiveSettings, PathsLongerThanTheirRoomAreRefused) {
    const std::string path259(259, 'p');
    SFileSetLastError(0);
    EXPECT_FALSE(SFileSetBasePath(path259.c_str()));
    EXPECT_EQ(SFileGetLastError(), kErrorBadPathname);
    EXPECT_EQ(NewestPost(), "SFileSetBasePath - SFILE_ERROR_BAD_PATHNAME");
    EXPECT_TRUE(SFileSetBasePath(std::string(258, 'p').c_str()));
    EXPECT_FALSE(SFileSetArchiveLogFile(std::string(260, 'l').c_str()));
    EXPECT_EQ(NewestPost(), "SFileSetArchiveLogFile - SFILE_ERROR_BAD_PATHNAME");
    EXPECT_TRUE(SFileSetArchiveLogFile(std::string(259, 'l').c_str()));
    SFileSetArchiveLogFile(nullptr);
}

// The added separator follows the style of the path: a slash after "/data/games", a backslash
// after "C:\games", and none where the path already ends in one. In the log path backslashes are
// turned into slashes.
TEST(ArchiveSettings, BasePathGainsItsSeparatorAndLogPathUsesSlashes) {
    char buffer[kPathSize];
    ASSERT_TRUE(SFileSetBasePath("/data/games"));
    SFileGetBasePath(buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "/data/games/");
    ASSERT_TRUE(SFileSetBasePath("C:\\games"));
    SFileGetBasePath(buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "C:\\games\\");
    ASSERT_TRUE(SFileSetBasePath("/already/"));
    SFileGetBasePath(buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "/already/");
    ASSERT_TRUE(SFileSetArchiveLogFile("logs\\archive.log"));
    EXPECT_STREQ(SFileGetSettings()->logFilePath, "logs/archive.log");
    SFileSetArchiveLogFile(nullptr);
}

// The globals are built on first use, so reading a setting after a shutdown creates them afresh,
// and the next shutdown has something to remove. The last open shows that the handle table works
// after being rebuilt.
TEST(ArchiveGlobalsLifecycle, ShutdownLetsTheGlobalsBeBuiltAgain) {
    SFileSetEventThreadLimit(3);
    EXPECT_EQ(SFileGetEventThreadPool()->limit.load(), 3u);
    ASSERT_TRUE(SFileEnableAttributes(false));
    EXPECT_EQ(SFileGetSettings()->attributesDisabled, 1);
    DvxModuleShutdown();
    // Built again from scratch: settings back to their start values.
    EXPECT_EQ(SFileGetSettings()->attributesDisabled, 0);
    EXPECT_EQ(SFileGetSettings()->logFilePath[0], '\0');
    DvxModuleShutdown();
    DvxModuleShutdown();  // a second shutdown with nothing built does nothing
    OpenArchive open(NewArchive(0));
    EXPECT_NE(GetArchivePtr(open.handle(), false), nullptr);
}

TEST(ArchiveRecord, DefaultsBeforeAHeaderIsRead) {
    DvxArchive* a = NewArchive(0);
    EXPECT_EQ(a->sectorSize, 0x4000u);
    EXPECT_EQ(a->create.setSizeAtCommit, 1);
    EXPECT_EQ(a->checksumFlags, 0u);
    EXPECT_TRUE(a->compressionTypes.empty());
    EXPECT_EQ(a->endOfUsedData, ~std::uint64_t{0});
    DvxArchive* b = NewArchive(0);
    // NewArchive itself hands out the serials, one after the other, before a record has a handle.
    // Neither record entered the table, so FreeArchive alone disposes of them.
    EXPECT_EQ(b->serial, a->serial + 1);
    FreeArchive(a);
    FreeArchive(b);
}

}  // namespace
