// Base64 with the standard alphabet (A-Z, a-z, 0-9, '+', '/') and '=' padding,
// over caller-supplied buffers, without line breaks.
//
// The caller owns both buffers. The functions are pure and may be called from
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Corvanth::Util {

// Encodes `inputLength` bytes. On entry *length is the output capacity in
// characters; it must be at least 4 * ceil(inputLength / 3), or the answer is
// false and nothing (neither output nor *length) changes. On success *length is
// the number of characters written. No terminator is written.
bool Base64Encode(char* output, std::size_t* length, const void* input, std::size_t inputLength);

// Decodes `inputLength` characters, which must be a multiple of 4. On entry
// *count is the output capacity in bytes; it must be at least inputLength * 3 / 4.
// Decoding stops after the first group with padding; what follows it is not
// looked at. Answers false for a bad length, a capacity too small, a character
// outside the alphabet, or a third '=' not followed by a fourth. On return *count
// holds the bytes written, also when decoding failed part way.
bool Base64Decode(void* output, std::size_t* count, const char* input, std::size_t inputLength);

}  // namespace Corvanth::Util
