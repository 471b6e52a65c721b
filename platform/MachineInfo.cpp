/*
 * Gathers machine facts from two sources: cpuid, compiled in for x86 only, and small files below a
 * root directory that is normally /sys. The cpuid functions fall back to false, empty or default
 * values when a leaf is not available. The /sys readers share gSysRoot through SysPath, so
 * changing that buffer redirects them together, without any locking.
 */
#include "platform/MachineInfo.h"

#include <dirent.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <set>

#include "platform/SmallFile.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define ZN_HAVE_CPUID 1
#endif

namespace zn::platform {
namespace {

// Constant-initialised, so that it is valid during static initialisation.
char gSysRoot[4096] = "/sys";

// `below` must start with a slash, as none is added.
std::string SysPath(const char* below) {
    return std::string(gSysRoot) + below;
}

// A decimal number at the start of a small file; false when there is none.
bool ReadNumber(const std::string& path, unsigned long long* value) {
    std::string text;
    if (ReadSmallFile(path, &text) != 0)
        return false;
    const char* start = text.c_str();
    while (*start == ' ' || *start == '\t')
        ++start;
    // strtoull would accept a sign and wrap "-1" to a huge number, so the text must begin with a
    // digit. `*value` is untouched on this path.
    if (!isdigit(static_cast<unsigned char>(*start)))
        return false;
    char* end = nullptr;
    *value = std::strtoull(start, &end, 10);
    return end != start;
}

#ifdef ZN_HAVE_CPUID
// Appends the bytes of four registers, in the order given: cpuid's texts.
void AppendRegisters(std::string* out, unsigned int a, unsigned int b, unsigned int c, unsigned int d) {
    // x86 stores the low byte first, so a register's bytes in memory are already in text order.
    for (unsigned int reg : {a, b, c, d})
        out->append(reinterpret_cast<const char*>(&reg), sizeof(reg));
}
#endif

}  // namespace

CpuSignature DecodeCpuSignature(uint32_t signature) {
    CpuSignature s;
    s.signature = signature;
    s.stepping = signature & 0xF;
    const uint32_t modelField = (signature >> 4) & 0xF;
    const uint32_t familyField = (signature >> 8) & 0xF;
    s.extendedModel = (signature >> 16) & 0xF;
    s.extendedFamily = (signature >> 20) & 0xFF;
    // For 0x00A20F10 the family field is 15 and the extended family 10, giving family 25.
    s.family = familyField == 15 ? familyField + s.extendedFamily : familyField;
    // For 0x000906EA the family is 6, the model field 14 and the extended model 9, giving 14 + (9
    // << 4) = 158.
    s.model = (familyField == 6 || familyField == 15) ? modelField + (s.extendedModel << 4) : modelField;
    return s;
}

bool ReadCpuSignature(CpuSignature* out) {
#ifdef ZN_HAVE_CPUID
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        return false;
    *out = DecodeCpuSignature(eax);
    return true;
#else
    return false;
#endif
}

CpuFeatureFlags ReadCpuFeatureFlags() {
    CpuFeatureFlags flags;
#ifdef ZN_HAVE_CPUID
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        return flags;
    // Each mask leaves one bit at its own position; the conversion to bool turns any non-zero
    // result into true.
    flags.mmx = edx & bit_MMX;
    flags.sse = edx & bit_SSE;
    flags.sse2 = edx & bit_SSE2;
    flags.sse3 = ecx & bit_SSE3;
    flags.sse41 = ecx & bit_SSE4_1;
#endif
    return flags;
}

std::string CpuVendor() {
    std::string vendor;
#ifdef ZN_HAVE_CPUID
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(0, &eax, &ebx, &ecx, &edx))
        return vendor;
    // The text runs through ebx, edx, ecx, in that order.
    for (unsigned int reg : {ebx, edx, ecx})
        vendor.append(reinterpret_cast<const char*>(&reg), sizeof(reg));
    // Cuts the text at its first zero byte, if it has one.
    vendor.resize(strnlen(vendor.c_str(), vendor.size()));
#endif
    return vendor;
}

std::string CpuBrand() {
    std::string brand;
#ifdef ZN_HAVE_CPUID
    // The compilers differ on the signedness of the answer.
    if (static_cast<unsigned int>(__get_cpuid_max(0x80000000, nullptr)) < 0x80000004u)
        return brand;
    // Each leaf gives 16 bytes, so the three make 48. The check above covers them all, which is
    // why the unchecked __cpuid is enough here.
    for (unsigned int leaf = 0x80000002; leaf <= 0x80000004; ++leaf) {
        unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
        __cpuid(leaf, eax, ebx, ecx, edx);
        AppendRegisters(&brand, eax, ebx, ecx, edx);
    }
    // Drops the zero padding after a shorter brand text.
    brand.resize(strnlen(brand.c_str(), brand.size()));
#endif
    return brand;
}

uint32_t CpuPackageCount() {
    const std::string root = SysPath("/devices/system/cpu/");
    DIR* dir = opendir(root.c_str());
    if (!dir)
        return 0;
    // The set folds CPUs of one package together: ids 0, 0, 1, 1 count as 2.
    std::set<unsigned long long> packages;
    while (dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        // The digit test keeps "cpu0" but passes over neighbours such as "cpufreq".
        if (strncmp(name, "cpu", 3) != 0 || !isdigit(static_cast<unsigned char>(name[3])))
            continue;
        unsigned long long id = 0;
        if (ReadNumber(root + name + "/topology/physical_package_id", &id))
            packages.insert(id);
    }
    closedir(dir);
    return static_cast<uint32_t>(packages.size());
}

uint64_t CpuMaxFrequencyHz() {
    unsigned long long kilohertz = 0;
    if (!ReadNumber(SysPath("/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq"), &kilohertz))
        return 0;
    // Widened to 64 bits because 3600000 kHz becomes 3600000000 Hz, beyond a signed 32-bit range.
    return static_cast<uint64_t>(kilohertz) * 1000;
}

std::string MachineModel() {
    std::string text;
    if (ReadSmallFile(SysPath("/class/dmi/id/product_name"), &text) != 0)
        return "";
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

void SetSysRootForTesting(const char* root) {
    const char* chosen = (root && *root) ? root : "/sys";
    // strncpy leaves a root that fills the buffer unterminated, so the last byte is set
    // separately.
    std::strncpy(gSysRoot, chosen, sizeof(gSysRoot) - 1);
    gSysRoot[sizeof(gSysRoot) - 1] = '\0';
}

}  // namespace zn::platform
