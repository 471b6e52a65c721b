// For the socket layer (Socket.cpp) and its tests only: what ResolveHost does
// with the lookup's answer, apart from the lookup itself, so that the copy,
// sort and shuffle can be given an answer with several addresses.
#pragma once

#include <netdb.h>
#include <netinet/in.h>

#include <cstdint>

namespace Corvanth::Socket::internal {

// Copies the IPv4 addresses of `answer` (a getaddrinfo list; null for none),
// at most *count, into zeroed `entries`, sorts them by address, shuffles them
// with rand() seeded from the millisecond tick and sets *count to their number.
// False, with *count 0, when the answer holds no IPv4 address.
bool TakeAddresses(const addrinfo* answer, sockaddr_in* entries, uint32_t* count);

}  // namespace Corvanth::Socket::internal
