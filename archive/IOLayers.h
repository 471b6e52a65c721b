// The layer templates the IO stacks are built from (IOStack.h): the default
// layer under every stack, the local-file layer over a file of the core file
// layer, the archive-offset layer that makes reads of an archive's backing
// file relative to its header, the mutex layer that serializes one record's
// operations, and the empty layer.
//
// Templates are constant tables; a layer keeps its state in the record it
// runs on (the open file, the start offset, the mutex). A layer whose template
// is absent pushes nothing. Any thread may read the templates.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "archive/IOStack.h"

namespace Corvanth::Dunvex {

// Builds a template from (operation, implementation) pairs.
struct LayerSlot {
    System_Dunvex::IOOp op;
    System_Dunvex::IOOperation operation;
};
constexpr System_Dunvex::IOLayer MakeLayerTemplate(std::uint32_t flag,
                                                   std::initializer_list<LayerSlot> slots) {
    System_Dunvex::IOLayer layer{flag, nullptr, {}};
    for (const LayerSlot& s : slots)
        layer.slots[System_Dunvex::IOSlotOf(s.op)] = s.operation;
    return layer;
}

// The template of one layer-mask bit (0 = the default layer), or null for a
// layer this library does not have.
const System_Dunvex::IOLayer* LayerTemplate(std::uint32_t layerBit);

}  // namespace Corvanth::Dunvex
