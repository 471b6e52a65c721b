// The SHA-1 block functions, for SHA1.cpp and the tests that compare them.
//
// A block function adds `count` whole 64-byte blocks at `blocks` to `state`.
// The portable one runs everywhere; the one with the processor's SHA
// extensions exists only where the processor has them. SHA1 picks one once,
// at its first use; tests may force either. Reentrant; the forcing hook is for
// tests that run while nothing else hashes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Corvanth::Util::internal {

using SHA1BlockFunction = void (*)(std::uint32_t state[5], const std::uint8_t* blocks, std::size_t count);

SHA1BlockFunction PortableSHA1Blocks();
// Null when the processor lacks the SHA extensions.
SHA1BlockFunction ShaExtensionSHA1Blocks();

// Makes SHA1 use `blocks` from now on; null goes back to the choice by
// processor.
void UseSHA1BlocksForTesting(SHA1BlockFunction blocks);

}  // namespace Corvanth::Util::internal
