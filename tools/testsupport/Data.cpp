/*
 * Makes test input repeatable: byte strings from a seeded generator, and a rand() state found by
 * trying seeds upwards from 1.
 */
#include <cstdlib>
#include <random>

#include "tools/testsupport/TestSupport.h"

namespace zn::test {

std::string RandomBytes(size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(size, '\0');
    // One generator step per byte, keeping its low 8 bits, is what makes a short run the prefix of
    // a longer one.
    for (char& c : s)
        c = static_cast<char>(rng());
    return s;
}

void SeedRandForFallingDraws(size_t n) {
    for (unsigned seed = 1;; ++seed) {
        std::srand(seed);
        int last = 100;
        bool falling = true;
        for (size_t i = 0; i < n && falling; ++i) {
            const int draw = std::rand() % 100;
            falling = draw < last && draw > 0;
            last = draw;
        }
        if (falling) {
            // The trial draws moved rand() on, so the same seed is set again for the caller to get
            // them from the start.
            std::srand(seed);
            return;
        }
    }
}

}  // namespace zn::test
