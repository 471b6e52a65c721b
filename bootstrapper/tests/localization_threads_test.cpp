// Locale switches of the program's table beside lookups on another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "bootstrapper/Localization.h"
#include "tools/testsupport/TestSupport.h"

namespace Bootstrapper {
namespace {

TEST(LocalizationThreads, LookupsBesideLocaleSwitchesSeeOneLocaleOrTheOther) {
    Localization table(zn::test::ReadFile(ZN_FIXTURE_STRINGS), {});
    const std::set<std::string> greetings = {"Hello", "Bonjour"};
    // The last two are mixtures of both locales: FormatSize may take the unit and the decimal mark
    // from either side of a switch, but each part must be whole.
    const std::set<std::string> sizes = {"1.50 Megabytes", "1,50 Mo,", "1.50 Mo.", "1,50 Megabytes"};
    std::atomic<bool> stop{false};
    // A plain int is enough, because only the reader changes it and the main thread looks at it
    // after the join.
    int bad = 0;
    std::thread reader([&] {
        while (!stop.load()) {
            bad += greetings.count(table.GetString("Greeting")) == 0;
            bad += sizes.count(table.FormatSize(1500000, false)) == 0;
            // Both codes have four letters, so another length would mean a torn read.
            bad += table.GetLocale().size() != 4;
        }
    });
    for (int i = 0; i < 2000; ++i)
        table.SetLocale(i % 2 == 0 ? "frFR" : "enUS");
    stop.store(true);
    reader.join();
    EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace Bootstrapper
