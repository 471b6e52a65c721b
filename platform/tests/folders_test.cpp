/*
 * Checks which path GetFolder answers for a kind of folder, and which folders it makes, tightens
 * or refuses on the way. The tests build a temporary tree, then call GetFolder in a child through
 * WithEnv, which sets up the environment for the case. The child counts mismatches, and the parent
 * expects 0. Paths come from a root that overrides the rest, from the XDG variables and their
 * defaults, or from the user-dirs.dirs file; the last test turns to ownership and permissions.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Folders.h"
#include "tools/testsupport/TestSupport.h"

namespace {

using zn::platform::Folder;
using zn::platform::GetFolder;
using zn::test::Exists;
using zn::test::ModeOf;

// Runs `fn` in a child with the given environment (the parent's stays as it is).
int WithEnv(const std::vector<std::pair<const char*, std::string>>& env, const std::function<int()>& fn) {
    return zn::test::RunInChild([&] {
               // Cleared first, so that a value from the developer's own session cannot decide a
               // result; a case that leaves out HOME really runs without it.
               for (const char* v :
                    {"ZENTROVE_PLATFORM_ROOT", "ZENTROVE_SHARED_USERS_FOLDER", "HOME", "XDG_DATA_HOME",
                     "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
                   unsetenv(v);
               }
               for (const auto& [name, value] : env) {
                   setenv(name, value.c_str(), 1);
               }
               return fn();
           })
        .code;
}

TEST(PlatformFolders, RootedFoldersNeverLookAtHomeOrXdg) {
    zn::test::TempDir dir;
    std::string root = dir / "root";
    std::string decoy = dir / "decoy";  // HOME and XDG point below here; none of it may appear
    int failures = WithEnv({{"ZENTROVE_PLATFORM_ROOT", root},
                            {"HOME", decoy + "/home"},
                            {"XDG_DATA_HOME", decoy + "/data"},
                            {"XDG_CONFIG_HOME", decoy + "/config"},
                            {"XDG_CACHE_HOME", decoy + "/cache"},
                            {"XDG_RUNTIME_DIR", decoy + "/run"},
                            {"ZENTROVE_SHARED_USERS_FOLDER", decoy + "/shared"}},
                           [&] {
                               // Each check adds 0 or 1, so the exit code is the number that
                               // failed, at most 10 here.
                               int bad = 0;
                               struct Case {
                                   Folder folder;
                                   std::string path;
                               } cases[] = {
                                   {Folder::Users, root + "/Users"},
                                   {Folder::Preferences, root + "/Library/Preferences"},
                                   {Folder::UserLibrary, root + "/Library"},
                                   {Folder::Temporary, root + "/tmp"},
                                   {Folder::Scratch, root + "/scratch"},
                                   {Folder::Desktop, root + "/Desktop"},
                                   {Folder::Documents, root + "/Documents"},
                               };
                               for (const Case& c : cases) {
                                   bad += GetFolder(c.folder, true) != c.path;
                               }
                               bad += ModeOf(root + "/tmp") != 0700;
                               bad += ModeOf(root + "/scratch") != 0700;
                               bad += !Exists(root + "/Library/Preferences");
                               return bad;
                           });
    EXPECT_EQ(failures, 0);
    // The lookups above asked for creation, so one that strayed to HOME, XDG or the shared folder
    // would have left something here.
    EXPECT_FALSE(Exists(decoy));
}

TEST(PlatformFolders, UnrootedFoldersFollowTheXdgConventions) {
    zn::test::TempDir dir;
    std::string home = dir / "home";
    std::string run = dir / "run";
    ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
    int failures = WithEnv({{"HOME", home}, {"XDG_RUNTIME_DIR", run}}, [&] {
        int bad = 0;
        bad += GetFolder(Folder::Users, false) != home + "/.local/share/zentrove/Users";
        bad += GetFolder(Folder::Preferences, false) != home + "/.config/zentrove/Preferences";
        bad += GetFolder(Folder::UserLibrary, false) != home + "/.local/share/zentrove/Library";
        // Has to come before the cache is used below, since that makes folders under home.
        bad += Exists(home);  // nothing made without `create`
        bad += GetFolder(Folder::Temporary, false) != run + "/zentrove/tmp";
        bad += GetFolder(Folder::Scratch, false) != run + "/zentrove/scratch";
        // Unlike the folders above, the private ones are made even with `create` false; otherwise
        // there would be no mode to read.
        bad += ModeOf(run + "/zentrove") != 0700;
        // A runtime folder that others may enter is not used: the cache is.
        chmod(run.c_str(), 0755);
        bad += GetFolder(Folder::Temporary, false) != home + "/.cache/zentrove/tmp";
        bad += ModeOf(home + "/.cache/zentrove") != 0700;
        setenv("ZENTROVE_SHARED_USERS_FOLDER", "/srv/zentrove/Users", 1);
        // The shared folder is taken as it stands, with nothing appended, and wins over the path
        // under HOME.
        bad += GetFolder(Folder::Users, false) != "/srv/zentrove/Users";
        unsetenv("HOME");
        // With neither HOME nor XDG_CONFIG_HOME there is nothing to build a path from, so the
        // answer is empty. This comes last because HOME stays unset for the rest of the child.
        bad += !GetFolder(Folder::Preferences, false).empty();
        return bad;
    });
    EXPECT_EQ(failures, 0);
}

// The file is looked up in XDG_CONFIG_HOME. An entry counts when its value is quoted and is
// absolute or starts with $HOME as a whole name: with a home of /h, "$HOME/Schreibtisch" becomes
// /h/Schreibtisch, while "$HOMEX/d" is dropped. A missing or dropped entry falls back to Desktop
// or Documents in the home folder.
TEST(PlatformFolders, DesktopAndDocumentsComeFromTheUserDirsOrTheHomeFolder) {
    zn::test::TempDir dir;
    const std::string home = dir / "home";
    const std::string config = dir / "config";
    ASSERT_EQ(mkdir(config.c_str(), 0700), 0);
    struct Case {
        const char* what;
        std::string userDirs;  // "" for no file
        std::string desktop;
        std::string documents;
    } cases[] = {
        {"no file", "", home + "/Desktop", home + "/Documents"},
        {"$HOME and absolute entries",
         "# written by the "
         "desktop\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\nXDG_DOCUMENTS_DIR=\"/data/docs\"\n",
         home + "/Schreibtisch", "/data/docs"},
        {"relative and unquoted entries are ignored",
         "XDG_DESKTOP_DIR=\"desk\"\nXDG_DOCUMENTS_DIR=/data/docs\n", home + "/Desktop", home + "/Documents"},
        {"$HOMEX is no $HOME", "XDG_DESKTOP_DIR=\"$HOMEX/d\"\n", home + "/Desktop", home + "/Documents"},
    };
    for (const Case& c : cases) {
        // Removes the file of the case before; on the first pass there is none, and the failed
        // call does not matter.
        unlink((config + "/user-dirs.dirs").c_str());
        if (!c.userDirs.empty()) {
            ASSERT_TRUE(zn::test::WriteFile(config + "/user-dirs.dirs", c.userDirs));
        }
        int failures = WithEnv({{"HOME", home}, {"XDG_CONFIG_HOME", config}}, [&] {
            // The parentheses are needed, as + binds tighter than !=. The sum is 0, 1 or 2.
            return (GetFolder(Folder::Desktop, false) != c.desktop) +
                   (GetFolder(Folder::Documents, false) != c.documents);
        });
        EXPECT_EQ(failures, 0) << c.what;
    }
}

TEST(PlatformFolders, PrivateFoldersRefuseAnotherOwnerAndLoseExtraBits) {
    zn::test::TempDir dir;
    std::string root = dir.path();
    ASSERT_EQ(mkdir((dir / "tmp").c_str(), 0777), 0);
    // mkdir takes the umask off the mode, so only chmod gives the full 0777.
    ASSERT_EQ(chmod((dir / "tmp").c_str(), 0777), 0);
    ASSERT_EQ(mkdir((dir / "scratch").c_str(), 0700), 0);
    // Giving a folder away needs root or CAP_CHOWN; without it the test fails here.
    ASSERT_EQ(chown((dir / "scratch").c_str(), zn::test::kNobodyUid, zn::test::kNobodyGid), 0);
    int failures = WithEnv({{"ZENTROVE_PLATFORM_ROOT", root}}, [&] {
        int bad = 0;
        // A folder of our own that is too open is still used, once its mode is cut from 0777 to
        // 0700.
        bad += GetFolder(Folder::Temporary, false) != root + "/tmp";
        bad += ModeOf(root + "/tmp") != 0700;
        bad += !GetFolder(Folder::Scratch, false).empty();  // someone else's folder
        return bad;
    });
    EXPECT_EQ(failures, 0);
    // A link planted where a private folder goes is refused too.
    ASSERT_EQ(rmdir((dir / "scratch").c_str()), 0);
    // The link leads to tmp, which is ours and was cut to 0700 above, so it would pass if
    // followed. The empty answer shows that the link itself is refused.
    ASSERT_EQ(symlink((dir / "tmp").c_str(), (dir / "scratch").c_str()), 0);
    EXPECT_EQ(WithEnv({{"ZENTROVE_PLATFORM_ROOT", root}},
                      [] { return GetFolder(Folder::Scratch, false).empty() ? 0 : 1; }),
              0);
}

}  // namespace
