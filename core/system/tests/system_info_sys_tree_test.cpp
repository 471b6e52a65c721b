#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

#include "core/system/SystemInfo.h"
#include "platform/MachineInfo.h"
#include "tools/testsupport/TestSupport.h"

// The counts are cached for the life of a process, so each test reads its
// /sys tree in a child of its own, and nothing in this binary's own process
// ever asks: every child starts with empty caches.
namespace Corvanth::System {
namespace {

TEST(SystemInfo, MachineFactsComeFromTheSysTree) {
    zn::test::TempDir sys;
    const std::string cpu = sys / "devices/system/cpu";
    for (const auto& [name, package] : {std::pair<const char*, const char*>{"cpu0", "0\n"},
                                        {"cpu1", "1\n"},
                                        {"cpu2", "1\n"},
                                        {"cpu10", "0\n"}}) {
        const std::string topology = cpu + "/" + name + "/topology";
        std::filesystem::create_directories(topology);
        ASSERT_TRUE(zn::test::WriteFile(topology + "/physical_package_id", package));
    }
    // Entries that are no processor's are passed over.
    std::filesystem::create_directories(cpu + "/cpufreq");
    std::filesystem::create_directories(cpu + "/cpu0/cpufreq");
    ASSERT_TRUE(zn::test::WriteFile(cpu + "/cpu0/cpufreq/cpuinfo_max_freq", "3500000\n"));
    std::filesystem::create_directories(sys / "class/dmi/id");
    ASSERT_TRUE(zn::test::WriteFile(sys / "class/dmi/id/product_name", "Bench Model 7\n"));

    const zn::test::ChildStatus status = zn::test::RunInChild([&] {
        zn::platform::SetSysRootForTesting(sys.path().c_str());
        if (GetCpuPackageCount() != 2)
            return 1;
        CpuInfo info;
        if (!GetCpuInfo(&info) || info.packageCount != 2)
            return 2;
        if (GetCpuFrequency() != 3500000000ull)
            return 3;
        char model[32];
        GetMachineModel(model, sizeof(model));
        if (std::strcmp(model, "Bench Model 7") != 0)
            return 4;
        char tight[13];  // the text without room for its terminator
        std::memset(tight, 0xAA, sizeof(tight));
        GetMachineModel(tight, sizeof(tight));
        if (std::string(tight, sizeof(tight)) != std::string(sizeof(tight), '\0'))
            return 5;
        return 0;
    });
    EXPECT_TRUE(status.ExitedWith(0)) << status.Describe();
}

TEST(SystemInfo, SysTreeWithoutTopologyCountsOnePackageAndNoModelOrFrequency) {
    zn::test::TempDir sys;
    const zn::test::ChildStatus status = zn::test::RunInChild([&] {
        zn::platform::SetSysRootForTesting(sys.path().c_str());
        if (GetCpuPackageCount() != 1 || GetCpuPackageCount() != 1)
            return 1;
        if (GetCpuFrequency() != 0)
            return 2;
        char model[16];
        std::memset(model, 0xAA, sizeof(model));
        GetMachineModel(model, sizeof(model));
        if (std::string(model, sizeof(model)) != std::string(sizeof(model), '\0'))
            return 3;
        return 0;
    });
    EXPECT_TRUE(status.ExitedWith(0)) << status.Describe();
}

}  // namespace
}  // namespace Corvanth::System
