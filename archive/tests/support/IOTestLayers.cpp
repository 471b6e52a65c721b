/*
 * Puts test code into IO-stack dispatch, logging each request before passing it down, so the logs
 * also hold requests that fail below. TestLayerBase finds its object through the node it is called
 * with. FaultLayer uses a global pointer instead, because TestChain copies its template and a
 * copied layer carries no owner.
 */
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

// The node must be the one inside a Node: a copied IOLayer has no owner behind it. With no layer
// below, or an empty slot there, the request fails.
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

namespace {
std::atomic<FaultLayer*> g_faultLayer{nullptr};
}  // namespace

FaultLayer::FaultLayer() {
    g_faultLayer.store(this);
}

FaultLayer::~FaultLayer() {
    g_faultLayer.store(nullptr);
}

// Flag 0 adds nothing to the flags TestChain combines, and with each slot filled, no slots move up
// for this layer.
const System_Dunvex::IOLayer* FaultLayer::Template() const {
    static System_Dunvex::IOLayer layer = [] {
        System_Dunvex::IOLayer l{0, nullptr, {}};
        for (System_Dunvex::IOOperation& slot : l.slots)
            slot = Run;
        return l;
    }();
    return &layer;
}

// A failed exchange reloads n, so when two threads race for the last armed fault, one takes it and
// the other sees 0 and leaves.
bool FaultLayer::Take(Fault fault) {
    std::atomic<int>& armed = armed_[static_cast<int>(fault)];
    for (int n = armed.load(); n > 0;)
        if (armed.compare_exchange_weak(n, n - 1)) {
            hits_++;
            return true;
        }
    return false;
}

std::vector<SeenRequest> FaultLayer::Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
}

std::vector<SeenRequest> FaultLayer::Requests(System_Dunvex::IOOp op) const {
    std::vector<SeenRequest> out;
    for (const SeenRequest& r : Requests())
        if (r.op == op)
            out.push_back(r);
    return out;
}

void FaultLayer::Forget() {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.clear();
}

bool FaultLayer::Run(const System_Dunvex::IOLayer* node, System_Dunvex::IOParams* params) {
    using System_Dunvex::IOOp;
    FaultLayer* self = g_faultLayer.load();
    if (self != nullptr) {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->seen_.push_back({params->op, params->offset, params->count, params->openFlags,
                               params->name != nullptr ? params->name : ""});
    }
    const bool result = System_Dunvex::ForwardIO(node, params);
    // Failed and empty requests return here, so they do not use up an armed fault.
    if (self == nullptr || !result || params->count == 0)
        return result;
    if (params->op == IOOp::kRead && self->Take(Fault::kFailRead))
        return false;
    if (params->op == IOOp::kRead && self->Take(Fault::kCorruptRead)) {
        // Flips bits in the middle byte: index 8 of 16, or 0 of 1.
        static_cast<std::uint8_t*>(params->buffer)[params->count / 2] ^= 0x5A;
        return true;
    }
    // The write has already reached the layers below; only its result is turned into a failure.
    if (params->op == IOOp::kWrite && self->Take(Fault::kFailWrite))
        return false;
    return true;
}

TestChain::TestChain(const std::vector<const System_Dunvex::IOLayer*>& bottomUp) {
    using System_Dunvex::IOLayer;
    top_ = new IOLayer(*bottomUp.front());
    top_->next = nullptr;
    for (std::size_t i = 1; i < bottomUp.size(); ++i) {
        // As the manager pushes: slots the new layer leaves empty move up one node.
        auto* below = new IOLayer(*top_);
        const IOLayer& t = *bottomUp[i];
        const std::uint32_t flag = below->flag | t.flag;
        *top_ = t;
        top_->next = below;
        top_->flag = flag;
        for (int slot = 0; slot < System_Dunvex::kIOSlotCount; ++slot) {
            if (top_->slots[slot] != nullptr)
                continue;
            // Going downwards, each node copies its neighbour's slot before that slot changes:
            // empty, A, B becomes A, B, empty.
            for (IOLayer* node = top_; node != nullptr; node = node->next)
                node->slots[slot] = node->next != nullptr ? node->next->slots[slot] : nullptr;
        }
    }
}

TestChain::~TestChain() {
    for (System_Dunvex::IOLayer* node = top_; node != nullptr;) {
        System_Dunvex::IOLayer* below = node->next;
        delete node;
        node = below;
    }
}

}  // namespace zn::archive_test
