// Facts about the machine: the processor's identification numbers, vendor,
// brand and instruction-set features, the numbers of logical and physical
// processors and of packages, the processor frequency and the machine model.
//
// Counts, feature bits and the processor record are worked out once and kept
// for the life of the process; texts and the frequency are read at each call.
// Text functions write into the caller's buffer of `size` bytes: the text and
// its terminator, or, when the text cannot be read or does not fit with its
// terminator, zeros over the whole buffer.
//
// Any thread may call these. The caches take no lock: threads that ask first
// at the same time each work the values out and store the same ones.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Corvanth::System {

// Feature bits of GetCpuFeatures and CpuInfo::features.
inline constexpr uint32_t kFeatureMmx = 0x2;
inline constexpr uint32_t kFeatureSse = 0x4;
inline constexpr uint32_t kFeatureSse2 = 0x10;
inline constexpr uint32_t kFeatureAltiVec = 0x20;  // never set on this processor family
inline constexpr uint32_t kFeatureSse3 = 0x80;
inline constexpr uint32_t kFeatureSse4 = 0x100;  // SSE4.1

// The processor record: 11 unsigned 32-bit words in this order.
struct CpuInfo {
    uint32_t model;           // as the kernel shows it (extended model folded in)
    uint32_t extendedModel;   // the raw field
    uint32_t family;          // as the kernel shows it (extended family folded in)
    uint32_t extendedFamily;  // the raw field
    uint32_t stepping;
    uint32_t signature;  // the processor's identification word
    uint32_t one;        // always 1
    uint32_t features;   // kFeature* bits
    uint32_t physicalCount;
    uint32_t logicalCount;
    uint32_t packageCount;
};
static_assert(sizeof(CpuInfo) == 11 * sizeof(uint32_t));

// Fills *info with the processor record (nothing is written for null) and
// answers true. The record is worked out once, and again only while the
// physical processor count is unknown (0).
bool GetCpuInfo(CpuInfo* info);
// The kFeature* bits of this processor.
uint32_t GetCpuFeatures();
// Logical processors online; 0 when unknown (asked again next time).
uint32_t GetLogicalCpuCount();
// Processor packages; 1 when they cannot be counted.
uint32_t GetCpuPackageCount();

// The processor's vendor text.
void GetCpuVendor(char* buffer, size_t size);
// The processor's brand text, as the processor gives it.
void GetCpuBrand(char* buffer, size_t size);
// The machine's model name; zeros where the machine names none.
void GetMachineModel(char* buffer, size_t size);
// The processor's highest frequency in Hz; 0 when it cannot be read.
uint64_t GetCpuFrequency();
// The system's vendor text, copied as strncpy does: at most `size` bytes, the
// rest of the buffer padded with NULs, and no terminator when it does not fit.
void GetSystemVendor(char* buffer, size_t size);

// The module's entry point; it has nothing to prepare and answers 1.
int Initialize();

}  // namespace Corvanth::System
