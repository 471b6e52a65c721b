// The facts the bootstrap controller asks of the system: administrator rights,
// random identifiers and the embedded data shipped in the bundle. Stateless;
// any thread may call these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Bootstrapper {

// Administrator rights: the effective user is root.
bool IsAdministrator();
bool NeedsElevation();

namespace Platform {
// A restart with administrator rights is possible on this platform.
inline bool CanElevate() {
    return true;
}
// A failed launch can be recovered from by updating the client.
inline bool CanRecover() {
    return true;
}
}  // namespace Platform

// The 64-bit FNV-1a hash of the upper-case text of a new random UUID.
uint64_t NewRandomId64();
// NewRandomId64 in unsigned decimal, cut to size - 1 characters.
void NewRandomIdText(char* buffer, size_t size);

// The main bundle's resource "embeddeddata" as text; "" when it is missing or
// cannot be read.
std::string ReadEmbeddedData();

}  // namespace Bootstrapper
