/*
 * Exercises two ways of reading a small file: into a string, and into a caller's fixed buffer that
 * must end in a zero byte. Both are expected to answer 0 or an errno value. Ordinary files, /proc
 * records, a directory and a FIFO serve as input. The last test forks a writer that interrupts the
 * reading thread with a signal, and it depends on a strict order: first part, blocked read,
 * signal, second part.
 */
#include "platform/SmallFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "tools/testsupport/TestSupport.h"

namespace zn::platform {
namespace {

using zn::test::RandomBytes;
using zn::test::TempDir;
using zn::test::WriteFile;

TEST(SmallFile, ReadsEveryByteWhateverTheLength) {
    TempDir dir;
    // Around the 4 KiB step the reader grows by, and well beyond it.
    for (size_t length : {0u, 1u, 4095u, 4096u, 4097u, 3u * 4096u + 5u, 100000u}) {
        const std::string data = RandomBytes(length, static_cast<unsigned>(length));
        ASSERT_TRUE(WriteFile(dir / "f", data));
        // The string starts non-empty so that the zero-length case fails if old contents survive
        // the read.
        std::string got = "left over";
        ASSERT_EQ(ReadSmallFile(dir / "f", &got), 0) << length;
        // Compared inside EXPECT_TRUE so that a mismatch reports the two lengths instead of
        // printing up to 100000 random bytes.
        EXPECT_TRUE(got == data) << "length " << length << ", got " << got.size();
    }
}

TEST(SmallFile, ReadsKernelFilesThatReportNoSize) {
    struct stat sb;
    ASSERT_EQ(stat("/proc/self/status", &sb), 0);
    // A reader that sized its buffer from st_size would get nothing here, so the test first makes
    // sure that the size really is reported as 0.
    ASSERT_EQ(sb.st_size, 0);
    std::string status;
    ASSERT_EQ(ReadSmallFile("/proc/self/status", &status), 0);
    EXPECT_NE(status.find("\nUmask:"), std::string::npos);
    EXPECT_EQ(status.back(), '\n');

    char buffer[8192];
    size_t length = 0;
    ASSERT_EQ(ReadSmallFileInto("/proc/self/status", buffer, sizeof buffer, &length), 0);
    EXPECT_GT(length, 0u);
    // strstr relies on the terminating zero that the reader has to put after the data.
    EXPECT_NE(std::strstr(buffer, "\nTracerPid:"), nullptr);
}

TEST(SmallFile, FailuresSayWhy) {
    TempDir dir;
    struct Case {
        std::string path;
        int error;
    } cases[] = {
        {dir / "missing", ENOENT},
        {dir.path(), EISDIR},
    };
    // On Linux a missing path fails at open, while a directory can be opened for reading and gives
    // EISDIR only at the read.
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(ReadSmallFile(c.path, &out), c.error) << c.path;
        char buffer[16];
        // Starts at 1 so that the check for 0 below proves that a failure resets it.
        size_t length = 1;
        EXPECT_EQ(ReadSmallFileInto(c.path.c_str(), buffer, sizeof buffer, &length), c.error) << c.path;
        EXPECT_EQ(length, 0u) << c.path;
    }
}

TEST(SmallFile, IntoABufferKeepsWithinItAndTerminates) {
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir / "f", "0123456789"));
    char buffer[8];
    std::memset(buffer, 'x', sizeof buffer);
    const std::string f = dir / "f";
    // The size counts the terminator: of the file's ten bytes, size 5 takes four, size 8 takes
    // seven and size 1 takes none. A cut-off file still counts as success.
    struct Case {
        size_t size;
        size_t length;
        const char* text;
    } cases[] = {{5, 4, "0123"}, {sizeof buffer, 7, "0123456"}, {1, 0, ""}};
    for (const Case& c : cases) {
        size_t length = 99;
        EXPECT_EQ(ReadSmallFileInto(f.c_str(), buffer, c.size, &length), 0) << c.size;
        EXPECT_EQ(length, c.length) << c.size;
        EXPECT_STREQ(buffer, c.text) << c.size;
        // This case has to run first, because the size 8 case itself puts '5' into buffer[5].
        if (c.size == 5) {
            EXPECT_EQ(buffer[5], 'x');  // nothing written past the size given
        }
    }
    size_t length = 99;
    // Size 0 has no room even for the terminator, so an error is expected rather than an empty
    // result.
    EXPECT_EQ(ReadSmallFileInto(f.c_str(), buffer, 0, &length), EINVAL);
}

// Set by the signal handler; its write tells the writer that the signal has
// been taken, so the blocked read really was interrupted before more data came.
int gTakenFd = -1;
volatile sig_atomic_t gTaken = 0;
// Restricted to setting a flag and calling write(), which is async-signal-safe.
void OnSignal(int) {
    gTaken = 1;
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(gTakenFd, &byte, 1);
}

// The thread `tid` of process `pid` sleeps (state S in its stat record).
bool Sleeping(pid_t pid, pid_t tid) {
    std::string stat;
    if (ReadSmallFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat", &stat) != 0)
        return false;
    // The record reads "pid (name) state ...", and the name may itself hold spaces or parentheses.
    // In "12 (a) b) S 1" the last ')' is the one that closes the name, and the state stands two
    // characters after it.
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

TEST(SmallFile, ReadInterruptedBySignalIsRetried) {
    TempDir dir;
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int taken[2];
    ASSERT_EQ(pipe(taken), 0);
    gTakenFd = taken[1];
    gTaken = 0;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocked read returns EINTR
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);

    const pid_t reader = getpid();
    // The state check and the signal both address this one thread; a signal sent to the whole
    // process could be taken by another thread and leave the read undisturbed.
    const pid_t readerThread = static_cast<pid_t>(syscall(SYS_gettid));
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        // This open blocks until the parent opens the FIFO for reading.
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0 || ::write(fd, "first ", 6) != 6)
            _exit(2);
        // The reader has the first part and now waits for more.
        for (int i = 0; i < 100000 && !Sleeping(reader, readerThread); ++i)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        if (syscall(SYS_tgkill, reader, readerThread, SIGUSR1) != 0)
            _exit(3);
        // Without this wait "second" could arrive before the signal, and the read would return
        // data instead of EINTR.
        char byte;
        if (::read(taken[0], &byte, 1) != 1 || ::write(fd, "second", 6) != 6)
            _exit(4);
        // _exit skips the exit handlers copied from the parent by fork. It also closes the FIFO's
        // writing end, which gives the reader its end of file.
        _exit(0);
    }
    std::string got;
    const int error = ReadSmallFile(fifo, &got);
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    // The writer has been reaped and sends nothing more; the old handler returns before the pipe
    // that OnSignal writes to is closed.
    sigaction(SIGUSR1, &old, nullptr);
    close(taken[0]);
    close(taken[1]);
    EXPECT_TRUE(zn::test::DecodeWaitStatus(status).ExitedWith(0))
        << zn::test::DecodeWaitStatus(status).Describe();
    EXPECT_EQ(gTaken, 1);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(got, "first second");
}

}  // namespace
}  // namespace zn::platform
