// Processor counts of the machine, from Linux's CPU topology.
//
// Stateless; callable from any thread. Each call reads the system afresh.
#pragma once

#include <cstdint>

namespace zn::platform {

// Physical cores: distinct (package, core) pairs of the online CPUs' topology; 0 when unknown.
uint32_t PhysicalCoreCount();
// Logical processors online; 0 when unknown.
uint32_t OnlineProcessorCount();

}  // namespace zn::platform
