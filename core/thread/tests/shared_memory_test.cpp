// Shared-memory segments between real processes: forked children map the same
// object, die holding the lock, or run as another user.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/thread/SharedMemory.h"
#include "tools/testsupport/TestSupport.h"

namespace {

using Corvanth::Memory::GetSharedMemoryName;
using Corvanth::Memory::SharedMemoryLock;
using Corvanth::Memory::SharedMemorySegment;

// A segment name of its own for each test, unlinked when the test ends.
class SegmentName {
  public:
    // The temporary directory and the test's name form the path and the process id is the number,
    // so tests and parallel runs get different names. The buffer takes 32 hex digits and the
    // terminator.
    SegmentName() {
        std::string path =
            dir_.path() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        GetSharedMemoryName(path.c_str(), getpid(), name_);
    }
    ~SegmentName() { shm_unlink(Object().c_str()); }
    const char* get() const { return name_; }
    // shm_open and shm_unlink want the leading slash, while SharedMemorySegment::Create takes the
    // name without it.
    std::string Object() const { return std::string("/") + name_; }

  private:
    zn::test::TempDir dir_;
    char name_[33];
};

// Opens the object afresh by name, without O_CREAT, so a missing object is reported and not made.
// In that case the returned struct is all zeros, because EXPECT_GE does not stop the function.
struct stat StatObject(const SegmentName& name) {
    struct stat st {};
    int fd = shm_open(name.Object().c_str(), O_RDONLY, 0);
    EXPECT_GE(fd, 0);
    fstat(fd, &st);
    close(fd);
    return st;
}

// The lock is the first 32-bit word of the header: 0 when free, the holder's process id when held.
uint32_t* LockWord(SharedMemorySegment* s) {
    return static_cast<uint32_t*>(s->Header());
}

TEST(SharedMemorySegment, TwoProcessesSeeEachOthersWrites) {
    SegmentName name;
    SharedMemorySegment* mine = SharedMemorySegment::Create(name.get(), 10000);
    ASSERT_NE(mine, nullptr);
    EXPECT_STREQ(mine->Name(), name.get());
    EXPECT_EQ(mine->DataSize(), 10000u);
    char* data = static_cast<char*>(mine->Data());
    std::strcpy(data, "from the parent");
    // With 4096-byte pages, offset 9000 lies in the third data page, so this shows that more than
    // the start of the data is shared.
    std::strcpy(data + 9000, "far in");
    auto child = zn::test::RunInChild([&] {
        SharedMemorySegment* theirs = SharedMemorySegment::Create(name.get(), 10000);
        if (theirs == nullptr) {
            return 1;
        }
        char* d = static_cast<char*>(theirs->Data());
        // Compared before the next line overwrites the start of the data; the result is kept so
        // that the child can still write its reply and detach before it returns.
        int bad = std::strcmp(d, "from the parent") != 0 || std::strcmp(d + 9000, "far in") != 0;
        std::strcpy(d, "from the child");
        // Index 1, because word 0 belongs to SharedMemoryLock.
        static_cast<uint32_t*>(theirs->Header())[1] = 0xfeedu;  // a header word of the user's
        SharedMemorySegment::Destroy(theirs);
        return bad ? 2 : 0;
    });
    EXPECT_TRUE(child.ExitedWith(0)) << child.Describe();
    EXPECT_STREQ(data, "from the child");
    EXPECT_EQ(LockWord(mine)[1], 0xfeedu);
    SharedMemorySegment::Destroy(mine);
}

TEST(SharedMemorySegment, NewObjectIsPrivateToItsUser) {
    SegmentName name;
    SharedMemorySegment* s = SharedMemorySegment::Create(name.get(), 100);
    ASSERT_NE(s, nullptr);
    struct stat st = StatObject(name);
    // The mask drops the file-type bits and keeps the permission, set-id and sticky bits, so the
    // comparison covers all of them.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    SharedMemorySegment::Destroy(s);
}

TEST(SharedMemorySegment, ObjectMadeInAdvanceByAnotherUserIsRefused) {
    SegmentName name;
    // Another user makes the object first, open to everyone.
    auto made = zn::test::RunAsNobody([&] {
        // O_EXCL makes this fail if the object already exists, so success proves that the other
        // user is its owner.
        int fd = shm_open(name.Object().c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
        if (fd < 0) {
            return 1;
        }
        // The umask also applies to the mode given to shm_open: with 022, 0666 would become 0644.
        // fchmod is not subject to it.
        fchmod(fd, 0666);
        // With 4096-byte pages a segment of 100 bytes needs 4096 + 100 = 4196 bytes, so 65536 is
        // ample and the refusal cannot be due to size.
        return ftruncate(fd, 1 << 16) == 0 ? 0 : 2;
    });
    ASSERT_TRUE(made.ExitedWith(0)) << made.Describe();
    EXPECT_EQ(SharedMemorySegment::Create(name.get(), 100), nullptr);
    EXPECT_EQ(StatObject(name).st_uid, zn::test::kNobodyUid);  // left as it was
}

TEST(SharedMemorySegment, SmallerSecondCreateDoesNotShrinkTheObject) {
    SegmentName name;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // The extra 123 keeps the size off a page boundary, so rounding would show. With 4096-byte
    // pages big is 20603 and the object must measure 4096 + 20603 = 24699 bytes.
    const size_t big = 5 * page + 123;
    SharedMemorySegment* first = SharedMemorySegment::Create(name.get(), big);
    ASSERT_NE(first, nullptr);
    const off_t size = StatObject(name).st_size;
    EXPECT_EQ(size, static_cast<off_t>(SharedMemorySegment::HeaderSize() + big));
    char* data = static_cast<char*>(first->Data());
    data[big - 1] = 'z';

    auto child = zn::test::RunInChild([&] {
        // Asks for only 10 bytes of the same object; the parent then checks that the size is
        // unchanged and that the write at the start arrived.
        SharedMemorySegment* small = SharedMemorySegment::Create(name.get(), 10);
        if (small == nullptr) {
            return 1;
        }
        static_cast<char*>(small->Data())[0] = 'a';
        SharedMemorySegment::Destroy(small);
        return 0;
    });
    EXPECT_TRUE(child.ExitedWith(0)) << child.Describe();
    EXPECT_EQ(StatObject(name).st_size, size);
    // The far end of the first mapping is still backed (a shrink would fault here).
    EXPECT_EQ(data[big - 1], 'z');
    EXPECT_EQ(data[0], 'a');
    SharedMemorySegment::Destroy(first);
}

TEST(SharedMemorySegment, HeaderIsAWholeNumberOfPages) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    EXPECT_GE(SharedMemorySegment::HeaderSize(), 264u);
    EXPECT_EQ(SharedMemorySegment::HeaderSize() % page, 0u);
    // Less than one page above 264 means no page is wasted: 4096-byte pages give exactly one. Both
    // sides are unsigned, so a header below 264 would wrap to a huge value and fail here too.
    EXPECT_LT(SharedMemorySegment::HeaderSize() - 264u, page);
}

TEST(SharedMemorySegment, UnopenableNameGivesNull) {
    EXPECT_EQ(SharedMemorySegment::Create(nullptr, 100), nullptr);
    EXPECT_EQ(SharedMemorySegment::Create("no/slashes/inside", 100), nullptr);
}

TEST(SharedMemoryLock, TakesAFreeWordAndGivesItBack) {
    SegmentName name;
    SharedMemorySegment* s = SharedMemorySegment::Create(name.get(), 100);
    ASSERT_NE(s, nullptr);
    {
        SharedMemoryLock lock(getpid(), &s);
        EXPECT_EQ(*LockWord(s), static_cast<uint32_t>(getpid()));
    }
    EXPECT_EQ(*LockWord(s), 0u);
    // Unwinding runs the lock's destructor before the handler is entered, so the word must already
    // be 0 after the catch.
    try {
        SharedMemoryLock lock(getpid(), &s);
        throw 1;
    } catch (int) {
    }
    EXPECT_EQ(*LockWord(s), 0u) << "an exception leaving the scope must release the word";
    SharedMemorySegment::Destroy(s);
}

TEST(SharedMemoryLock, HolderKilledWhileHoldingIsTakenOver) {
    SegmentName name;
    SharedMemorySegment* s = SharedMemorySegment::Create(name.get(), 100);
    ASSERT_NE(s, nullptr);
    // The child writes its byte only once it has the lock, so the parent's read waits until the
    // word is really held.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    if (holder == 0) {
        SharedMemorySegment* theirs = SharedMemorySegment::Create(name.get(), 100);
        if (theirs == nullptr) {
            _exit(1);
        }
        SharedMemoryLock lock(getpid(), &theirs);
        char c = 'l';
        (void)!write(ready[1], &c, 1);
        // pause returns after a handled signal, so it is repeated; the scope is never left and
        // only the kill ends the holder, with the word still set.
        for (;;) {
            pause();
        }
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    close(ready[1]);
    EXPECT_EQ(*LockWord(s), static_cast<uint32_t>(holder));
    kill(holder, SIGKILL);
    int status = 0;
    // The child must be reaped before the lock is tried. Until then it is a zombie, and its id
    // still names a process.
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    {
        // Returns at once: the holder's id names no process any more.
        SharedMemoryLock lock(getpid(), &s);
        EXPECT_EQ(*LockWord(s), static_cast<uint32_t>(getpid()));
    }
    SharedMemorySegment::Destroy(s);
}

TEST(SharedMemoryLock, KeepsProcessesOutOfEachOthersUpdates) {
    SegmentName name;
    SharedMemorySegment* s = SharedMemorySegment::Create(name.get(), 100);
    ASSERT_NE(s, nullptr);
    constexpr int kProcesses = 4;
    constexpr int kRounds = 2000;
    pid_t children[kProcesses];
    for (pid_t& child : children) {
        child = fork();
        if (child == 0) {
            SharedMemorySegment* theirs = SharedMemorySegment::Create(name.get(), 100);
            if (theirs == nullptr) {
                _exit(1);
            }
            // volatile forces a real load and store in each round, so the compiler cannot keep the
            // count in a register across rounds.
            volatile uint64_t* counter = static_cast<volatile uint64_t*>(theirs->Data());
            for (int i = 0; i < kRounds; ++i) {
                // Declared inside the loop body, so the lock is released at the end of each round
                // and the other processes get their turn.
                SharedMemoryLock lock(getpid(), &theirs);
                uint64_t v = *counter;  // a plain read-modify-write: only the lock keeps it whole
                // Yielding between load and store invites the others in: without the lock, two
                // processes could both read 5 and both store 6, losing one update.
                sched_yield();
                *counter = v + 1;
            }
            // _exit skips destructors, so the child's copy of name does not unlink the object that
            // the others still open by name.
            _exit(0);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(zn::test::DecodeWaitStatus(status).ExitedWith(0));
    }
    // A new shared-memory object is zero-filled, so the count starts at 0 and 4 processes of 2000
    // rounds must reach 8000.
    EXPECT_EQ(*static_cast<uint64_t*>(s->Data()), uint64_t{kProcesses} * kRounds);
    EXPECT_EQ(*LockWord(s), 0u);
    SharedMemorySegment::Destroy(s);
}

TEST(SharedMemoryName, CaseAndSeparatorStyleDoNotMatterTheNumberDoes) {
    char base[33];
    ASSERT_TRUE(GetSharedMemoryName("/Games/Data/File.BIN", 1, base));
    // An MD5 digest is 16 bytes, written as two hex digits each.
    EXPECT_EQ(std::strlen(base), 32u);
    for (const char* p = base; *p; ++p) {
        EXPECT_TRUE((*p >= '0' && *p <= '9') || (*p >= 'A' && *p <= 'F')) << base;
    }
    for (const char* same : {"/games/data/file.bin", "\\GAMES\\DATA\\FILE.BIN", "/Games\\Data/File.bin",
                             "\\games/data\\file.bin"}) {
        char name[33];
        GetSharedMemoryName(same, 1, name);
        EXPECT_STREQ(name, base) << same;
    }
    char other[33];
    GetSharedMemoryName("/Games/Data/File.BIN", 2, other);
    EXPECT_STRNE(other, base);
    GetSharedMemoryName("/Games/Data/File2.BIN", 1, other);
    EXPECT_STRNE(other, base);
}

TEST(SharedMemoryName, IsTheMD5OfTheNormalisedPathAndNumber) {
    // Fixed digests pin the algorithm itself; comparing two results of GetSharedMemoryName, as the
    // test above does, would not notice a change that affected both.
    struct Case {
        const char* path;
        int number;
        const char* name;
    } cases[] = {
        // MD5("") of a null path followed by "0" is MD5("0").
        {nullptr, 0, "CFCD208495D565EF66E7DFF9F98764DA"},
        {"A", 1, "8A8BB7CD343AA2AD99B7D762030857A2"},  // MD5("a1")
    };
    for (const Case& c : cases) {
        char name[33];
        EXPECT_TRUE(GetSharedMemoryName(c.path, c.number, name));
        EXPECT_STREQ(name, c.name) << (c.path ? c.path : "(null)");
    }
    // A negative number is accepted as well, and the separator style still makes no difference to
    // the name.
    char slashes[33], backslashes[33];
    GetSharedMemoryName("\\X\\Y", -5, backslashes);
    GetSharedMemoryName("/x/y", -5, slashes);
    EXPECT_STREQ(backslashes, slashes);
}

}  // namespace
