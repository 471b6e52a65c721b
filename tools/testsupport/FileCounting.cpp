#include "tools/testsupport/FileCounting.h"

#include <atomic>
#include <cstdlib>

#include "core/file/File.h"
#include "core/file/FileStack.h"

namespace zn::test {
namespace {

using Corvanth::File::FileStackLayer;
using Corvanth::File::FileStackOp;
using Corvanth::File::OpParams;

std::atomic<int> gCounts[Corvanth::File::kFileStackSlots];
std::atomic<bool> gActive{false};

bool Count(FileStackLayer** self, OpParams* params) {
    if (params->op / 4 < static_cast<uint32_t>(Corvanth::File::kFileStackSlots))
        gCounts[params->op / 4].fetch_add(1);
    return Corvanth::File::ForwardToLowerLayer(self, params);
}

constexpr FileStackOp kCountingTable[Corvanth::File::kFileStackSlots] = {
    Count, Count, Count, Count, Count, Count, Count, Count, Count, Count, Count,
    Count, Count, Count, Count, Count, Count, Count, Count, Count, Count, Count,
    Count, Count, Count, Count, Count, Count, Count, Count, Count, Count,
};

}  // namespace

FileCountingLayer::FileCountingLayer() {
    if (gActive.exchange(true))
        std::abort();  // one counting layer at a time
    Clear();
    // The first operation of a process replaces the whole bootstrap stack, and
    // a layer pushed over it with it: let that happen before pushing ours.
    Corvanth::File::GetPathType("/");
    Corvanth::File::PushFileStackLayer(Corvanth::File::GetFileStack(), kCountingTable);
}

FileCountingLayer::~FileCountingLayer() {
    if (!Corvanth::File::PopFileStackLayer(Corvanth::File::GetFileStack(), kCountingTable))
        std::abort();  // a layer pushed later was never taken off
    gActive.store(false);
}

int FileCountingLayer::Count(uint32_t op) const {
    return op / 4 < static_cast<uint32_t>(Corvanth::File::kFileStackSlots) ? gCounts[op / 4].load() : 0;
}

void FileCountingLayer::Clear() {
    for (std::atomic<int>& count : gCounts)
        count.store(0);
}

}  // namespace zn::test
