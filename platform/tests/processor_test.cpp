#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "platform/Processor.h"

namespace {

// The feature flags the kernel reports for the first processor.
std::set<std::string> KernelFlags() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::set<std::string> flags;
    for (std::string line; std::getline(cpuinfo, line);) {
        if (line.rfind("flags", 0) != 0)
            continue;
        std::istringstream words(line.substr(line.find(':') + 1));
        for (std::string word; words >> word;)
            flags.insert(word);
        break;
    }
    return flags;
}

// The kernel asks the same processor through its own cpuid code: an
// independent reading of the same bits.
TEST(Processor, ShaExtensionsAnswerAgreesWithTheKernelsFlags) {
    const auto flags = KernelFlags();
    ASSERT_FALSE(flags.empty()) << "no flags line in /proc/cpuinfo";
    const bool kernel = flags.count("sha_ni") && flags.count("ssse3") && flags.count("sse4_1");
    EXPECT_EQ(zn::platform::HasShaExtensions(), kernel);
}

}  // namespace
