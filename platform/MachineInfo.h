// Facts about the machine: the processor's identification, vendor, brand and
// instruction-set features (asked of the processor with cpuid), its package
// count and top frequency, and the machine's model name (read from the
// kernel's /sys tree).
//
// Stateless apart from the test seam; every call asks afresh, and any thread
// may call them. Callers that ask often keep the answers.
#pragma once

#include <cstdint>
#include <string>

namespace zn::platform {

// The processor's identification numbers, from the signature word of cpuid's
// leaf 1. Family and model are the values the kernel shows: the family field
// plus the extended family when the family field is 15, and the model field
// plus 16 times the extended model when the family field is 6 or 15. The
// extended fields and the stepping are the raw fields.
struct CpuSignature {
    uint32_t signature = 0;  // leaf 1's eax as read
    uint32_t family = 0;
    uint32_t extendedFamily = 0;
    uint32_t model = 0;
    uint32_t extendedModel = 0;
    uint32_t stepping = 0;
};

// Splits a signature word into its numbers (see CpuSignature).
CpuSignature DecodeCpuSignature(uint32_t signature);

// This processor's signature; false (and *out untouched) when the processor
// cannot be asked.
bool ReadCpuSignature(CpuSignature* out);

// Instruction sets of leaf 1; all false when the processor cannot be asked.
struct CpuFeatureFlags {
    bool mmx = false;
    bool sse = false;
    bool sse2 = false;
    bool sse3 = false;
    bool sse41 = false;  // SSE4.1, the first of the SSE4 sets
};
CpuFeatureFlags ReadCpuFeatureFlags();

// The 12-character vendor text of leaf 0; "" when unknown.
std::string CpuVendor();
// The brand text of the extended leaves 0x80000002 to 0x80000004, as the
// processor gives it (it may start with blanks); "" when unknown.
std::string CpuBrand();

// Distinct physical_package_id values of the CPUs under
// <sys>/devices/system/cpu/cpu*/topology/; 0 when none can be read.
uint32_t CpuPackageCount();
// The first CPU's highest frequency in Hz (cpufreq's cpuinfo_max_freq, which
// is in kHz); 0 when it cannot be read.
uint64_t CpuMaxFrequencyHz();
// The machine's model name (<sys>/class/dmi/id/product_name without its line
// end); "" when it cannot be read.
std::string MachineModel();

// Test seam: reads what the functions above take from /sys under `root`
// instead (null or "" goes back to /sys). Not safe against concurrent
// readers: set it before anything asks, in a process of its own.
void SetSysRootForTesting(const char* root);

}  // namespace zn::platform
