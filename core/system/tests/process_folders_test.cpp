/*
 * Checks the functions that hand out folders, temporary names and launch-arguments files, all
 * inside a throwaway platform root. SetUp points an environment variable at that root before a
 * test asks for a folder, and expected paths are then computed through the same platform calls.
 * Random folder names are predicted with a copy of the generator started from the same seed. The
 * launch-arguments test needs two processes, because a file is named after its writer's process id
 * and read by that writer's child.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

#include "core/system/Process.h"
#include "core/system/internal/LaunchServices.h"
#include "platform/Folders.h"
#include "platform/PropertyList.h"
#include "tools/testsupport/TestSupport.h"

namespace Corvanth::Process {
namespace {

using zn::test::KindOf;
using zn::test::ModeOf;

// Every folder rooted in a fresh temporary folder.
class ProcessFolders : public ::testing::Test {
  protected:
    void SetUp() override { setenv("ZENTROVE_PLATFORM_ROOT", root_.path().c_str(), 1); }
    void TearDown() override { unsetenv("ZENTROVE_PLATFORM_ROOT"); }

    // Asking for the folder may also create it, so a test that expects an empty root must not call
    // this first.
    std::string Scratch() const { return zn::platform::GetFolder(zn::platform::Folder::Scratch, true); }

    zn::test::TempDir root_;
};

// The generator's next number after `state`, as the process unit computes it.
uint32_t NextNumber(uint32_t* state) {
    // Two steps of a linear generator, wrapping at 32 bits; the upper half of each makes one half
    // of the number. From state 0 the steps are 0x00003039 and 0xD3DC167E, which give 0x0000D3DC.
    uint32_t first = *state * 1103515245u + 12345u;
    uint32_t second = first * 1103515245u + 12345u;
    *state = second;
    return (first & 0xFFFF0000u) | (second >> 16);
}

std::string NameFor(const char* prefix, uint32_t number) {
    char name[64];
    // Always eight digits, with leading zeros: Temp_0000D3DC.
    snprintf(name, sizeof name, "%s_%08X", prefix, number);
    return name;
}

TEST_F(ProcessFolders, FolderAnswersAndBufferSizes) {
    char buf[1024];
    ASSERT_TRUE(GetSharedDataFolder(buf, sizeof buf));
    EXPECT_EQ(std::string(buf), zn::platform::GetFolder(zn::platform::Folder::Users, false) + "/Shared");
    // One byte below the 1024 accepted above: the buffer's size is refused as such, however short
    // the path is.
    EXPECT_FALSE(GetSharedDataFolder(buf, 1023));
    ASSERT_TRUE(GetUserLibraryFolder(buf));
    EXPECT_EQ(std::string(buf), zn::platform::GetFolder(zn::platform::Folder::UserLibrary, false));
    ASSERT_TRUE(GetChewableFolder(buf, sizeof buf));
    EXPECT_EQ(std::string(buf), Scratch());
    EXPECT_EQ(ModeOf(buf) & 07777, 0700u);
    EXPECT_EQ(std::string(buf).rfind(root_.path(), 0), 0u) << buf;
    EXPECT_FALSE(GetChewableFolder(buf, 1000));
    EXPECT_FALSE(GetChewableFolder(nullptr, 1024));
}

TEST_F(ProcessFolders, TempFoldersAreNewPrivateFoldersUnderTheScratch) {
    std::set<std::string> made;
    // The same prefix twice must give two different folders; a null prefix stands for "Temp".
    for (const char* prefix : {"Pre", "Pre", static_cast<const char*>(nullptr)}) {
        char out[1024];
        ASSERT_TRUE(CreateTempFolder(prefix, out, sizeof out));
        std::string path(out);
        EXPECT_TRUE(made.insert(path).second) << "returned twice: " << path;
        std::string parent = Scratch() + "/Corvanth/";
        ASSERT_EQ(path.rfind(parent, 0), 0u) << path;
        std::string name = path.substr(parent.size());
        std::string expect = std::string(prefix ? prefix : "Temp") + "_";
        EXPECT_EQ(name.rfind(expect, 0), 0u) << name;
        EXPECT_EQ(name.size(), expect.size() + 8) << name;
        EXPECT_TRUE(S_ISDIR(KindOf(path)));
        EXPECT_EQ(ModeOf(path) & 07777, 0700u);
        EXPECT_TRUE(std::filesystem::is_empty(path));
    }
    char small[8];
    // A full path does not fit in eight bytes, yet the call succeeds: the name is cut to seven
    // characters and a terminator.
    ASSERT_TRUE(CreateTempFolder("P", small, sizeof small));
    EXPECT_EQ(std::strlen(small), 7u);
}

TEST_F(ProcessFolders, FolderMadeInAdvanceUnderTheNextNameIsNotTakenOver) {
    char out[1024];
    ASSERT_TRUE(CreateTempFolder("Warm", out, sizeof out));  // the parent exists now
    const std::string parent = Scratch() + "/Corvanth/";

    uint32_t state = 0x1234567u;
    // The generator and the local state now start from the same number, so the next two names are
    // known in advance.
    internal::SeedTempNameGenerator(state);
    const std::string first = parent + NameFor("Temp", NextNumber(&state));
    const std::string second = parent + NameFor("Temp", NextNumber(&state));
    // Occupies the first name. The call has to notice the existing folder and move on to the
    // second name instead of returning this one.
    ASSERT_TRUE(std::filesystem::create_directory(first));
    ASSERT_TRUE(zn::test::WriteFile(first + "/planted", "x"));
    ASSERT_TRUE(CreateTempFolder(nullptr, out, sizeof out));
    EXPECT_EQ(std::string(out), second);

    // Every one of the three names taken: no folder.
    internal::SeedTempNameGenerator(state);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(std::filesystem::create_directory(parent + NameFor("Temp", NextNumber(&state))));
    memset(out, 0, sizeof out);
    EXPECT_FALSE(CreateTempFolder(nullptr, out, sizeof out));
    EXPECT_EQ(out[0], '\0');
}

// The prefix becomes one name inside the scratch folder; a prefix that would
// lead out of it, or anywhere else, makes nothing at all.
TEST_F(ProcessFolders, TempFolderPrefixThatIsNoPlainNameIsRefused) {
    for (const char* prefix :
         {"../Escaped", "../../Escaped", "a/b", "sub/../../Escaped", "/abs", "x/", "..", "a/.."}) {
        SCOPED_TRACE(prefix);
        char out[1024] = "untouched";
        EXPECT_FALSE(CreateTempFolder(prefix, out, sizeof out));
        EXPECT_STREQ(out, "untouched");
        // Not even the scratch folder may exist yet, so the prefix has to be judged before
        // anything is created. This loop therefore comes before the one with allowed prefixes.
        EXPECT_TRUE(std::filesystem::is_empty(root_.path())) << "something was made under " << root_.path();
    }
    // Dots that are part of a name stay allowed.
    for (const char* prefix : {"...", "..x", "a..b", ".hidden"}) {
        SCOPED_TRACE(prefix);
        char out[1024];
        ASSERT_TRUE(CreateTempFolder(prefix, out, sizeof out));
        EXPECT_EQ(std::string(out).rfind(Scratch() + "/Corvanth/" + prefix + "_", 0), 0u) << out;
    }
}

TEST_F(ProcessFolders, TempFileIsMadeFromTheTemplate) {
    zn::test::TempDir dir;
    char out[1024];
    ASSERT_TRUE(CreateTempFile(dir.path().c_str(), "pre", out));
    std::string path(out);
    EXPECT_EQ(path.rfind(dir.path() + "/pre", 0), 0u) << path;
    // The folder, one slash, the three letters of the prefix and eight generated characters.
    EXPECT_EQ(path.size(), dir.path().size() + 1 + 3 + 8);
    EXPECT_TRUE(S_ISREG(KindOf(path)));
    std::string slash = dir.path() + "/";
    char again[1024];
    ASSERT_TRUE(CreateTempFile(slash.c_str(), "", again));
    // A slash already at the end is not doubled, and an empty prefix leaves just the eight
    // generated characters.
    EXPECT_EQ(std::string(again).size(), slash.size() + 8);
    EXPECT_NE(path, again);
    EXPECT_FALSE(CreateTempFile((dir / "missing").c_str(), "pre", out));
}

TEST_F(ProcessFolders, LaunchArgumentsFileIsNamedBySerialNumberAndReadByTheChild) {
    const std::string temp = zn::platform::GetFolder(zn::platform::Folder::Temporary, true);
    // Both halves of the serial number are written as eight hexadecimal digits, high half first.
    EXPECT_EQ(GetLaunchArgumentsPath({0x1, 0xAB}),
              temp + "/com.corvanth.core.arguments-00000001000000AB.plist");

    char bundle[1024];
    ASSERT_TRUE(GetBundlePath(bundle, sizeof bundle));
    auto& dictionary = GetLaunchArgumentsDictionary();
    dictionary.Set("/elsewhere/Other.app", "first");
    dictionary.Set(bundle, "--one\n--two");
    dictionary.Set("/elsewhere/Other.app", "no");  // replaced in its place
    ASSERT_TRUE(WriteLaunchArguments(dictionary));
    // For our own process the high half is 0 and the low half is the process id.
    const std::string own = GetLaunchArgumentsPath({0, static_cast<uint32_t>(getpid())});
    zn::platform::PlistValue back;
    ASSERT_TRUE(zn::platform::ReadPlistFile(own, &back));
    using zn::platform::PlistValue;
    EXPECT_EQ(back, PlistValue::MakeDict({{"/elsewhere/Other.app", PlistValue::String("no")},
                                          {bundle, PlistValue::String("--one\n--two")}}));

    // A child of ours finds its entry in its launcher's (our) file; the
    // argument list appends its lines only while the plain launch passes none.
    auto child = zn::test::RunInChild([] {
        // The codes 1 and 2 tell the parent which of the child's checks failed.
        if (ReadLaunchArguments() != "--one\n--two")
            return 1;
        ArgumentList list;
        // At least three entries: the program's own name and the two appended lines.
        bool appended = list.Count() >= 3 && std::string(list[list.Count() - 2]) == "--one" &&
                        std::string(list[list.Count() - 1]) == "--two";
        // Equal values are the failure: the lines must be appended exactly when launch services
        // are unavailable. The array also has to end with a null pointer just past the last
        // argument.
        if (appended == internal::LaunchServicesAvailable() || list.Arguments()[list.Count()] != nullptr)
            return 2;
        return 0;
    });
    EXPECT_TRUE(child.ExitedWith(0)) << child.Describe();
    // We have no launcher file of our own.
    EXPECT_EQ(ReadLaunchArguments(), "");
    // The dictionary is shared by the whole process, so the entries are taken out again; a second
    // removal of the same key reports false.
    EXPECT_TRUE(dictionary.Erase(bundle));
    EXPECT_TRUE(dictionary.Erase("/elsewhere/Other.app"));
    EXPECT_FALSE(dictionary.Erase(bundle));
    std::filesystem::remove(own);
}

}  // namespace
}  // namespace Corvanth::Process
