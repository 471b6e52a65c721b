// The program's build number as the crash reports and error reports carry it,
// made from its major version and build revision. Pure; any thread.
#pragma once

namespace Corvanth::Debug {

// ((a mod 100) * 1000 + (b mod 10) * 10 + 1900000 + 1) * 10 + 1.
int MakeBuildNumber(int a, int b);

}  // namespace Corvanth::Debug
