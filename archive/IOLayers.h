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

#include "archive/IOStack.h"

namespace Corvanth::Dunvex {

// The template of one layer-mask bit (0 = the default layer), or null for a
// layer this library does not have.
const System_Dunvex::IOLayer* LayerTemplate(std::uint32_t layerBit);

}  // namespace Corvanth::Dunvex
