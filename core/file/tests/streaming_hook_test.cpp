#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/base/ModuleRegistry.h"
#include "core/file/File.h"
#include "core/file/StreamingHook.h"
#include "tools/testsupport/TestSupport.h"

namespace {

using namespace Corvanth::File;

// A stand-in streaming layer: it refuses every open, so only opens made below
// it succeed.
bool RefuseOpen(FileStackLayer**, OpParams*) {
    return false;
}
FileStackOp gStreamingTable[kFileStackSlots] = {};
int gMapsEmptied = 0;
void EmptyMaps() {
    ++gMapsEmptied;
}

TEST(StreamingHook, StackBelowStreamingSkipsTheStreamingLayer) {
    gStreamingTable[Op::Open / 4] = RefuseOpen;
    GetPathType("/");
    FileStackLayer* below = nullptr;
    GetFileStackBelowStreaming(&below);  // no hook: the whole stack
    FileStackLayer* top = nullptr;
    AcquireFileStack(&top);
    EXPECT_EQ(below, top);
    ReleaseFileStackLayer(below);
    ReleaseFileStackLayer(top);

    SetStreamingHook(gStreamingTable, EmptyMaps);
    PushFileStackLayer(GetFileStack(), gStreamingTable);
    GetFileStackBelowStreaming(&below);
    ASSERT_NE(below, nullptr);
    EXPECT_EQ(below->sourceTable, FileStack_Posix);

    zn::test::TempDir dir;
    ASSERT_TRUE(zn::test::WriteFile(dir / "f", "x"));
    FileHandle* h = nullptr;
    EXPECT_FALSE(Open((dir / "f").c_str(), OpenFlag::ReadExisting, &h));  // the streaming layer refuses
    EXPECT_TRUE(OpenOnStack(&below, (dir / "f").c_str(), OpenFlag::ReadExisting, &h));
    EXPECT_TRUE(CloseOnStack(&below, h));
    EXPECT_EQ(GetPathTypeOnStack(&below, (dir / "f").c_str()), PathKind::File);
    EXPECT_EQ(GetPathTypeOnStack(&below, nullptr), PathKind::Absent);
    // IsFileLocked opens below the streaming layer, so it still sees the file.
    EXPECT_FALSE(IsFileLocked((dir / "f").c_str()));
    ReleaseFileStackLayer(below);

    gMapsEmptied = 0;
    ShutdownInodeModule();
    EXPECT_EQ(gMapsEmptied, 1);
    EXPECT_TRUE(PopFileStackLayer(GetFileStack(), gStreamingTable));
    SetStreamingHook(nullptr, nullptr);
    ShutdownInodeModule();
    EXPECT_EQ(gMapsEmptied, 1);
}

// At exit the start-up's registrations shut the file module down (Shutdown runs
// through the stack) before the Inode module empties the streaming maps.
// Plain storage: a std::string would be destroyed before the module releases run.
char gMarker[512];
void Mark(const char* what) {
    std::string old = zn::test::ReadFile(gMarker);
    zn::test::WriteFile(gMarker, old + what);
}
bool MarkShutdown(FileStackLayer**, OpParams*) {
    Mark("file\n");
    return true;
}
void MarkMapsEmptied() {
    Mark("inode\n");
}
FileStackOp gShutdownTable[kFileStackSlots] = {};

TEST(FileModules, AtExitTheFileModuleShutsDownBeforeTheInodeModule) {
    zn::test::TempDir dir;
    std::snprintf(gMarker, sizeof gMarker, "%s/marker", dir.path().c_str());
    gShutdownTable[Op::Shutdown / 4] = MarkShutdown;
    zn::test::ChildStatus s = zn::test::RunInChild([] {
        GetPathType("/");
        PushFileStackLayer(GetFileStack(), gShutdownTable);
        SetStreamingHook(gStreamingTable, MarkMapsEmptied);
        std::exit(0);
        return 0;
    });
    EXPECT_TRUE(s.ExitedWith(0)) << s.Describe();
    EXPECT_EQ(zn::test::ReadFile(gMarker), "file\ninode\n");
}

TEST(CreateDirectoryAsRoot, NoLoginRecordLeavesTheOwnerAlone) {
    ASSERT_EQ(geteuid(), 0u) << "CI runs as root";
    zn::test::TempDir dir;
    std::string path = dir / "made";
    zn::test::ChildStatus s = zn::test::RunInChild([&] {
        // No controlling terminal and no login uid here: getlogin() finds nobody.
        setsid();
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        if (!CreateDirectory(path.c_str(), false)) {
            return 1;
        }
        struct stat sb;
        if (stat(path.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) {
            return 2;
        }
        return getlogin() == nullptr && sb.st_uid != 0 ? 3 : 0;
    });
    EXPECT_TRUE(s.ExitedWith(0)) << s.Describe();
}

}  // namespace
