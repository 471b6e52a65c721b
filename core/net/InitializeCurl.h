// The process's one libcurl global initialisation.
//
// libcurl's global set-up is not safe to run twice at once, and the download
// thread, the analytics thread and the Agent transports may all make their first
// transfer at the same moment. Every user of libcurl calls InitializeCurl before
// it makes its first handle; the first call runs the set-up and every other
// caller waits until it has finished. Nothing ever undoes it: libcurl stays set
// up until the process ends. Any thread may call it, any number of times.
#pragma once

namespace Corvanth::URL {

// True when libcurl's global set-up succeeded (the answer of the first call,
// given to every caller).
bool InitializeCurl();

}  // namespace Corvanth::URL
