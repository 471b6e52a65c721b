// The main of every test binary.
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
    // No test reaches beyond loopback, also when a binary is run by hand.
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    ::testing::InitGoogleTest(&argc, argv);
    // Death tests fork from a multi-threaded process; "threadsafe" re-executes the binary.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return RUN_ALL_TESTS();
}
