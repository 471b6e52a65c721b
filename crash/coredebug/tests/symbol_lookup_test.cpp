// Symbol lookups of this test binary's own code against addr2line, and the
// demangler channel: its child's descriptors, a killed child, a stopped one.
// As root no child may be started, so the channel's cases run in a child
// process dropped to nobody; the in-process path is what root gets.
#include "crash/coredebug/SymbolLookup.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/file/File.h"
#include "core/file/Folders.h"
#include "crash/coredebug/SymbolCache.h"
#include "platform/LoadedImages.h"
#include "tools/testsupport/TestSupport.h"

namespace zn_probe {
// Functions whose names the cases know, mangled and readable.
__attribute__((noinline)) int Target(int value) {
    // The empty asm statement counts as a side effect, so the compiler can't treat the function as
    // pure and drop or merge calls to it. Together with noinline this keeps a real function at a
    // real address.
    asm volatile("" ::: "memory");
    return value * 3 + 1;
}

template <int N>
__attribute__((noinline)) int Probe(int value) {
    asm volatile("" ::: "memory");
    // N enters the arithmetic so that the instances differ from one another: Probe<0> computes
    // value * 2, Probe<2> value * 4 + 2. Equal bodies could be folded into one address with
    // several names.
    return value * (N + 2) + N;
}
}  // namespace zn_probe

namespace {

// The same function in the two forms a lookup can give: the readable one when demangling works,
// the mangled one when the channel to the demangler fails.
constexpr char kTargetMangled[] = "_ZN8zn_probe6TargetEi";
constexpr char kTargetReadable[] = "zn_probe::Target(int)";
constexpr size_t kArchiveNameSize = 24576;

template <int... N>
std::vector<uint64_t> ProbeStarts(std::integer_sequence<int, N...>) {
    // Taking the address is what instantiates each Probe<N>. The pack expands to one address per
    // number in the sequence.
    return {reinterpret_cast<uint64_t>(&zn_probe::Probe<N>)...};
}

uint64_t TargetAddress() {
    return reinterpret_cast<uint64_t>(&zn_probe::Target);
}

struct Lookup {
    std::string name;
    uint32_t offset;
};

Lookup LookUp(uint64_t address) {
    std::vector<char> name(kArchiveNameSize);
    // A value that no case expects, so that an offset the lookup did not store is not mistaken for
    // a real 0.
    uint32_t offset = 12345;
    System_StackCrawl::LookupSymbol(address, name.data(), name.size(), &offset, nullptr, 0, nullptr);
    return {name.data(), offset};
}

std::string NameOnly(uint64_t address) {
    std::vector<char> name(kArchiveNameSize);
    // The same lookup with a null offset pointer, which callers may pass when they want the name
    // alone.
    System_StackCrawl::LookupSymbol(address, name.data(), name.size(), nullptr, nullptr, 0, nullptr);
    return name.data();
}

uint64_t ProgramLoadBias() {
    zn::platform::LoadedImage image;
    // Image 0 is the program itself. The bias is what the loader added to the link-time addresses;
    // it is 0 for a program loaded where it was linked.
    return zn::platform::GetLoadedImage(0, &image) ? image.loadBias : 0;
}

// addr2line's function names for the addresses, in order.
std::vector<std::string> Addr2lineNames(const std::vector<uint64_t>& addresses) {
    std::vector<std::string> argv = {"addr2line", "-f", "-C", "-e", "/proc/self/exe"};
    char exe[4096];
    // The link is resolved here because inside addr2line /proc/self/exe would name addr2line.
    // readlink adds no NUL, so one byte is kept free for it, and a failure (-1) leaves an empty
    // path.
    ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
    exe[length > 0 ? length : 0] = '\0';
    argv[4] = exe;
    const uint64_t bias = ProgramLoadBias();
    for (uint64_t address : addresses) {
        char hex[32];
        // addr2line expects addresses as linked, so the bias is taken off: with a bias of
        // 0x555555554000, the address 0x555555555139 becomes 0x1139.
        std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(address - bias));
        argv.push_back(hex);
    }
    std::string out;
    zn::test::RunCommand(argv, false, &out);
    std::istringstream lines(out);
    std::vector<std::string> names;
    std::string function, place;
    // With -f the tool prints two lines for each address, the function and then its place in the
    // source. Both must be read to stay in step, though only the first is kept.
    while (std::getline(lines, function) && std::getline(lines, place))
        names.push_back(function);
    return names;
}

// Function starts and small offsets into them, with the offsets expected.
void ProbeAddresses(std::vector<uint64_t>* addresses, std::vector<uint32_t>* offsets) {
    // The two vectors run in parallel: 24 functions at two offsets each and two addresses in
    // Target make 50 pairs. An offset may fall inside an instruction, which does not matter to a
    // search for the nearest symbol at or below the address.
    for (uint64_t start : ProbeStarts(std::make_integer_sequence<int, 24>())) {
        for (uint32_t offset : {0u, 1u}) {
            addresses->push_back(start + offset);
            offsets->push_back(offset);
        }
    }
    addresses->push_back(TargetAddress());
    offsets->push_back(0);
    addresses->push_back(TargetAddress() + 4);
    offsets->push_back(4);
}

// Runs `fn` where the demangler child may be started: as nobody in a child
// when the tests run as root, else in a child as we are. The case runs in a
// fresh process either way, with no channel open yet. Returns its exit code.
int RunWithDemanglerChild(const std::function<int()>& fn) {
    zn::test::ChildStatus status = zn::test::RunInChild(fn, Corvanth::Process::IsRoot());
    // A child that died from a signal has no exit code; -1 keeps it apart from the 0 of a pass and
    // from the numbers of the checks.
    return status.exited ? status.code : -1;
}

// The demangler children of this process, found through /proc.
std::vector<pid_t> DemanglerChildren() {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return found;
    while (dirent* entry = readdir(proc)) {
        // Entries that are not processes, such as "self" or "meminfo", convert to 0 and are
        // skipped.
        pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0)
            continue;
        // A process may end between the directory read and this open. The text is then empty, has
        // no parenthesis and is skipped below.
        std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The line reads like "812 (c++filt) S 800 ...". The command name may itself contain a
        // parenthesis, so the fields after it are counted from the last one.
        size_t close = text.rfind(')');
        if (close == std::string::npos || text.find("(c++filt)") == std::string::npos)
            continue;
        char state = 0;
        int parent = 0;
        // The parent check leaves out demanglers that other processes started. A zombie has
        // already ended and only waits to be reaped, so it does not count as a running child.
        if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == getpid() &&
            state != 'Z')
            found.push_back(pid);
    }
    closedir(proc);
    return found;
}

std::vector<std::string> OpenDescriptors(pid_t pid) {
    std::vector<std::string> fds;
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr)
        return fds;
    // Skips "." and "..". The descriptor opened for this listing belongs to the caller, so it does
    // not show up when `pid` is another process.
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.')
            fds.push_back(entry->d_name);
    closedir(dir);
    // The names are sorted as text, where "10" comes before "2". Comparisons must list them in
    // that order.
    std::sort(fds.begin(), fds.end());
    return fds;
}

// Standard error of the calling process into a file for the rest of a child.
class StderrToFile {
  public:
    // The process id in the name keeps children that run side by side out of each other's file.
    // Buffered text is flushed first so that it still goes to the old target. The old descriptor
    // is not kept, so standard error can't be restored, which is why this belongs in a child.
    StderrToFile() : path_(std::string(P_tmpdir) + "/zn-lookup-stderr-" + std::to_string(getpid())) {
        std::fflush(stderr);
        int fd = ::open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrToFile() { ::unlink(path_.c_str()); }
    std::string Text() const {
        // Text still in the stdio buffer would be missing from the file.
        std::fflush(stderr);
        return zn::test::ReadFile(path_);
    }

  private:
    std::string path_;
};

constexpr char kReadFailure[] = "System_StackCrawl::ReadLine: *** unable to read from file descriptor\n";
constexpr char kWriteFailure[] = "System_StackCrawl::WriteLine: *** unable to write to file descriptor\n";

// Exit codes of the child cases: 0 passed, else the number of the check that failed.
#define CHILD_CHECK(number, condition)                                         \
    do {                                                                       \
        if (!(condition)) {                                                    \
            std::fprintf(stdout, "check %d failed: %s\n", number, #condition); \
            std::fflush(stdout);                                               \
            return number;                                                     \
        }                                                                      \
    } while (0)

// Returns a code instead of using test macros, because it runs both in the test process and in a
// child, whose only result is its exit code.
int CompareWithAddr2line() {
    std::vector<uint64_t> addresses;
    std::vector<uint32_t> offsets;
    ProbeAddresses(&addresses, &offsets);
    std::vector<std::string> expected = Addr2lineNames(addresses);
    // Must come before the loop, which indexes `expected` by the position in `addresses`. A
    // missing addr2line or short output ends here.
    CHILD_CHECK(1, expected.size() == addresses.size());
    for (size_t i = 0; i < addresses.size(); ++i) {
        Lookup found = LookUp(addresses[i]);
        if (found.name != expected[i] || found.offset != offsets[i] ||
            NameOnly(addresses[i]) != expected[i]) {
            std::printf("%zu: \"%s\" + %u, addr2line \"%s\" + %u\n", i, found.name.c_str(), found.offset,
                        expected[i].c_str(), offsets[i]);
            return 2;
        }
    }
    return 0;
}

TEST(SymbolLookup, NamesAndOffsetsAgreeWithAddr2line) {
    // Here as we run (in process as root), and through the demangler child.
    EXPECT_EQ(CompareWithAddr2line(), 0);
    // The child starts with no channel open, so this pass also covers starting the demangler and
    // then reusing it for the remaining addresses.
    EXPECT_EQ(RunWithDemanglerChild(CompareWithAddr2line), 0);
}

TEST(SymbolLookup, AddressOutsideEveryImageGivesAnEmptyName) {
    // Mapped, executable memory that belongs to no image file, as generated code would be. The
    // other two addresses are near zero and at the very top of the range.
    void* page = mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    for (uint64_t address : {uint64_t{0x10}, reinterpret_cast<uint64_t>(page) + 16, ~uint64_t{0}}) {
        // The old contents show which outputs are written: both texts must be emptied, while the
        // two numbers must stay at 99.
        char name[64] = "stale";
        char module[16] = "stale";
        uint32_t offset = 99, value = 99;
        System_StackCrawl::LookupSymbol(address, name, sizeof name, &offset, module, sizeof module, &value);
        EXPECT_STREQ(name, "") << std::hex << address;
        EXPECT_STREQ(module, "");
        // Outside every image the lookup stops before it reaches a symbol.
        EXPECT_EQ(offset, 99u);
        EXPECT_EQ(value, 99u);
    }
    munmap(page, 4096);
}

TEST(SymbolLookup, AddressPastTheSegmentsLastSymbolGivesThatSymbol) {
    Corvanth::Debug::ImageSegmentId segment{};
    uint64_t start = 0;
    char path[zn::platform::kImagePathSize];
    // Gives the run-time start of the segment that holds Target, and its size, from which the last
    // addresses below are counted.
    ASSERT_NE(Corvanth::Debug::FindImageForAddress(TargetAddress(), path, sizeof path, &segment, &start),
              nullptr);
    // The segment's last byte holds the end marker, which has no name.
    EXPECT_EQ(LookUp(start + segment.size - 1).name, "");
    // One byte before the end marker, thus the highest address that still resolves to a symbol.
    const uint64_t last = start + segment.size - 2;
    Lookup found = LookUp(last);
    ASSERT_NE(found.name, "");
    // An offset of 0 would make the range below a single address and the walk would prove nothing.
    ASSERT_GT(found.offset, 0u);
    // Every address from that symbol's start to the segment's last byte has it
    // as its nearest symbol, so nothing lies between.
    EXPECT_EQ(LookUp(last - found.offset).offset, 0u);
    // Starts at the symbol itself and includes `last`. The assertion stops at the first wrong
    // name, so a failure does not print one message per byte.
    for (uint64_t address = last - found.offset; address <= last; ++address)
        ASSERT_EQ(LookUp(address).name, found.name) << std::hex << address;
}

TEST(SymbolLookup, SizesAndOutputsAreKept) {
    char small[8];
    uint32_t offset = 0, value = 77;
    char module[8] = "stale";
    System_StackCrawl::LookupSymbol(TargetAddress() + 2, small, sizeof small, &offset, module, sizeof module,
                                    &value);
    // Eight bytes hold seven characters and the NUL, so the expected text is "zn_prob".
    EXPECT_EQ(std::string(small), std::string(kTargetReadable).substr(0, 7));
    EXPECT_EQ(offset, 2u);
    EXPECT_STREQ(module, "");
    EXPECT_EQ(value, 77u);  // set on failure only
    // A null name buffer must be accepted even when its size is not 0.
    System_StackCrawl::LookupSymbol(TargetAddress(), nullptr, 10, &offset, nullptr, 0, nullptr);
    // With size 0 not even a NUL may be stored, so the marker has to survive.
    small[0] = 'x';
    System_StackCrawl::LookupSymbol(TargetAddress(), small, 0, &offset, nullptr, 0, nullptr);
    EXPECT_EQ(small[0], 'x');
}

TEST(SymbolCache, MissesBeforeTheFirstSymbolDoNotGrowTheCache) {
    // The program's first segment starts with its file header, before any symbol.
    zn::platform::LoadedImage image;
    ASSERT_TRUE(zn::platform::GetLoadedImage(0, &image));
    // The first lookup loads the segment's symbols, so the counts taken after it are the baseline.
    // The miss lies inside an image, and unlike one outside every image it does store an offset: 0
    // in place of the 12345 that LookUp puts there.
    Lookup first = LookUp(image.headerAddress);
    ASSERT_EQ(first.name, "") << "a symbol at the program's header";
    EXPECT_EQ(first.offset, 0u);
    const Corvanth::Debug::SymbolCacheCounts after = Corvanth::Debug::GetSymbolCacheCounts();
    // Shows that the segment was really loaded; equal counts of an empty cache would say nothing.
    ASSERT_GT(after.entries, 0u);
    // The remainder keeps the addresses within the 64 bytes of the ELF file header, where no
    // symbol starts. If each miss added an entry or loaded the segment again, the counts below
    // would grow.
    for (int i = 0; i < 10000; ++i)
        LookUp(image.headerAddress + (i % 64));
    const Corvanth::Debug::SymbolCacheCounts now = Corvanth::Debug::GetSymbolCacheCounts();
    EXPECT_EQ(now.entries, after.entries);
    EXPECT_EQ(now.blocks, after.blocks);
    EXPECT_EQ(now.segments, after.segments);
}

TEST(SymbolLookup, RootDemanglesInProcessWithoutAChild) {
    if (!Corvanth::Process::IsRoot())
        GTEST_SKIP() << "the root path; the tests run it in CI, which runs as root";
    // A readable name shows that demangling took place, and the empty list after it that no child
    // did the work.
    EXPECT_EQ(LookUp(TargetAddress() + 3).name, kTargetReadable);
    EXPECT_TRUE(DemanglerChildren().empty());
}

TEST(DemanglerChannel, ChildHoldsOnlyItsTerminal) {
    zn::test::TempDir dir(true);
    const std::string locked = dir.path() + "/locked.bin";
    EXPECT_EQ(RunWithDemanglerChild([&] {
                  // Opened before the first lookup, since a child inherits only what is open when
                  // it is started. Left open in the child, it would appear as a further descriptor
                  // and could hold on to the lock.
                  Corvanth::File::FileHandle* handle = nullptr;
                  CHILD_CHECK(1, Corvanth::File::Open(locked.c_str(),
                                                      Corvanth::File::OpenFlag::CreateOrTruncate |
                                                          Corvanth::File::OpenFlag::LockExclusive,
                                                      &handle));
                  // This lookup starts the demangler, so the search for children has to follow it.
                  CHILD_CHECK(2, LookUp(TargetAddress()).name == kTargetReadable);
                  std::vector<pid_t> children = DemanglerChildren();
                  CHILD_CHECK(3, children.size() == 1);
                  // Input, output and error are all that the child may hold.
                  CHILD_CHECK(4, OpenDescriptors(children[0]) == (std::vector<std::string>{"0", "1", "2"}));
                  Corvanth::File::Close(handle);
                  return 0;
              }),
              0);
}

TEST(DemanglerChannel, KilledChildGivesTheMangledNameThenANewChild) {
    EXPECT_EQ(RunWithDemanglerChild([] {
                  // Set up before the first lookup, so that the file holds all that the lookups of
                  // this case print.
                  StderrToFile errors;
                  CHILD_CHECK(1, LookUp(TargetAddress() + 1).name == kTargetReadable);
                  std::vector<pid_t> first = DemanglerChildren();
                  CHILD_CHECK(2, first.size() == 1);
                  kill(first[0], SIGKILL);
                  // The signal alone does not wait for the end of the child. Reaping it makes sure
                  // that it is gone before the next lookup uses the channel.
                  waitpid(first[0], nullptr, 0);
                  Lookup broken = LookUp(TargetAddress() + 1);
                  CHILD_CHECK(3, broken.name == kTargetMangled);
                  // Only the demangling is lost: the symbol was found before the channel was used,
                  // so its offset is still right.
                  CHILD_CHECK(4, broken.offset == 1);
                  std::string text = errors.Text();
                  // Whether the write already fails or only the read after it depends on the state
                  // of the terminal, so either message is accepted, but just one and once.
                  CHILD_CHECK(5, text == kReadFailure || text == kWriteFailure);
                  CHILD_CHECK(6, LookUp(TargetAddress()).name == kTargetReadable);
                  std::vector<pid_t> second = DemanglerChildren();
                  // The failed lookup gave up the old channel, so the one after it had to start
                  // another child.
                  CHILD_CHECK(7, second.size() == 1 && second[0] != first[0]);
                  return 0;
              }),
              0);
}

TEST(DemanglerChannel, StoppedChildFailsTheLookupWithinTheBound) {
    EXPECT_EQ(RunWithDemanglerChild([] {
                  // Set before the first lookup, so that it holds from the start of the channel.
                  // It needs no restoring, as the process ends with this case.
                  setenv("ZENTROVE_CXXFILT_TIMEOUT_MS", "200", 1);
                  StderrToFile errors;
                  CHILD_CHECK(1, LookUp(TargetAddress()).name == kTargetReadable);
                  std::vector<pid_t> children = DemanglerChildren();
                  CHILD_CHECK(2, children.size() == 1);
                  // A stopped child keeps its terminal open, so the request can still be written
                  // but no answer comes. That is why only the read message is accepted here,
                  // unlike after a kill.
                  kill(children[0], SIGSTOP);
                  CHILD_CHECK(3, LookUp(TargetAddress()).name == kTargetMangled);
                  CHILD_CHECK(4, errors.Text() == kReadFailure);
                  // A stopped process does not end by itself, but SIGKILL works on it without a
                  // SIGCONT. The wait then reaps it, so that none is left behind.
                  kill(children[0], SIGKILL);
                  waitpid(children[0], nullptr, 0);
                  return 0;
              }),
              0);
}

}  // namespace
