#include "archive/tests/support/IOTestLayers.h"

#include <cstddef>

namespace zn::archive_test {

TestLayerBase::TestLayerBase(const System_Dunvex::IOLayer* below) {
    node_.layer.flag = below != nullptr ? below->flag : 0;
    node_.layer.next = const_cast<System_Dunvex::IOLayer*>(below);
    for (System_Dunvex::IOOperation& slot : node_.layer.slots)
        slot = Run;
    node_.owner = this;
}

bool TestLayerBase::Run(const System_Dunvex::IOLayer* node, System_Dunvex::IOParams* params) {
    // The layer record is the node's first member.
    const auto* self = reinterpret_cast<const Node*>(node);
    self->owner->Saw(*params);
    const System_Dunvex::IOLayer* below = node->next;
    if (below == nullptr)
        return false;
    const System_Dunvex::IOOperation operation = below->slots[System_Dunvex::IOSlotOf(params->op)];
    return operation != nullptr && operation(below, params);
}

std::vector<SeenRequest> SpyLayer::Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
}

void SpyLayer::Saw(const System_Dunvex::IOParams& params) {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back({params.op, params.offset, params.count, params.openFlags,
                     params.name != nullptr ? params.name : ""});
}

}  // namespace zn::archive_test
