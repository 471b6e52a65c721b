#include "core/system/SystemInfo.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>

#include "core/thread/Thread.h"
#include "platform/MachineInfo.h"
#include "platform/ProcessorCount.h"

namespace Corvanth::System {
namespace {

constexpr char kSystemVendor[] = "Apple Computer, Inc.";
constexpr size_t kRecordWords = sizeof(CpuInfo) / sizeof(uint32_t);
constexpr size_t kPhysicalWord = offsetof(CpuInfo, physicalCount) / sizeof(uint32_t);

// The caches. Each value is stored relaxed; a marker that says "the values are
// there" is stored after them with release and read with acquire, so a thread
// that sees the marker also sees what it guards.
std::atomic<uint32_t> gLogicalCount{0};
std::atomic<uint32_t> gPackageCount{0};
std::atomic<uint32_t> gFeatures{0};
std::atomic<bool> gFeaturesKnown{false};
// The record, word by word; its physical count is the marker.
std::atomic<uint32_t> gRecord[kRecordWords] = {};

uint32_t ComputeFeatures() {
    const zn::platform::CpuFeatureFlags flags = zn::platform::ReadCpuFeatureFlags();
    uint32_t bits = 0;
    if (flags.mmx)
        bits |= kFeatureMmx;
    if (flags.sse)
        bits |= kFeatureSse;
    if (flags.sse2)
        bits |= kFeatureSse2;
    if (flags.sse3)
        bits |= kFeatureSse3;
    if (flags.sse41)
        bits |= kFeatureSse4;
    return bits;
}

// Copies `text` with its terminator, or zeros the whole buffer when it is
// missing or too long.
void CopyText(const std::string& text, bool found, char* buffer, size_t size) {
    if (!buffer || size == 0)
        return;
    if (!found || text.size() + 1 > size) {
        std::memset(buffer, 0, size);
        return;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
}

}  // namespace

uint32_t GetCpuFeatures() {
    if (gFeaturesKnown.load(std::memory_order_acquire))
        return gFeatures.load(std::memory_order_relaxed);
    const uint32_t bits = ComputeFeatures();
    gFeatures.store(bits, std::memory_order_relaxed);
    gFeaturesKnown.store(true, std::memory_order_release);
    return bits;
}

uint32_t GetLogicalCpuCount() {
    uint32_t count = gLogicalCount.load(std::memory_order_relaxed);
    if (count != 0)
        return count;
    count = zn::platform::OnlineProcessorCount();
    if (count != 0)
        gLogicalCount.store(count, std::memory_order_relaxed);
    return count;
}

uint32_t GetCpuPackageCount() {
    uint32_t count = gPackageCount.load(std::memory_order_relaxed);
    if (count != 0)
        return count;
    count = zn::platform::CpuPackageCount();
    if (count == 0)
        count = 1;  // no topology to count: one package, and that is kept too
    gPackageCount.store(count, std::memory_order_relaxed);
    return count;
}

bool GetCpuInfo(CpuInfo* info) {
    if (static_cast<int32_t>(gRecord[kPhysicalWord].load(std::memory_order_acquire)) <= 0) {
        // Worked out whole before any of it is published: a thread that finds
        // the physical count set must find the rest of the record with it.
        CpuInfo record{};
        record.features = GetCpuFeatures();
        record.physicalCount = Thread::GetPhysicalCpuCount();
        record.one = 1;
        record.logicalCount = GetLogicalCpuCount();
        record.packageCount = GetCpuPackageCount();
        zn::platform::CpuSignature signature;
        if (zn::platform::ReadCpuSignature(&signature)) {
            record.family = signature.family;
            record.extendedFamily = signature.extendedFamily;
            record.model = signature.model;
            record.extendedModel = signature.extendedModel;
            record.stepping = signature.stepping;
            record.signature = signature.signature;
        }
        uint32_t words[kRecordWords];
        std::memcpy(words, &record, sizeof(words));
        for (size_t i = 0; i < kRecordWords; ++i) {
            if (i != kPhysicalWord)
                gRecord[i].store(words[i], std::memory_order_relaxed);
        }
        gRecord[kPhysicalWord].store(words[kPhysicalWord], std::memory_order_release);
    }
    if (info) {
        uint32_t words[kRecordWords];
        for (size_t i = 0; i < kRecordWords; ++i)
            words[i] = gRecord[i].load(std::memory_order_relaxed);
        std::memcpy(info, words, sizeof(words));
    }
    return true;
}

void GetCpuVendor(char* buffer, size_t size) {
    const std::string vendor = zn::platform::CpuVendor();
    CopyText(vendor, !vendor.empty(), buffer, size);
}

void GetCpuBrand(char* buffer, size_t size) {
    const std::string brand = zn::platform::CpuBrand();
    CopyText(brand, !brand.empty(), buffer, size);
}

void GetMachineModel(char* buffer, size_t size) {
    const std::string model = zn::platform::MachineModel();
    CopyText(model, !model.empty(), buffer, size);
}

uint64_t GetCpuFrequency() {
    return zn::platform::CpuMaxFrequencyHz();
}

void GetSystemVendor(char* buffer, size_t size) {
    if (buffer && size > 0)
        std::strncpy(buffer, kSystemVendor, size);
}

int Initialize() {
    return 1;
}

}  // namespace Corvanth::System
