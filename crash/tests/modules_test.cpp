// The module list and the symbol lookups of the live process, checked against
// the kernel's map of the process and the binutils tools; and the running
// bundle, seen from a copy of this test inside an application bundle.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "crash/StackCrawl.h"
#include "platform/Bundle.h"
#include "platform/LoadedImages.h"
#include "platform/PropertyList.h"
#include "platform/ThreadList.h"
#include "tools/testsupport/TestSupport.h"

// Kept out of the dynamic symbol table: found only in the file's own table.
extern "C" {
// Looked up below by this plain, unmangled name. Being static keeps it out of the exported names,
// and noinline gives it an address of its own to compare with.
__attribute__((noinline, used)) static int crawl_test_local_function(int x) {
    return x * 3 + 1;
}
}

// The empty statements after the calls keep them from becoming jumps, which
// would leave these frames out of the stack.
__attribute__((noinline)) void CrawlTestSignatureSite(uint32_t tid, uint8_t out[16]) {
    ComputeStackSignature(tid, out);
    asm volatile("" ::: "memory");
}

// Does the same as the function above, but its call has a different return address, which is what
// must change the signature.
__attribute__((noinline)) void CrawlTestOtherSignatureSite(uint32_t tid, uint8_t out[16]) {
    ComputeStackSignature(tid, out);
    asm volatile("" ::: "memory");
}

// Has to stay at 2: the first pass of the signature test's loop fills one buffer and the second
// pass the other. Volatile hides the count from the compiler.
volatile int g_twice = 2;

namespace {

// Records are kept in the order the callback gets them, so the tests can check the enumeration's
// own order. The lambda captures nothing, as it must convert to a plain function pointer; the
// vector travels through the context argument instead.
std::vector<ModuleInfo> AllModules(const uint32_t* indices = nullptr, uint32_t count = 0) {
    std::vector<ModuleInfo> modules;
    EnumerateModules(
        [](void* context, const ModuleInfo* module) {
            static_cast<std::vector<ModuleInfo>*>(context)->push_back(*module);
        },
        &modules, indices, count);
    return modules;
}

// The end address is exclusive, as in the kernel's map.
struct Mapping {
    uint64_t start, end;
    bool executable;
};

// The file-backed mappings of /proc/self/maps, by real path.
std::map<std::string, std::vector<Mapping>> MappedFiles() {
    std::map<std::string, std::vector<Mapping>> files;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long long start = 0, end = 0;
        char perms[8] = {};
        int pathAt = 0;
        // %n stores where the path begins and is not counted in sscanf's result, so three
        // conversions are a full match; pathAt stays 0 if the line ends early. An anonymous
        // mapping leaves pathAt at the end of the string, where the character is '\0', and names
        // such as [stack] fail the slash test too.
        if (std::sscanf(line.c_str(), "%llx-%llx %7s %*s %*s %*s %n", &start, &end, perms, &pathAt) < 3 ||
            pathAt == 0 || line[static_cast<size_t>(pathAt)] != '/')
            continue;
        // The rest of the line is the path, spaces included. In a permission string such as
        // "r-xp", index 2 is the execute flag.
        files[line.substr(static_cast<size_t>(pathAt))].push_back({start, end, perms[2] == 'x'});
    }
    return files;
}

// The build id readelf prints for the file, as bytes.
std::vector<uint8_t> BuildIdOf(const std::string& path) {
    std::string out;
    auto status = zn::test::RunCommand({"readelf", "-n", path}, false, &out);
    EXPECT_TRUE(status.ExitedWith(0)) << path;
    size_t at = out.find("Build ID: ");
    std::vector<uint8_t> bytes;
    // A file without a build id gives an empty vector, which the caller compares as zeros.
    if (at == std::string::npos)
        return bytes;
    // Starts behind the 10 characters of "Build ID: " and takes two digits per byte until
    // something else follows: "1a2b" and a newline give 0x1a and 0x2b.
    for (size_t i = at + 10; i + 1 < out.size() && std::isxdigit(out[i]) && std::isxdigit(out[i + 1]); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(out.substr(i, 2), nullptr, 16)));
    return bytes;
}

TEST(Modules, EveryImageMatchesItsMappedFileAndBuildId) {
    std::vector<ModuleInfo> modules = AllModules();
    ASSERT_GE(modules.size(), 3u);
    std::map<std::string, std::vector<Mapping>> files = MappedFiles();
    bool sawLibc = false, sawProgram = false;
    char self[PATH_MAX];
    ASSERT_NE(::realpath("/proc/self/exe", self), nullptr);
    for (size_t i = 0; i < modules.size(); ++i) {
        const ModuleInfo& m = modules[i];
        if (i > 0) {
            // Strictly less, so an image listed twice would fail as well as one out of order.
            EXPECT_LT(modules[i - 1].headerAddress, m.headerAddress) << m.path;
        }
        auto file = files.find(m.path);
        ASSERT_NE(file, files.end()) << m.path << " is not mapped";
        char real[PATH_MAX];
        ASSERT_NE(::realpath(m.path, real), nullptr);
        // The listed path must already be the resolved one, with no symbolic links left in it; the
        // lookup in the kernel's map above depends on the same form.
        EXPECT_STREQ(real, m.path);
        // The kernel maps whole pages; the code ends inside the last one.
        const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
        // Rounds up to a page boundary: with 4096-byte pages, a header at 0x400000 and a text size
        // of 0x1234 give 0x402000.
        const uint64_t codeEnd = (m.headerAddress + m.textSize + page - 1) / page * page;
        // One executable mapping that lies wholly between the header and the rounded end is
        // enough, as a file usually has several mappings.
        bool executableInside = false;
        for (const Mapping& mapping : file->second)
            if (mapping.executable && mapping.start >= m.headerAddress && mapping.end <= codeEnd)
                executableInside = true;
        EXPECT_TRUE(executableInside) << m.path;

        std::vector<uint8_t> id = BuildIdOf(m.path);
        // The uuid is the first 16 bytes of the build id. Longer ids are cut, shorter ones are
        // padded with zeros, and a file without one must have a uuid of zeros.
        uint8_t expected[16] = {};
        std::memcpy(expected, id.data(), std::min<size_t>(id.size(), 16));
        EXPECT_EQ(std::memcmp(m.uuid, expected, 16), 0) << m.path;
        if (std::strcmp(m.identifier, "libc.so.6") == 0) {
            sawLibc = true;
            EXPECT_STREQ(m.version, "6.0.0");
            // Makes sure that at least one comparison above was between real ids and not between
            // zeros on both sides.
            EXPECT_FALSE(id.empty());
        }
        if (std::strcmp(m.path, self) == 0) {
            sawProgram = true;
            EXPECT_STREQ(m.identifier, std::strrchr(self, '/') + 1);
            EXPECT_STREQ(m.version, "0.0.0");
        }
    }
    // The checks for these two images sit behind name tests inside the loop, so without the flags
    // a missing image would pass unnoticed.
    EXPECT_TRUE(sawLibc);
    EXPECT_TRUE(sawProgram);
}

TEST(Modules, GivenIndicesAreListedInAddressOrderAndUnknownOnesSkipped) {
    uint32_t count = zn::platform::CountLoadedImages();
    ASSERT_GE(count, 3u);
    // Out of order, with one index that no image has, so four requests give three modules. As
    // count is at least 3, count - 1 cannot repeat 0 or 1.
    const uint32_t indices[] = {count - 1, 0, 100000, 1};
    std::vector<ModuleInfo> some = AllModules(indices, 4);
    ASSERT_EQ(some.size(), 3u);
    EXPECT_LT(some[0].headerAddress, some[1].headerAddress);
    EXPECT_LT(some[1].headerAddress, some[2].headerAddress);
}

TEST(Symbols, AddressesNameTheirSymbolModuleAndImage) {
    zn::platform::LoadedImage libc{};
    uint32_t libcIndex = 0;
    // The loop leaves `libc` filled with the matching image. Index 0 is the program itself, so a
    // libcIndex of 0 afterwards means that no match was found.
    for (uint32_t i = 0; i < zn::platform::CountLoadedImages(); ++i)
        if (zn::platform::GetLoadedImage(i, &libc) && std::strstr(libc.path, "/libc.so.6") != nullptr) {
            libcIndex = i;
            break;
        }
    ASSERT_NE(libcIndex, 0u);
    uint64_t getpidAt = FindSymbolAddress(libc.path, "getpid");
    // RTLD_NEXT starts the loader's search behind this program, so the address comes from a
    // library's definition.
    ASSERT_EQ(getpidAt, reinterpret_cast<uint64_t>(::dlsym(RTLD_NEXT, "getpid")));
    FrameInfo info;
    // Three bytes into the function, to show that an address in its middle is traced back to its
    // start, with the distance as the offset.
    GetFrameInfo(getpidAt + 3, &info);
    // The C library exports the function under two names; either will do.
    EXPECT_NE(std::strstr(info.symbolName, "getpid"), nullptr) << info.symbolName;
    EXPECT_EQ(info.offset, 3u);
    EXPECT_STREQ(info.moduleIdentifier, "libc.so.6");
    EXPECT_EQ(info.imageIndex, libcIndex);

    // Outside every image: everything stays empty.
    int onTheStack = 0;
    // Filled with a nonzero pattern, so the empty strings and zeros below can come only from the
    // call.
    std::memset(&info, 0x5a, sizeof info);
    GetFrameInfo(reinterpret_cast<uint64_t>(&onTheStack), &info);
    EXPECT_STREQ(info.symbolName, "");
    EXPECT_STREQ(info.moduleIdentifier, "");
    EXPECT_EQ(info.offset, 0u);
    // Zero is also the program's index, so the index alone does not tell an unknown address from
    // one in the program; the empty names do.
    EXPECT_EQ(info.imageIndex, 0u);
    char name[16] = "junk";
    GetSymbolName(reinterpret_cast<uint64_t>(&onTheStack), name, sizeof name, true);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(GetImageOffset(reinterpret_cast<uint64_t>(&onTheStack)), 0u);

    // Mangled and plain forms of the same name, cut to the buffer.
    uint64_t site = reinterpret_cast<uint64_t>(&CrawlTestSignatureSite);
    // The buffer holds 15 characters and the terminator, so the mangled name, in which 22 is the
    // length of the function's name, is cut after "CrawlTestSi".
    GetSymbolName(site, name, sizeof name, false);
    EXPECT_STREQ(name, "_Z22CrawlTestSi");
    char full[128];
    GetSymbolName(site, full, sizeof full, true);
    EXPECT_STREQ(full, "CrawlTestSignatureSite(unsigned int, unsigned char*)");

    zn::platform::LoadedImage program{};
    ASSERT_TRUE(zn::platform::GetLoadedImage(0, &program));
    // The offset is counted from the load bias, which makes it the address used in the image
    // file's own symbol table.
    EXPECT_EQ(GetImageOffset(site), site - program.loadBias);
}

TEST(Symbols, NamesOutsideTheDynamicTableAreFoundInTheImageFile) {
    uint64_t local = reinterpret_cast<uint64_t>(&crawl_test_local_function);
    // The value in the file's table must have the load bias added to it, because the result is
    // compared with the function's address in the running process.
    EXPECT_EQ(FindSymbolAddress("/proc/self/exe", "crawl_test_local_function"), local);
    EXPECT_EQ(FindSymbolAddress("/proc/self/exe", "no_such_function_anywhere"), 0u);
    // The name exists in this process, but an image that is not there must give 0 and not a match
    // from some other image.
    EXPECT_EQ(FindSymbolAddress("/no/such/image", "getpid"), 0u);
    EXPECT_EQ(crawl_test_local_function(1), 4);
}

// The signature has to repeat for the same chain of return addresses and change when one of them
// differs. All three are taken on this one thread, from inside this test.
TEST(Symbols, StackSignatureDependsOnTheCallSites) {
    uint32_t self = zn::platform::CurrentThreadId();
    uint8_t first[16], second[16], other[16];
    // One call site for both: a loop the compiler cannot unroll.
    for (int i = 0; i < g_twice; ++i)
        CrawlTestSignatureSite(self, i == 0 ? first : second);
    CrawlTestOtherSignatureSite(self, other);
    EXPECT_EQ(std::memcmp(first, second, 16), 0);
    EXPECT_NE(std::memcmp(first, other, 16), 0);
}

// Run directly, this binary has no bundle; its copy inside Test.app has one.
TEST(Modules, RunningBundleGivesIdentifierAndVersion) {
    char self[PATH_MAX];
    ASSERT_NE(::realpath("/proc/self/exe", self), nullptr);
    CrashBundleRef bundle = FindBundleForExecutable(self);
    char identifier[64], version[32];
    GetBundleIdentifier(bundle, self, identifier, sizeof identifier);
    GetImageVersion(bundle, self, version, sizeof version);
    // Which half runs depends on where the executable lies: outside a bundle the file name and
    // 0.0.0 stand in, while the copy started by the next test goes on to the checks below.
    if (zn::platform::BundleOfExecutable(self).empty()) {
        EXPECT_EQ(bundle, nullptr);
        EXPECT_STREQ(identifier, std::strrchr(self, '/') + 1);
        EXPECT_STREQ(version, "0.0.0");
        return;
    }
    ASSERT_NE(bundle, nullptr);
    EXPECT_STREQ(identifier, "net.zentrove.crawltest");
    // Comes from CorvanthFileVersion; the bundle's CFBundleVersion is 9.9.9, so reading the wrong
    // key would show.
    EXPECT_STREQ(version, "1.0.0.2696");
    // The path is compared ignoring case.
    std::string upper = self;
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char can hold.
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(FindBundleForExecutable(upper.c_str()), nullptr) << "no such file";
}

// Builds a small application bundle around a copy of this executable and runs just the preceding
// test in it, where that test's bundle lookups have something to find.
TEST(Modules, CopyInsideABundleSeesItsInfo) {
    zn::test::TempDir dir;
    std::string macos = dir / "Test.app/Contents/MacOS";
    ASSERT_EQ(zn::test::RunCommand({"mkdir", "-p", macos}).code, 0);
    char self[PATH_MAX];
    ASSERT_NE(::realpath("/proc/self/exe", self), nullptr);
    // A real copy, since a symbolic link would make the child's /proc/self/exe resolve to the
    // original, outside the bundle.
    ASSERT_EQ(zn::test::RunCommand({"cp", self, macos + "/crawl_child"}).code, 0);
    zn::platform::PlistValue info = zn::platform::PlistValue::MakeDict();
    // Must match the file name given to the copy above.
    info.Set("CFBundleExecutable", zn::platform::PlistValue::String("crawl_child"));
    info.Set("CFBundleIdentifier", zn::platform::PlistValue::String("net.zentrove.crawltest"));
    info.Set("CorvanthFileVersion", zn::platform::PlistValue::String("1.0.0.2696"));
    info.Set("CFBundleVersion", zn::platform::PlistValue::String("9.9.9"));
    ASSERT_TRUE(zn::platform::WritePlistFileAtomic(dir / "Test.app/Contents/Info.plist", info));
    std::string out;
    // The filter names one test exactly, so the child does not run this one again and start
    // further children. It has to follow if that test is renamed.
    auto status = zn::test::RunCommand(
        {macos + "/crawl_child", "--gtest_filter=Modules.RunningBundleGivesIdentifierAndVersion"}, false,
        &out);
    EXPECT_TRUE(status.ExitedWith(0)) << status.Describe() << "\n" << out;
    // The exit code alone is not enough, because a filter that matches no test also ends with 0.
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

}  // namespace
