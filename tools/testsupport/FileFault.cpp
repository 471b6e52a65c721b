#include "tools/testsupport/FileFault.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/debug/ThreadErrorState.h"
#include "core/file/File.h"
#include "core/file/FileStack.h"

namespace zn::test {
namespace {

using Corvanth::File::FileStackLayer;
using Corvanth::File::FileStackOp;
using Corvanth::File::OpParams;

// Shared, so that an operation still looking at the rules keeps them alive.
std::atomic<std::shared_ptr<const std::vector<FileFault>>> gFaults;
std::atomic<int> gHits{0};

bool Answer(FileStackLayer** self, OpParams* params) {
    if (std::shared_ptr<const std::vector<FileFault>> faults = gFaults.load()) {
        for (const FileFault& fault : *faults) {
            if (fault.op != params->op)
                continue;
            if (!fault.pathPart.empty() &&
                (params->path == nullptr || std::strstr(params->path, fault.pathPart.c_str()) == nullptr))
                continue;
            if (fault.code != 0)
                Corvanth::Debug::SetLastError(fault.code);
            if (fault.value)
                params->value = *fault.value;
            gHits.fetch_add(1);
            return fault.result;
        }
    }
    return Corvanth::File::ForwardToLowerLayer(self, params);
}

constexpr FileStackOp kFaultTable[Corvanth::File::kFileStackSlots] = {
    Answer, Answer, Answer, Answer, Answer, Answer, Answer, Answer, Answer, Answer, Answer,
    Answer, Answer, Answer, Answer, Answer, Answer, Answer, Answer, Answer, Answer, Answer,
    Answer, Answer, Answer, Answer, Answer, Answer, Answer, Answer, Answer, Answer,
};

}  // namespace

FileFaultLayer::FileFaultLayer(std::vector<FileFault> faults) {
    auto held = std::make_shared<const std::vector<FileFault>>(std::move(faults));
    if (gFaults.exchange(held) != nullptr)
        std::abort();  // one fault layer at a time
    gHits.store(0);
    // The first operation of a process replaces the whole bootstrap stack, and
    // a layer pushed over it with it: let that happen before pushing ours.
    Corvanth::File::GetPathType("/");
    Corvanth::File::PushFileStackLayer(Corvanth::File::GetFileStack(), kFaultTable);
}

FileFaultLayer::~FileFaultLayer() {
    if (!Corvanth::File::PopFileStackLayer(Corvanth::File::GetFileStack(), kFaultTable))
        std::abort();  // another layer went on top and was never taken off
    gFaults.store(nullptr);
}

int FileFaultLayer::Hits() const {
    return gHits.load();
}

}  // namespace zn::test
