#include "core/file/PosixLayer.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/file/StreamingHook.h"
#include "core/file/internal/Errors.h"
#include "platform/FileSystem.h"

namespace Corvanth::File {
namespace {

using internal::Post;
using internal::SetCode;
using internal::SetSystemError;

constinit std::atomic<bool> gExclusiveLock{false};

constexpr int64_t kEpochOffsetNs = 946684800000000000LL;  // 1970 -> 2000, in ns

// Paths are used whole (never cut to a fixed buffer), with '\\' turned into '/'.
std::string PosixPath(const char* path) {
    std::string out = path != nullptr ? path : "";
    for (char& c : out) {
        if (c == '\\') {
            c = '/';
        }
    }
    return out;
}

bool IsSep(char c) {
    return c == '/' || c == '\\';
}

// Runs a record on the global stack (the layer's own nested calls).
bool Global(OpParams* params) {
    FileStackLayer* stack;
    AcquireFileStack(&stack);
    bool result = DispatchFileStackOp(&stack, params);
    ReleaseFileStackLayer(stack);
    return result;
}

bool OnStack(FileStackLayer** stack, OpParams* params) {
    return DispatchFileStackOp(stack, params);
}

void FillFromStat(FileHandle* handle, const struct stat& sb) {
    bool keepSizes = handle->extension != nullptr && handle->extension->keepSizes != 0;
    if (!keepSizes) {
        handle->info.size = static_cast<uint64_t>(sb.st_size);
        handle->info.allocatedSize = static_cast<uint64_t>(sb.st_size);
    }
    int64_t t = PosixSecondsToCoreTime(static_cast<int32_t>(sb.st_mtime));
    handle->info.time = t;
    handle->info.modificationTime = t;
    handle->info.kind = S_ISDIR(sb.st_mode) ? 2 : 1;
    handle->infoValid = true;
}

void Refresh(FileHandle* handle) {
    if (handle->infoValid && (handle->openFlags & OpenFlag::NoCache) == 0) {
        return;
    }
    handle->infoValid = false;
    struct stat sb;
    if (fstat(handle->descriptor, &sb) != 0) {
        handle->info.kind = 0;
        return;
    }
    FillFromStat(handle, sb);
}

// Reads or writes `*count` bytes; a negative offset means the current position.
bool PosixRead(FileHandle* handle, void* buffer, int64_t offset, uint32_t* count) {
    if (count == nullptr || *count == 0) {
        return true;
    }
    auto* out = static_cast<char*>(buffer);
    uint64_t want = *count;
    uint64_t done = 0;
    while (done < want) {
        ssize_t n = offset < 0 ? read(handle->descriptor, out + done, want - done)
                               : pread(handle->descriptor, out + done, want - done, offset);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            int err = errno;
            SetSystemError(err);
            Post(err + 100, "Posix Read (%d) - %s", err, handle->path);
            *count = static_cast<uint32_t>(done);
            return false;
        }
        if (n == 0) {
            int err = errno;
            SetSystemError(err);
            Post(7, "Posix Read (%d) - End of File - %s", err, handle->path);
            *count = static_cast<uint32_t>(done);
            return true;
        }
        done += static_cast<uint64_t>(n);
        if (offset >= 0) {
            offset += n;
        }
    }
    *count = static_cast<uint32_t>(done);
    return true;
}

bool PosixWrite(FileHandle* handle, const void* buffer, int64_t offset, uint32_t* count) {
    if (count == nullptr || *count == 0) {
        return true;
    }
    handle->infoValid = false;
    auto* in = static_cast<const char*>(buffer);
    uint64_t want = *count;
    uint64_t done = 0;
    while (done < want) {
        ssize_t n = offset < 0 ? write(handle->descriptor, in + done, want - done)
                               : pwrite(handle->descriptor, in + done, want - done, offset);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            int err = errno;
            SetSystemError(err);
            Post(n < 0 ? err + 100 : 6, "Posix Write (%d) - %s", err, handle->path);
            *count = static_cast<uint32_t>(done);
            return false;
        }
        done += static_cast<uint64_t>(n);
        if (offset >= 0) {
            offset += n;
        }
    }
    *count = static_cast<uint32_t>(done);
    return true;
}

bool PosixQueryLayer(FileStackLayer**, OpParams*) {
    return false;
}

bool PosixSetWorkingDirectory(FileStackLayer**, OpParams* p) {
    if (p->path == nullptr) {
        SetCode(8);
        return false;
    }
    return chdir(PosixPath(p->path).c_str()) == 0;
}

bool PosixClose(FileStackLayer**, OpParams* p) {
    if (p->handle == nullptr) {
        SetCode(8);
        return false;
    }
    close(p->handle->descriptor);
    std::free(p->handle);
    return true;
}

bool PosixUnsupported(FileStackLayer**, OpParams*) {
    SetCode(9);
    return false;
}

bool PosixGetWorkingDirectory(FileStackLayer**, OpParams* p) {
    if (p->outBuffer == nullptr || static_cast<int32_t>(p->outSize) <= 0) {
        SetCode(8);
        return false;
    }
    p->outBuffer[0] = '\0';
    return getcwd(p->outBuffer, p->outSize) != nullptr;
}

bool PosixProcessDirFast(FileStackLayer**, OpParams* p) {
    std::string dirPath = PosixPath(p->path);
    DIR* dir = p->path != nullptr ? opendir(dirPath.c_str()) : nullptr;
    if (dir == nullptr) {
        int err = p->path != nullptr ? errno : EINVAL;
        SetSystemError(err);
        Post(err + 100, "Posix ProcessDirFast (%d) - %s", err, dirPath.c_str());
        return false;
    }
    bool noFollow = p->flags != 0;
    bool result = true;
    while (struct dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
            continue;
        }
        std::string joined = dirPath + "/" + name;
        bool isDirectory;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat sb;
            if (stat(joined.c_str(), &sb) != 0) {
                int err = errno;
                SetSystemError(err);
                Post(err + 100, "Posix ProcessDirFast (%d) - %s", err, joined.c_str());
                result = false;
                break;
            }
            if (S_ISDIR(sb.st_mode)) {
                isDirectory = true;
            } else if (S_ISREG(sb.st_mode)) {
                isDirectory = false;
            } else {
                continue;
            }
        } else if (entry->d_type == DT_DIR) {
            isDirectory = true;
        } else if (entry->d_type == DT_REG) {
            isDirectory = false;
        } else if (entry->d_type == DT_LNK) {
            if (noFollow) {
                isDirectory = false;
            } else {
                char resolved[PATH_MAX];
                if (realpath(joined.c_str(), resolved) == nullptr) {
                    continue;
                }
                OpParams q{};
                q.op = Op::GetPathType;
                q.path = resolved;
                q.info = &q.infoBuffer;
                if (!Global(&q) || q.infoBuffer.kind == 0) {
                    continue;
                }
                isDirectory = q.infoBuffer.kind == 2;
            }
        } else {
            continue;
        }
        DirEntry record{dirPath.c_str(), name, p->context, isDirectory};
        if (p->callback != nullptr && !p->callback(&record)) {
            result = false;
            break;
        }
    }
    closedir(dir);
    return result;
}

bool PosixGetPathType(FileStackLayer**, OpParams* p) {
    uint32_t kind = PosixPathType(p->path);
    if (p->info != nullptr) {
        p->info->kind = kind;
    }
    return true;
}

bool PosixFlush(FileStackLayer**, OpParams* p) {
    if (p->handle == nullptr) {
        SetCode(8);
        return false;
    }
    return fsync(p->handle->descriptor) == 0;
}

bool PosixGetInfo(FileStackLayer**, OpParams* p) {
    if (p->path != nullptr) {
        if (p->info == nullptr) {
            SetCode(8);
            return false;
        }
        struct stat sb;
        if (stat(PosixPath(p->path).c_str(), &sb) != 0) {
            p->info->kind = 0;
            SetCode(8);
            return false;
        }
        FileInfo* info = p->info;
        bool dir = S_ISDIR(sb.st_mode);
        info->name = nullptr;
        info->size = static_cast<uint64_t>(sb.st_size);
        info->allocatedSize = static_cast<uint64_t>(sb.st_size);
        info->attributes = dir ? 0x40 : 0x20;
        int64_t t = PosixSecondsToCoreTime(static_cast<int32_t>(sb.st_mtime));
        info->time = t;
        info->modificationTime = t;
        info->isPlainFile = (sb.st_mode & 0x8000) != 0;
        info->kind = dir ? 2 : 1;
        return true;
    }
    if (p->handle != nullptr) {
        FileHandle* handle = p->handle;
        Refresh(handle);
        p->info = &handle->info;
        if (handle->info.name == nullptr) {
            handle->info.name = handle->path;
        }
        return handle->infoValid;
    }
    SetCode(8);
    return false;
}

bool PosixGetFreeSpace(FileStackLayer**, OpParams* p) {
    if (p->path == nullptr || p->path[0] == '\0') {
        SetCode(8);
        return false;
    }
    std::string path = p->path;
    struct statvfs sv;
    // Walk up to the nearest existing ancestor.
    while (statvfs(path.c_str(), &sv) != 0) {
        size_t cut = path.find_last_of("/\\");
        if (cut == std::string::npos || path.size() <= 1) {
            SetCode(8);
            return false;
        }
        path.resize(cut == 0 ? 1 : cut);
    }
    p->value = static_cast<uint64_t>(sv.f_frsize) * static_cast<uint64_t>(sv.f_bavail);
    return true;
}

bool PosixGetPosition(FileStackLayer**, OpParams* p) {
    off_t pos = p->handle != nullptr ? lseek(p->handle->descriptor, 0, SEEK_CUR) : -1;
    if (pos < 0) {
        SetCode(8);
        return false;
    }
    p->value = static_cast<uint64_t>(pos);
    return true;
}

bool PosixGetRootLength(FileStackLayer**, OpParams* p) {
    const char* path = p->path;
    p->value = 0;
    if (path == nullptr || !IsSep(path[0])) {
        return true;
    }
    p->value = 1;
    if (strncasecmp(path + 1, "Volumes", 7) == 0 && IsSep(path[8])) {
        const char* end = path + 9;
        while (*end != '\0' && !IsSep(*end)) {
            ++end;
        }
        // One past the separator that ends the volume name (or past the end).
        p->value = static_cast<uint64_t>(end - path) + 1;
    }
    return true;
}

bool PosixIsAbsolutePath(FileStackLayer**, OpParams* p) {
    return p->path != nullptr && IsSep(p->path[0]);
}

bool PosixIsFileLocked(FileStackLayer**, OpParams* p) {
    OpParams q{};
    q.op = Op::GetPathType;
    q.path = p->path;
    q.info = &q.infoBuffer;
    if (p->path == nullptr || !Global(&q) || q.infoBuffer.kind != 1) {
        SetCode(8);
        return false;
    }
    FileStackLayer* below;
    GetFileStackBelowStreaming(&below);
    OpParams open{};
    open.op = Op::Open;
    open.path = p->path;
    open.flags = 0x100A;
    bool opened = OnStack(&below, &open);
    if (opened) {
        OpParams close{};
        close.op = Op::Close;
        close.handle = open.handle;
        OnStack(&below, &close);
    }
    ReleaseFileStackLayer(below);
    if (opened) {
        SetCode(8);
        return false;
    }
    return true;
}

// Folds "./" and "component/../" and doubled separators as the scan meets them.
void Fold(std::string& text) {
    size_t cursor = 0;
    for (;;) {
        size_t next = text.find('/', cursor + 1);
        if (next == std::string::npos) {
            return;
        }
        if (text.compare(next + 1, 3, "../") == 0) {
            text.erase(cursor + 1, next + 4 - (cursor + 1));
            continue;
        }
        if (text.compare(next + 1, 2, "./") == 0) {
            text.erase(next + 1, 2);
            continue;
        }
        if (next > cursor + 1 || cursor == 0) {
            cursor = next;
            continue;
        }
        text.erase(next, 1);
    }
}

bool PosixGetRealPath(FileStackLayer**, OpParams* p) {
    if (p->path == nullptr || p->outBuffer == nullptr || p->outSize == 0) {
        SetCode(8);
        return false;
    }
    size_t limit = p->outSize - 1;  // every work buffer has outSize bytes
    std::string text;
    OpParams abs{};
    abs.op = Op::IsAbsolutePath;
    abs.path = p->path;
    if (!Global(&abs)) {
        std::string cwd(p->outSize, '\0');
        OpParams wd{};
        wd.op = Op::GetWorkingDirectory;
        wd.outBuffer = cwd.data();
        wd.outSize = p->outSize;
        if (Global(&wd)) {
            text = cwd.c_str();
            if (text.empty() || text.back() != '/') {
                text += '/';
            }
        }
    }
    text += p->path;
    if (text.size() > limit) {
        text.resize(limit);
    }
    for (char& c : text) {
        if (c == '\\') {
            c = '/';
        }
    }
    Fold(text);
    if (text.size() > 2 && text.compare(text.size() - 2, 2, "/.") == 0) {
        text.pop_back();
    }
    if (p->resolveLinks) {
        std::string result;
        size_t pos = 0;
        while (pos < text.size()) {
            size_t slash = text.find('/', pos);
            size_t end = slash == std::string::npos ? text.size() : slash + 1;
            bool endsWithSlash = slash != std::string::npos;
            result.append(text, pos, end - pos);
            pos = end;
            char resolved[PATH_MAX];
            if (realpath(result.c_str(), resolved) != nullptr) {
                result = resolved;
                if (endsWithSlash && result.back() != '/') {
                    result += '/';
                }
            }
        }
        text = result;
    }
    size_t n = text.size() < limit ? text.size() : limit;
    std::memcpy(p->outBuffer, text.data(), n);
    p->outBuffer[n] = '\0';
    return n > 0;
}

// Makes one directory when it is missing; true when a directory is there. A
// failed mkdir records 11 when the disk is full, else 8; something else in the
// way records 8 only when `recordBlocked` is set.
bool EnsureDirectory(const std::string& path, bool recordBlocked) {
    struct stat sb;
    if (stat(path.c_str(), &sb) == 0) {
        if (!S_ISDIR(sb.st_mode) && recordBlocked) {
            SetCode(8);
        }
        return S_ISDIR(sb.st_mode);
    }
    // 0777 as reduced by the process umask; the umask itself is never changed.
    if (mkdir(path.c_str(), 0777) != 0) {
        SetCode(errno == ENOSPC ? 11 : 8);
        return false;
    }
    if (geteuid() == 0) {
        // Give the folder to the login user; with no login record (services, CI)
        // there is nobody to give it to.
        const char* login = getlogin();
        struct passwd* pw = login != nullptr ? getpwnam(login) : nullptr;
        if (pw != nullptr) {
            (void)lchown(path.c_str(), pw->pw_uid, static_cast<gid_t>(-1));
        }
    }
    return true;
}

bool PosixCreateDirectory(FileStackLayer**, OpParams* p) {
    if (p->path == nullptr) {
        SetCode(8);
        return false;
    }
    std::string path = PosixPath(p->path);
    if (!p->recursive) {
        return EnsureDirectory(path, false);
    }
    if (path.empty()) {
        return true;
    }
    for (size_t i = path.find('/'); i != std::string::npos; i = path.find('/', i + 1)) {
        if (!EnsureDirectory(path.substr(0, i + 1), true)) {
            return false;
        }
    }
    return EnsureDirectory(path, true);
}

bool PosixMove(FileStackLayer**, OpParams* p) {
    if (p->path == nullptr || p->newPath == nullptr) {
        SetCode(8);
        return false;
    }
    std::string from = PosixPath(p->path);
    std::string to = PosixPath(p->newPath);
    struct stat sb;
    if (stat(to.c_str(), &sb) == 0) {
        SetCode(8);
        return false;
    }
    if (rename(from.c_str(), to.c_str()) == 0) {
        return true;
    }
    if (errno == EXDEV) {
        OpParams copy{};
        copy.op = Op::Copy;
        copy.path = from.c_str();
        copy.newPath = to.c_str();
        copy.overwrite = false;
        if (!Global(&copy)) {
            return false;
        }
        OpParams del{};
        del.op = Op::Delete;
        del.path = from.c_str();
        Global(&del);
        return true;
    }
    SetCode(8);
    return false;
}

bool CloseOnGlobal(FileHandle* handle) {
    OpParams q{};
    q.op = Op::Close;
    q.handle = handle;
    return Global(&q);
}

bool PosixCopy(FileStackLayer**, OpParams* p) {
    OpParams src{};
    src.op = Op::Open;
    src.path = p->path;
    src.flags = 0x1005;
    if (p->path == nullptr || p->newPath == nullptr || !Global(&src)) {
        SetCode(2);
        return false;
    }
    OpParams dst{};
    dst.op = Op::Open;
    dst.path = p->newPath;
    dst.flags = p->overwrite ? 0x402 : 0xC02;
    if (!Global(&dst)) {
        CloseOnGlobal(src.handle);
        SetCode(4);
        return false;
    }
    OpParams info{};
    info.op = Op::GetInfo;
    info.handle = src.handle;
    info.infoIndex = -1;
    uint64_t size = Global(&info) && info.info != nullptr ? info.info->size : 0;
    if (size == 0) {
        CloseOnGlobal(src.handle);
        CloseOnGlobal(dst.handle);
        return true;
    }
    constexpr uint64_t kMaxBuffer = 10485760;
    uint64_t bufferSize = size < kMaxBuffer ? size : kMaxBuffer;
    void* buffer = std::malloc(bufferSize);
    bool ok = buffer != nullptr;
    uint64_t offset = 0;
    while (ok && offset < size) {
        uint64_t left = size - offset;
        OpParams rd{};
        rd.op = Op::ReadAt;
        rd.handle = src.handle;
        rd.buffer = buffer;
        rd.value = offset;
        rd.count = static_cast<uint32_t>(left < bufferSize ? left : bufferSize);
        if (!Global(&rd)) {
            ok = false;
            break;
        }
        if (rd.count == 0) {
            // The source ended before its size: it shrank while being copied.
            ok = false;
            break;
        }
        OpParams wr{};
        wr.op = Op::WriteAt;
        wr.handle = dst.handle;
        wr.buffer = buffer;
        wr.value = offset;
        wr.count = rd.count;
        if (!Global(&wr)) {
            ok = false;
            break;
        }
        offset += wr.count;
    }
    std::free(buffer);
    CloseOnGlobal(src.handle);
    CloseOnGlobal(dst.handle);
    if (!ok) {
        OpParams del{};
        del.op = Op::Delete;
        del.path = p->newPath;
        Global(&del);
        return false;
    }
    return true;
}

bool PosixOpen(FileStackLayer**, OpParams* p) {
    std::string path = PosixPath(p->path);
    uint32_t flags = p->flags;
    bool read = (flags & (OpenFlag::Read | OpenFlag::Shared)) != 0;
    bool write = (flags & (OpenFlag::Write | OpenFlag::NoCache)) != 0;
    if (p->path == nullptr || (!read && !write)) {
        Post(8, "Posix Open - Bad file mode - %s", 0, path.c_str());
        return false;
    }
    int oflags = write ? (read ? O_RDWR : O_WRONLY) : O_RDONLY;
    if ((flags & OpenFlag::ExistingOnly) == 0) {
        oflags |= O_CREAT;
    }
    if (flags & OpenFlag::CreateAlways) {
        oflags |= O_CREAT | O_TRUNC;
    }
    if (flags & OpenFlag::CreateNew) {
        oflags |= O_EXCL;
    }
    if (flags & OpenFlag::Truncate) {
        oflags |= O_TRUNC;
    }
    // Close-on-exec from the start, so no child started meanwhile inherits it.
    int fd = open(path.c_str(), oflags | O_CLOEXEC, 0666);
    if (fd < 0) {
        int err = errno;
        SetSystemError(err);
        Post(4, "Posix Open (%d) - %s", err, path.c_str());
        return false;
    }
    if ((flags & OpenFlag::Write) && (flags & OpenFlag::Shared) == 0 &&
        gExclusiveLock.load(std::memory_order_relaxed) && flock(fd, LOCK_EX | LOCK_NB) != 0) {
        SetSystemError(errno);
        Post(4, "Posix Open", 0, nullptr);
        close(fd);
        return false;
    }
    if (flags & OpenFlag::Append) {
        lseek(fd, 0, SEEK_END);
    }
    struct stat sb;
    if (fstat(fd, &sb) != 0 || S_ISDIR(sb.st_mode)) {
        int err = S_ISDIR(sb.st_mode) ? EISDIR : errno;
        SetSystemError(err);
        Post(2, "Posix Read (%d) - File not found - %s", err, path.c_str());
        close(fd);
        return false;
    }
    if (flags & OpenFlag::Uncached) {
        zn::platform::DropFileCache(fd);
    }
    if (flags & OpenFlag::DeleteOnOpen) {
        unlink(path.c_str());
    }
    FileHandle* handle = p->handle;
    if (handle == nullptr) {
        handle = static_cast<FileHandle*>(std::calloc(1, sizeof(FileHandle) + path.size() + 1));
        if (handle == nullptr) {
            close(fd);
            SetCode(8);
            return false;
        }
        handle->openFlags = flags;
        handle->path = reinterpret_cast<char*>(handle + 1);
        std::memcpy(handle->path, path.c_str(), path.size() + 1);
    }
    handle->descriptor = fd;
    handle->infoValid = false;
    handle->info.name = handle->path;
    FillFromStat(handle, sb);
    p->handle = handle;
    return true;
}

bool PosixReadOp(FileStackLayer**, OpParams* p) {
    if (p->handle == nullptr) {
        SetCode(8);
        return false;
    }
    return PosixRead(p->handle, p->buffer, -1, &p->count);
}

bool PosixReadAt(FileStackLayer**, OpParams* p) {
    if (p->handle == nullptr) {
        SetCode(8);
        return false;
    }
    return PosixRead(p->handle, p->buffer, static_cast<int64_t>(p->value), &p->count);
}

bool PosixRemoveDirectory(FileStackLayer**, OpParams* p) {
    if (p->path == nullptr) {
        SetCode(8);
        return false;
    }
    return rmdir(PosixPath(p->path).c_str()) == 0;
}

bool PosixSetHandleFlags(FileStackLayer**, OpParams* p) {
    if (p->handle == nullptr) {
        SetCode(8);
        return false;
    }
    OpParams flush{};
    flush.op = Op::Flush;
    flush.handle = p->handle;
    Global(&flush);
    if (p->flags & OpenFlag::Uncached) {
        return zn::platform::DropFileCache(p->handle->descriptor) == 0;
    }
    return true;
}

int Whence(uint32_t origin) {
    return origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : SEEK_END;
}

bool PosixSetFileSize(FileStackLayer**, OpParams* p) {
    FileHandle* handle = p->handle;
    if (handle == nullptr) {
        SetCode(8);
        return false;
    }
    off_t pos = lseek(handle->descriptor, static_cast<off_t>(p->value), Whence(p->origin));
    if (pos < 0) {
        SetCode(8);
        return false;
    }
    p->value = static_cast<uint64_t>(pos);
    if (ftruncate(handle->descriptor, pos) != 0) {
        SetCode(errno == ENOSPC ? 11 : 8);
        return false;
    }
    handle->infoValid = false;
    return true;
}

bool PosixSetInfo(FileStackLayer**, OpParams* p) {
    if (p->info == nullptr) {
        SetCode(8);
        return false;
    }
    if (p->infoMask & 0x10) {
        if (p->handle == nullptr) {
            SetCode(8);
            return false;
        }
        int32_t seconds = CoreTimeToPosixSeconds(p->info->modificationTime);
        struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        if (futimens(p->handle->descriptor, times) != 0) {
            SetCode(8);
            return false;
        }
        p->handle->info.modificationTime = p->info->modificationTime;
        p->infoMask &= ~0x10u;
    }
    if ((p->infoMask & 0x4) == 0) {
        return p->infoMask == 0;
    }
    if (p->path == nullptr) {
        SetCode(8);
        return false;
    }
    std::string path = PosixPath(p->path);
    struct stat sb;
    if (stat(path.c_str(), &sb) != 0) {
        return false;
    }
    mode_t mode = sb.st_mode & 07777;
    // Write permission comes back as a new file would get it (0222 reduced by the
    // umask), never wider.
    mode = (p->info->attributes & 0x1) ? (mode & ~0222u) : (mode | (0222u & ~zn::platform::GetUmask()));
    if (chmod(path.c_str(), mode) != 0) {
        SetCode(8);
        return false;
    }
    p->infoMask &= ~0x4u;
    return p->infoMask == 0;
}

bool PosixSeek(FileStackLayer**, OpParams* p) {
    if (p->handle == nullptr ||
        lseek(p->handle->descriptor, static_cast<off_t>(p->value), Whence(p->origin)) < 0) {
        SetCode(p->handle != nullptr && errno == ENOSPC ? 11 : 8);
        return false;
    }
    return true;
}

bool PosixFalse(FileStackLayer**, OpParams*) {
    return false;
}

bool PosixDelete(FileStackLayer**, OpParams* p) {
    if (p->path == nullptr) {
        SetCode(8);
        return false;
    }
    return unlink(PosixPath(p->path).c_str()) != -1;
}

bool PosixWriteOp(FileStackLayer**, OpParams* p) {
    if (p->handle == nullptr) {
        SetCode(8);
        return false;
    }
    return PosixWrite(p->handle, p->buffer, -1, &p->count);
}

bool PosixWriteAt(FileStackLayer**, OpParams* p) {
    if (p->handle == nullptr) {
        SetCode(8);
        return false;
    }
    return PosixWrite(p->handle, p->buffer, static_cast<int64_t>(p->value), &p->count);
}

bool PosixShutdown(FileStackLayer**, OpParams*) {
    return true;
}

}  // namespace

constinit const FileStackOp FileStack_Posix[kFileStackSlots] = {
    PosixQueryLayer,  // 0
    PosixSetWorkingDirectory,
    PosixClose,
    PosixUnsupported,
    PosixGetWorkingDirectory,
    PosixProcessDirFast,  // 5
    PosixGetPathType,
    PosixFlush,
    PosixGetInfo,
    PosixGetFreeSpace,
    PosixGetPosition,  // 10
    PosixGetRootLength,
    PosixIsAbsolutePath,
    PosixIsFileLocked,
    PosixGetRealPath,
    PosixCreateDirectory,  // 15
    PosixMove,
    PosixCopy,
    PosixOpen,
    PosixReadOp,
    PosixReadAt,  // 20
    PosixRemoveDirectory,
    PosixSetHandleFlags,
    PosixSetFileSize,
    PosixSetInfo,
    PosixSeek,  // 25
    PosixFalse,
    PosixFalse,
    PosixDelete,
    PosixWriteOp,
    PosixWriteAt,  // 30
    PosixShutdown,
};

void InitPreallocateRequest(PreallocateRequest* request) {
    if (request == nullptr) {
        return;
    }
    *request = PreallocateRequest{};
    request->status = 1;
    request->blockSize = 1000000;
}

bool PreallocateFast(FileHandle* handle, PreallocateRequest* request) {
    if (geteuid() != 0) {
        return false;  // only the super-user may reserve space this way
    }
    if (handle == nullptr || request == nullptr) {
        SetCode(8);
        return false;
    }
    off_t size = static_cast<off_t>(request->size);
    int err = size > 0 ? zn::platform::ReserveFileSpace(handle->descriptor, size) : 0;
    if (err != 0) {
        SetSystemError(err);
        Post(err + 100, "PreallocateFast/Posix - preallocate - %s", 0, handle->path);
        return false;
    }
    if (ftruncate(handle->descriptor, size) != 0) {
        err = errno;
        SetSystemError(err);
        Post(err + 100, "PreallocateFast/Posix - truncate - %s", 0, handle->path);
        return false;
    }
    handle->infoValid = false;
    request->status = 4;
    return true;
}

bool PreallocateSlow(FileHandle* handle, PreallocateRequest* request) {
    if (handle == nullptr) {
        SetCode(8);
        return false;
    }
    int32_t block = request != nullptr ? request->blockSize : 1000000;
    if (block < 1000000) {
        block = 1000000;
    } else if (block > 100000000) {
        block = 100000000;
    }
    FileStackLayer* below;
    GetFileStackBelowStreaming(&below);
    OpParams info{};
    info.op = Op::GetInfo;
    info.handle = handle;
    info.infoIndex = -1;
    uint64_t current = OnStack(&below, &info) && info.info != nullptr ? info.info->size : 0;
    uint64_t target = request != nullptr ? request->size : current;
    bool result = true;
    if (target < current) {
        OpParams size{};
        size.op = Op::SetFileSize;
        size.handle = handle;
        size.value = target;
        size.origin = 0;
        result = OnStack(&below, &size);
    } else {
        void* zeros = std::calloc(1, static_cast<size_t>(block));
        result = zeros != nullptr;
        while (result && current < target) {
            uint64_t left = target - current;
            OpParams wr{};
            wr.op = Op::WriteAt;
            wr.handle = handle;
            wr.buffer = zeros;
            wr.value = current;
            wr.count = static_cast<uint32_t>(left < static_cast<uint64_t>(block) ? left : block);
            if (!OnStack(&below, &wr)) {
                Post(9, "PreallocateSlow - filewrite - %s", 0, handle->path);
                result = false;
                break;
            }
            current += wr.count;
            if (request->progress != nullptr && !request->progress(current, request->userData)) {
                request->status = 5;
                Post(9, "PreallocateSlow - canceled - %s", 0, handle->path);
                result = false;
            }
        }
        std::free(zeros);
    }
    ReleaseFileStackLayer(below);
    if (result && request != nullptr) {
        request->status = 3;
    }
    return result;
}

bool Preallocate(const char* path, uint32_t flags, PreallocateRequest* request) {
    bool result = false;
    if (flags & OpenFlag::PreallocateFast) {
        OpParams open{};
        open.op = Op::Open;
        open.path = path;
        open.flags = flags;
        if (Global(&open)) {
            result = PreallocateFast(open.handle, request);
            CloseOnGlobal(open.handle);
        }
    }
    if ((flags & OpenFlag::PreallocateSlow) && !result) {
        FileStackLayer* below;
        GetFileStackBelowStreaming(&below);
        OpParams open{};
        open.op = Op::Open;
        open.path = path;
        open.flags = flags;
        result = false;
        if (OnStack(&below, &open)) {
            result = PreallocateSlow(open.handle, request);
            OpParams close{};
            close.op = Op::Close;
            close.handle = open.handle;
            OnStack(&below, &close);
        }
        ReleaseFileStackLayer(below);
    }
    return result;
}

bool SetExclusiveLockOnOpen(bool on) {
    return gExclusiveLock.exchange(on, std::memory_order_relaxed);
}

int64_t PosixSecondsToCoreTime(int32_t seconds) {
    return static_cast<int64_t>(seconds) * 1000000000LL - kEpochOffsetNs;
}

int32_t CoreTimeToPosixSeconds(int64_t coreTime) {
    if (coreTime <= -3094168448000000000LL) {
        return INT32_MIN;
    }
    if (coreTime > 1200798846999967231LL) {
        return INT32_MAX;
    }
    return static_cast<int32_t>((coreTime + kEpochOffsetNs) / 1000000000LL);
}

uint32_t PosixPathType(const char* path) {
    if (path == nullptr) {
        return 0;
    }
    struct stat sb;
    if (stat(PosixPath(path).c_str(), &sb) != 0) {
        return 0;
    }
    return S_ISDIR(sb.st_mode) ? 2 : 1;
}

}  // namespace Corvanth::File
