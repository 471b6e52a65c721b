/*
 * Gives tests a private folder and the file helpers to fill and inspect it. The folder's path is
 * fixed at construction, and the destructor removes the whole tree in two walks, one to open up
 * permissions and one to delete. The entry queries use lstat(), so they describe a symbolic link
 * and not its target.
 */
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tools/testsupport/TestSupport.h"

namespace zn::test {

TempDir::TempDir(bool writableByNobody) {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zn-test-XXXXXX";
    // mkdtemp() replaces the X's inside tmpl itself, so the string holds the real path afterwards.
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed for " + tmpl);
    path_ = tmpl;
    if (writableByNobody) {
        // The parent of a dropped child's folder must be searchable by it.
        if (chown(path_.c_str(), kNobodyUid, kNobodyGid) != 0)
            chmod(path_.c_str(), 0777);
    }
}

TempDir::~TempDir() {
    RemoveTree(path_);
}

void RemoveTree(const std::string& path) {
    // Make folders writable first so that entries a test made read-only go too.
    nftw(
        path.c_str(),
        [](const char* p, const struct stat* sb, int type, struct FTW*) {
            // Deleting an entry needs write and search permission on its folder. Owner rights are
            // added and the other bits kept: 0550 becomes 0750.
            if (type == FTW_D)
                chmod(p, (sb->st_mode & 07777) | 0700);
            return 0;
        },
        16, FTW_PHYS);
    // FTW_DEPTH visits contents before their folder, since remove() only takes an empty one.
    // Returning 0 carries the walk on past an entry that could not be removed.
    nftw(
        path.c_str(),
        [](const char* p, const struct stat*, int, struct FTW*) {
            ::remove(p);
            return 0;
        },
        16, FTW_DEPTH | FTW_PHYS);
}

bool WriteFile(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f)
        return false;
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(f);
}

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return {};
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

bool Exists(const std::string& path) {
    struct stat sb;
    return lstat(path.c_str(), &sb) == 0;
}

mode_t ModeOf(const std::string& path) {
    struct stat sb;
    // The mask leaves at most 0xFFF, so a real mode can't equal kNoMode, 0xFFFF.
    return lstat(path.c_str(), &sb) == 0 ? (sb.st_mode & 07777) : kNoMode;
}

mode_t KindOf(const std::string& path) {
    struct stat sb;
    return lstat(path.c_str(), &sb) == 0 ? (sb.st_mode & S_IFMT) : 0;
}

}  // namespace zn::test
