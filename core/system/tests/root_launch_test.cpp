// What a root process may launch: a program inside its own bundle or a named
// root folder, reached without links and safe from other users. Run as root
// (CI does), so that the owners can be set as each case needs.
#include "core/system/RootLaunch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/system/Process.h"
#include "core/system/tests/FixtureSupport.h"
#include "tools/testsupport/TestSupport.h"

namespace Corvanth::Process {
namespace {

using zn::test::ScopedEnv;
using zn::test::TempDir;

// <dir>/Apps/Zentrove (or <dir>/`under`) is the root; the program is
// Agent/Agent.app inside it.
struct Tree {
    // Members are initialized in the order declared here, and each path is built from an earlier
    // one: root from dir, folder from root, bundle from folder. Reordering them would read strings
    // that are not yet constructed.
    TempDir dir;
    std::string root;
    std::string folder;
    std::string bundle;
    std::string executable;

    explicit Tree(const std::string& under = "Apps/Zentrove")
        : root(dir / under), folder(root + "/Agent"), bundle(folder + "/Agent.app") {
        // Creates the root and its missing parents too; the fixture is then copied in under the
        // name Agent.app.
        std::filesystem::create_directories(folder);
        zn::test::CopyFixture(folder, "Agent.app");
        executable = zn::test::FixtureExecutable(bundle);
        // Whatever the umask made, no case starts writable by others.
        for (size_t slash = under.find('/'); slash != std::string::npos; slash = under.find('/', slash + 1))
            chmod((dir / under.substr(0, slash)).c_str(), 0755);
        // The loop before this one handles only the folders above the root: for Apps/Zentrove it
        // stops at the slash and sets Apps, for Users/Shared/Zentrove it sets Users and
        // Users/Shared. The root and the program's folder follow here.
        for (const std::string& p : {root, folder})
            chmod(p.c_str(), 0755);
        // Folders and the executable need the execute bit, other files do not. Either way group
        // and others get no write permission, which the check would refuse.
        for (const auto& e : std::filesystem::recursive_directory_iterator(bundle))
            chmod(e.path().c_str(), e.is_directory() || e.path() == executable ? 0755 : 0644);
        // The recursive walk visits what is inside the bundle but not the bundle folder itself.
        chmod(bundle.c_str(), 0755);
    }
};

// Each case starts from a fresh, acceptable tree and changes one thing, so a refusal can be traced
// to that change. The fields run in order: change the tree, set the requester, pick the target,
// then compare the verdict, path and reason.
TEST(RootLaunch, OnlyAProgramSafeFromOtherUsersInsideARootIsAllowed) {
    ASSERT_EQ(geteuid(), 0u) << "the owners of each case need root (CI runs as root)";
    struct Case {
        const char* what;
        // Null leaves the tree as it was built.
        std::function<void(Tree&)> change;
        std::function<std::string(const Tree&)> target;  // null: the bundle
        std::optional<std::string> requester;            // PKEXEC_UID
        // Refused: the path the check names (relative to the temporary folder)
        // and what it says; "" for both when allowed.
        std::string refusedAt;
        // An empty text is what marks a case as allowed; the loop picks its expectations by this
        // field alone.
        std::string failure;
    } cases[] = {
        {"a clean tree", nullptr, nullptr, std::nullopt, "", ""},
        {"the executable itself", nullptr, [](const Tree& t) { return t.executable; }, std::nullopt, "", ""},
        {"a folder above the root open to all", [](Tree& t) { chmod(t.dir.path().c_str(), 0777); }, nullptr,
         std::nullopt, "", ""},
        {"a group-writable folder", [](Tree& t) { chmod(t.folder.c_str(), 0775); }, nullptr, std::nullopt,
         "/Apps/Zentrove/Agent", "is writable by group or others"},
        {"a root writable by others", [](Tree& t) { chmod(t.root.c_str(), 0757); }, nullptr, std::nullopt,
         "/Apps/Zentrove", "is writable by group or others"},
        {"an executable writable by others", [](Tree& t) { chmod(t.executable.c_str(), 0757); }, nullptr,
         std::nullopt, "/Apps/Zentrove/Agent/Agent.app/Contents/MacOS/argv-echo",
         "is writable by group or others"},
        {"a bundle owned by 65534", [](Tree& t) { ASSERT_EQ(chown(t.bundle.c_str(), 65534, 65534), 0); },
         nullptr, std::nullopt, "/Apps/Zentrove/Agent/Agent.app", "is owned by another user"},
        {"a bundle owned by the user who asked for the elevation",
         [](Tree& t) { ASSERT_EQ(chown(t.bundle.c_str(), 65534, 65534), 0); }, nullptr, "65534", "", ""},
        {"a folder linked to a place outside",
         [](Tree& t) {
             // The folder is moved away and a link put in its place, so the target path still
             // leads to a real program. The refusal names the resolved place under Elsewhere, not
             // the path that was asked for.
             std::filesystem::rename(t.folder, t.dir / "Elsewhere");
             std::filesystem::create_directory_symlink(t.dir / "Elsewhere", t.folder);
         },
         nullptr, std::nullopt, "/Elsewhere/Agent.app/Contents/MacOS/argv-echo",
         "lies outside the program's bundle and the product family folder"},
        {"a folder linked to a place inside",
         [](Tree& t) {
             // Here the link target is relative and resolves beside the link, so the program still
             // ends up inside the root. Being inside does not help: the link itself is what gets
             // refused.
             std::filesystem::rename(t.folder, t.root + "/Real");
             std::filesystem::create_directory_symlink("Real", t.folder);
         },
         nullptr, std::nullopt, "/Apps/Zentrove/Agent", "is a symbolic link"},
        {"a program outside every root", nullptr, [](const Tree& t) { return t.dir / "Apps/Other.app"; },
         std::nullopt, "/Apps/Other.app/Contents/MacOS/argv-echo",
         "lies outside the program's bundle and the product family folder"},
        {"nothing there", nullptr, [](const Tree& t) { return t.folder + "/Missing.app"; }, std::nullopt,
         "/Apps/Zentrove/Agent/Missing.app", "does not exist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tree tree;
        // This copy lies beside the root, not in it, and serves the case that targets a program
        // outside every root.
        zn::test::CopyFixture(tree.dir / "Apps", "Other.app");
        if (c.change)
            c.change(tree);
        // Must stay in scope until the check has run, because the requester is part of what
        // decides whether an owner is accepted.
        ScopedEnv requester("PKEXEC_UID", c.requester);
        const std::string target = c.target ? c.target(tree) : tree.bundle;
        RootLaunchCheck check;
        // The temporary root is the only one passed in, so the machine's real product folders play
        // no part.
        const bool allowed = CheckRootLaunchTarget(target.c_str(), {tree.root}, &check);
        if (c.failure.empty()) {
            EXPECT_TRUE(allowed) << check.path << " " << check.failure;
            char real[PATH_MAX];
            // The check reports the executable with links resolved, so the expected path is
            // resolved as well; the temporary folder may itself be reached through a link.
            ASSERT_NE(realpath(tree.executable.c_str(), real), nullptr);
            EXPECT_EQ(check.executable, real);
        } else {
            EXPECT_FALSE(allowed);
            // Plain concatenation, which is why the paths in the table begin with a slash.
            EXPECT_EQ(check.path, tree.dir.path() + c.refusedAt);
            EXPECT_EQ(check.failure, c.failure);
            // A refusal must leave no path behind that a caller could launch by mistake.
            EXPECT_EQ(check.executable, "");
        }
    }
}

TEST(RootLaunch, ARootNamedThroughALinkRefusesAndNoRootAllowsNothingOutsideTheBundle) {
    ASSERT_EQ(geteuid(), 0u) << "CI runs as root";
    Tree tree;
    const std::string alias = tree.dir / "Family";
    std::filesystem::create_directory_symlink(tree.root, alias);
    RootLaunchCheck check;
    // Target and root both go through the link, so the target does lie inside the root by name.
    // The refusal falls on the root, which is the link.
    EXPECT_FALSE(CheckRootLaunchTarget((alias + "/Agent/Agent.app").c_str(), {alias}, &check));
    EXPECT_EQ(check.path, alias);
    EXPECT_EQ(check.failure, "is a symbolic link");
    // The root itself is no program to launch, and without roots only the
    // program's own bundle (here the test's folder) is allowed.
    EXPECT_FALSE(CheckRootLaunchTarget(tree.root.c_str(), {tree.root}, &check));
    // The same record is used for all three calls. It still held the symbolic link message after
    // the first, so the text expected next also shows that a later call overwrites it.
    EXPECT_FALSE(CheckRootLaunchTarget(tree.bundle.c_str(), {}, &check));
    EXPECT_EQ(check.failure, "lies outside the program's bundle and the product family folder");
}

TEST(RootLaunch, TheFamilyFoldersLieBesideTheBundleAndInTheSharedFolder) {
    ASSERT_EQ(geteuid(), 0u) << "CI runs as root";
    // Laid out this way, the tree matches the shared folder's place below the platform root that
    // is set next, so its root is the second family folder expected.
    Tree tree("Users/Shared/Zentrove");
    ScopedEnv platformRoot("ZENTROVE_PLATFORM_ROOT", tree.dir.path());
    char folder[1024];
    ASSERT_TRUE(GetBundleDirectory(folder, sizeof folder));
    std::string beside = folder;
    // The bundle directory ends in a slash, which would double up when /Apps/Zentrove is appended.
    // The size test keeps a bare / from becoming empty.
    while (beside.size() > 1 && beside.back() == '/')
        beside.pop_back();
    const std::vector<std::string> roots = ProductFamilyFolders();
    // The order counts as well: the folder beside the bundle comes first, the shared one second.
    EXPECT_EQ(roots, (std::vector<std::string>{beside + "/Apps/Zentrove", tree.root}));
    RootLaunchCheck check;
    // The program lies in the second root only, so a first root that does not contain it, or may
    // not even exist, must not cause a refusal.
    EXPECT_TRUE(CheckRootLaunchTarget(tree.bundle.c_str(), roots, &check))
        << check.path << " " << check.failure;
}

}  // namespace
}  // namespace Corvanth::Process
