/*
 * Checks that PrintfTo formats before calling the given function, including a 64-bit extreme, and
 * cuts long text.
 */
#include "core/debug/DebugPrint.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace Corvanth::Debug {
namespace {

std::string gPrinted;
void Collect(const char* text) {
    gPrinted = text;
}

TEST(PrintfTo, HandsTheFormattedTextToTheFunction) {
    PrintfTo(Collect, "%s=%I64d", "n", static_cast<long long>(INT64_MIN));
    EXPECT_EQ(gPrinted, "n=-9223372036854775808");
    std::string longText(5000, 'z');
    // Of 5000 characters, 4095 arrive.
    PrintfTo(Collect, "%s", longText.c_str());
    EXPECT_EQ(gPrinted.size(), 4095u);
}

}  // namespace
}  // namespace Corvanth::Debug
