// The main of every test binary. Built twice: plain, and (with
// ZN_TEST_MAIN_CHECKS_STARTUP) for binaries that hold the core start-up, where
// it first checks that the start-up really ran.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#if ZN_TEST_MAIN_CHECKS_STARTUP
#include "core/base/ModuleRegistry.h"
#include "core/thread/Thread.h"

namespace {

// The core start-up ran before main: the calling thread is "Main" and every
// core module is registered. A binary without it is built wrong; say so loudly.
bool CoreStarted() {
    static const char* const kModules[] = {"Corvanth::File",   "Corvanth::Inode",
                                           "Corvanth::Memory", "Corvanth::ThreadLocalStorage",
                                           "Corvanth::Thread", "Corvanth::Time",
                                           "Corvanth::Log",    "Corvanth::Using::GlobalUse",
                                           "Corvanth::Dunvex", "System_Dunvex::IOStackManager"};
    bool ok = true;
    const char* name = Corvanth::Thread::GetName(Corvanth::Thread::GetCurrentRecord());
    if (!name || std::string_view(name) != "Main") {
        std::fprintf(stderr, "test main: the current thread is not the \"Main\" record\n");
        ok = false;
    }
    for (const char* module : kModules) {
        uint16_t number = 0;
        if (!Corvanth::Using::FindModuleNumber(module, &number)) {
            std::fprintf(stderr, "test main: module \"%s\" is not registered\n", module);
            ok = false;
        }
    }
    return ok;
}

}  // namespace
#endif

int main(int argc, char** argv) {
#if ZN_TEST_MAIN_CHECKS_STARTUP
    if (!CoreStarted())
        return 1;
#endif
    // No test reaches beyond loopback, also when a binary is run by hand.
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    ::testing::InitGoogleTest(&argc, argv);
    // Death tests fork from a multi-threaded process; "threadsafe" re-executes the binary.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return RUN_ALL_TESTS();
}
