#include <random>

#include "tools/testsupport/TestSupport.h"

namespace zn::test {

std::string RandomBytes(size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(size, '\0');
    for (char& c : s)
        c = static_cast<char>(rng());
    return s;
}

}  // namespace zn::test
