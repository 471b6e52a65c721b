/*
 * Compares the reported processor and machine facts with what the kernel says about the same
 * machine in /proc/cpuinfo and sysfs, so most expected values are worked out at run time. Small
 * helpers turn the kernel's text into maps, word sets and numbers, from which the tests derive
 * counts and feature bits. Buffers and records are often filled with 0xAA beforehand, so that
 * bytes left unwritten, or written past the given size, show up. The processor comparison needs
 * topology fields in /proc/cpuinfo and stops when they are absent.
 */
#include "core/system/SystemInfo.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/MachineInfo.h"
#include "tools/testsupport/TestSupport.h"

namespace Corvanth::System {
namespace {

std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\n");
    // Text that is empty or all blanks has no first character to keep; without this return, substr
    // would throw on npos.
    if (first == std::string::npos)
        return "";
    const size_t last = text.find_last_not_of(" \t\n");
    return text.substr(first, last - first + 1);
}

// /proc/cpuinfo as the kernel describes the machine: one map a processor.
std::vector<std::map<std::string, std::string>> KernelProcessors() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::vector<std::map<std::string, std::string>> processors;
    for (std::string line; std::getline(cpuinfo, line);) {
        const size_t colon = line.find(':');
        // The blank lines between processors have no colon and are skipped; a new record is
        // recognized by its key instead.
        if (colon == std::string::npos)
            continue;
        const std::string key = Trim(line.substr(0, colon));
        // The new map is added before the value is stored, so the processor line goes into its own
        // record. Lines ahead of the first such key are dropped, as there is no record to hold
        // them.
        if (key == "processor")
            processors.emplace_back();
        if (!processors.empty())
            processors.back()[key] = Trim(line.substr(colon + 1));
    }
    return processors;
}

// Splitting into whole words matters for the flags: a substring search for sse would also hit sse2
// or sse4_1.
std::set<std::string> Words(const std::string& text) {
    std::istringstream in(text);
    std::set<std::string> words;
    for (std::string w; in >> w;)
        words.insert(w);
    return words;
}

uint32_t Number(const std::string& text) {
    // Base 0 accepts both decimal and 0x-prefixed text. Anything that does not start with a number
    // throws and fails the test.
    return static_cast<uint32_t>(std::stoul(text, nullptr, 0));
}

bool FileExists(const std::string& path) {
    struct stat st;
    // Follows links, which sysfs paths often contain; any failure counts as absent.
    return stat(path.c_str(), &st) == 0;
}

TEST(SystemInfo, CpuRecordAgreesWithTheKernelsDescription) {
    const auto processors = KernelProcessors();
    ASSERT_FALSE(processors.empty());
    const auto& first = processors.front();
    // Core ids may repeat from one package to the next, so a core is identified by the pair. With
    // 2 packages of 4 cores and 2 threads each, 16 records give 8 pairs and 2 packages.
    std::set<std::pair<std::string, std::string>> cores;
    std::set<std::string> packages;
    for (const auto& p : processors) {
        ASSERT_TRUE(p.count("physical id") && p.count("core id")) << "no topology in /proc/cpuinfo";
        cores.emplace(p.at("physical id"), p.at("core id"));
        packages.insert(p.at("physical id"));
    }
    const std::set<std::string> flags = Words(first.at("flags"));
    uint32_t features = 0;
    // Pairs the kernel's flag names with our bits; pni is its name for SSE3.
    for (const auto& [flag, bit] : {std::pair<const char*, uint32_t>{"mmx", kFeatureMmx},
                                    {"sse", kFeatureSse},
                                    {"sse2", kFeatureSse2},
                                    {"pni", kFeatureSse3},
                                    {"sse4_1", kFeatureSse4}}) {
        if (flags.count(flag))
            features |= bit;
    }

    CpuInfo info;
    // A field that the call leaves unset keeps the 0xAA pattern and fails its comparison below.
    std::memset(&info, 0xAA, sizeof(info));
    ASSERT_TRUE(GetCpuInfo(&info));
    const uint32_t family = Number(first.at("cpu family"));
    const uint32_t model = Number(first.at("model"));
    // One row per fact, ours against the kernel's. Family 25 expects an extended family of 10, and
    // model 158 (0x9E) in family 6 an extended model of 9. Where the kernel's number does not
    // reveal the extended part, the row compares our value with itself and so passes.
    struct Fact {
        const char* name;
        uint32_t ours, kernels;
    } facts[] = {
        {"family", info.family, family},
        {"model", info.model, model},
        {"stepping", info.stepping, Number(first.at("stepping"))},
        {"stepping in the signature", info.signature & 0xF, info.stepping},
        // Past family 15 the kernel's family holds the extended family; past
        // model 15 (families 6 and 15) its model holds the extended model.
        {"extended family", info.extendedFamily, family >= 15 ? family - 15 : info.extendedFamily},
        {"extended model", info.extendedModel,
         (family == 6 || family >= 15) ? model >> 4 : info.extendedModel},
        {"always one", info.one, 1},
        {"features", info.features, features},
        {"features asked alone", GetCpuFeatures(), features},
        {"AltiVec", info.features & kFeatureAltiVec, 0},
        {"physical processors", info.physicalCount, static_cast<uint32_t>(cores.size())},
        {"logical processors", info.logicalCount, static_cast<uint32_t>(processors.size())},
        {"logical processors asked alone", GetLogicalCpuCount(), static_cast<uint32_t>(processors.size())},
        {"packages", info.packageCount, static_cast<uint32_t>(packages.size())},
        {"packages asked alone", GetCpuPackageCount(), static_cast<uint32_t>(packages.size())},
    };
    // EXPECT rather than ASSERT, so one run names every fact that disagrees.
    for (const Fact& f : facts)
        EXPECT_EQ(f.ours, f.kernels) << f.name;

    // Left unfilled on purpose of the byte comparison: it matches only if both calls write the
    // same content over the whole record, padding included.
    CpuInfo again;
    ASSERT_TRUE(GetCpuInfo(&again));
    EXPECT_EQ(std::memcmp(&info, &again, sizeof(info)), 0);
    EXPECT_TRUE(GetCpuInfo(nullptr));
}

TEST(SystemInfo, TextsAgreeWithTheKernelAndSysfs) {
    const auto processors = KernelProcessors();
    ASSERT_FALSE(processors.empty());
    char text[256];
    GetCpuVendor(text, sizeof(text));
    EXPECT_STREQ(text, processors.front().at("vendor_id").c_str());
    GetCpuBrand(text, sizeof(text));
    // Trimmed on our side because the processor's own text may be padded with blanks; the kernel's
    // was trimmed when it was read.
    EXPECT_EQ(Trim(text), processors.front().at("model name"));

    // The model and frequency where this machine has them; zeros where not.
    const std::string modelFile = "/sys/class/dmi/id/product_name";
    // The buffer still holds the brand, which must not be mistaken for a model.
    std::memset(text, 0xAA, sizeof(text));
    GetMachineModel(text, sizeof(text));
    if (FileExists(modelFile)) {
        std::string expected = zn::test::ReadFile(modelFile);
        // The file's closing newline is not part of the model. The check for empty comes first
        // because back() on an empty string is undefined.
        if (!expected.empty() && expected.back() == '\n')
            expected.pop_back();
        EXPECT_STREQ(text, expected.c_str());
    } else {
        EXPECT_EQ(std::string(text, sizeof(text)), std::string(sizeof(text), '\0'));
    }
    const std::string frequencyFile = "/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq";
    // The file gives kHz and the function Hz: 3500000 becomes 3500000000.
    if (FileExists(frequencyFile))
        EXPECT_EQ(GetCpuFrequency(), std::stoull(zn::test::ReadFile(frequencyFile)) * 1000);
    else
        EXPECT_EQ(GetCpuFrequency(), 0u);
}

TEST(SystemInfo, TextThatDoesNotFitLeavesTheBufferAllZero) {
    const std::string vendor = zn::platform::CpuVendor();
    ASSERT_FALSE(vendor.empty());
    // The last size has room for every character but not for the terminator, the closest miss
    // there is. The size of 8 relies on a vendor text of at least 8 characters.
    for (size_t size : {size_t{1}, size_t{8}, vendor.size()}) {
        SCOPED_TRACE(size);
        // Four spare bytes follow the stated size, so a write just past it lands in the buffer and
        // is caught.
        std::vector<char> buffer(size + 4, static_cast<char>(0xAA));
        GetCpuVendor(buffer.data(), size);
        EXPECT_EQ(std::string(buffer.data(), size), std::string(size, '\0'));
        EXPECT_EQ(buffer[size], static_cast<char>(0xAA)) << "wrote past the size given";
    }
    // Exactly room for the text and its terminator.
    std::vector<char> exact(vendor.size() + 1, static_cast<char>(0xAA));
    GetCpuVendor(exact.data(), exact.size());
    EXPECT_STREQ(exact.data(), vendor.c_str());
    GetCpuVendor(nullptr, 0);  // nothing to write into
}

TEST(SystemInfo, SystemVendorIsCopiedAsStrncpyDoes) {
    const std::string vendor = "Apple Computer, Inc.";
    char small[8];
    std::memset(small, 0xAA, sizeof(small));
    // Five of the 20 characters fit, and all five bytes go to text, so a caller cannot treat the
    // result as a terminated string.
    GetSystemVendor(small, 5);
    EXPECT_EQ(std::string(small, 5), vendor.substr(0, 5));
    EXPECT_EQ(small[5], static_cast<char>(0xAA)) << "no terminator, nothing past the size";
    char large[40];
    std::memset(large, 0xAA, sizeof(large));
    // With room to spare, the 20 characters are followed by 20 zeros up to the full size.
    GetSystemVendor(large, sizeof(large));
    EXPECT_EQ(std::string(large, sizeof(large)), vendor + std::string(sizeof(large) - vendor.size(), '\0'));
}

TEST(SystemInfo, EntryPointAnswersOne) {
    EXPECT_EQ(Initialize(), 1);
}

}  // namespace
}  // namespace Corvanth::System
