#include "platform/MachineInfo.h"

#include <gtest/gtest.h>

namespace zn::platform {
namespace {

// Signatures of processor generations this machine is not: the family and
// model rules differ between the family fields 6, 15 and the others.
TEST(MachineInfo, SignatureDecodesToTheNumbersTheKernelShows) {
    struct Case {
        uint32_t signature;
        uint32_t family, extendedFamily, model, extendedModel, stepping;
    } cases[] = {
        {0x000906EA, 6, 0, 158, 9, 10},  // family field 6: the extended model counts
        {0x00A20F10, 25, 10, 33, 2, 0},  // family field 15: both extended fields count
        {0x00000F41, 15, 0, 4, 0, 1},    // family field 15 with no extension
        {0x0001052C, 5, 0, 2, 1, 12},    // family field 5: the extended model is ignored
        {0x00100B12, 11, 1, 1, 0, 2},    // family field 11: the extended family is ignored
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.signature);
        const CpuSignature s = DecodeCpuSignature(c.signature);
        EXPECT_EQ(s.signature, c.signature);
        EXPECT_EQ(s.family, c.family);
        EXPECT_EQ(s.extendedFamily, c.extendedFamily);
        EXPECT_EQ(s.model, c.model);
        EXPECT_EQ(s.extendedModel, c.extendedModel);
        EXPECT_EQ(s.stepping, c.stepping);
    }
}

}  // namespace
}  // namespace zn::platform
