// Small deterministic inputs for the codec tests of this folder: empty, one
// byte, text, zeros, random bytes and sparse data, at sizes up to 64 KiB
// (4095 and 4096 among them). Plain functions; any thread may call them.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace System_SComp::test {

using Bytes = std::vector<std::uint8_t>;

struct Sample {
    std::string name;
    Bytes data;
    bool incompressible;  // no codec gains two bytes on it
};

inline Bytes Text(std::size_t n) {
    static const std::string kLine =
        "Sectors are compressed one by one, so that a reader can seek to any of them; a table that "
        "says where each begins follows the file's header. ";
    Bytes out;
    while (out.size() < n)
        out.insert(out.end(), kLine.begin(), kLine.end());
    out.resize(n);
    return out;
}

inline Bytes Random(std::size_t n, std::uint32_t seed) {
    std::mt19937 generator(seed);
    Bytes out(n);
    for (auto& b : out)
        b = static_cast<std::uint8_t>(generator());
    return out;
}

// Mostly zeros, with short islands of text: what the sparse coding is for.
inline Bytes Islands(std::size_t n) {
    Bytes out(n, 0);
    const Bytes text = Text(n);
    for (std::size_t i = 0; i < n; i += 509) {
        for (std::size_t j = i; j < i + 7 && j < n; ++j)
            out[j] = text[j];
    }
    return out;
}

inline std::vector<Sample> Corpus() {
    return {
        {"empty", {}, true},
        {"one-byte", {0x2A}, true},
        {"two-zeros", {0, 0}, true},
        {"text-1000", Text(1000), false},
        {"text-4095", Text(4095), false},
        {"text-4096", Text(4096), false},
        {"text-65536", Text(65536), false},
        {"zeros-4095", Bytes(4095, 0), false},
        {"zeros-65536", Bytes(65536, 0), false},
        {"random-300", Random(300, 1), true},
        {"random-4096", Random(4096, 2), true},
        {"random-65536", Random(65536, 3), true},
        {"islands-4095", Islands(4095), false},
        {"islands-20000", Islands(20000), false},
    };
}

}  // namespace System_SComp::test
