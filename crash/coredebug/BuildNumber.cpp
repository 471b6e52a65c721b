/*
 * Packs two integers into decimal digits: (12, 34) gives 19120411.
 */
#include "crash/coredebug/BuildNumber.h"

namespace Corvanth::Debug {

int MakeBuildNumber(int a, int b) {
    return ((a % 100) * 1000 + (b % 10) * 10 + 1900000 + 1) * 10 + 1;
}

}  // namespace Corvanth::Debug
