/*
 * Converts numbers and digests to text and back. Formatting goes through Format, which builds a
 * std::string; the buffer forms then copy that string with CopyIfFits, so both forms give the same
 * text and a short buffer gets nothing. Parsing is lenient: bad digits are not reported.
 */
#include "core/util/NumberText.h"

#include <cstdlib>

#include "core/util/StringUtil.h"

namespace Corvanth::Util {
namespace {

// Formats one value. The local buffer sizes are the ones the formats need for
// ordinary values; a longer text (a huge double) is formatted again at its full
// length rather than cut.
template <int kLocal, typename V>
std::string Format(const char* format, V value) {
    char local[kLocal];
    // The returned length must be that of the whole text even when it was cut, without the
    // terminator. A length equal to kLocal therefore already means that a character was lost.
    const int length = StrPrintf(local, kLocal, format, value);
    if (length < kLocal) {
        return std::string(local, static_cast<std::size_t>(length));
    }
    // One extra character holds the terminator that StrPrintf writes; the later resize drops it
    // again.
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    StrPrintf(text.data(), length + 1, format, value);
    text.resize(static_cast<std::size_t>(length));
    return text;
}

char* CopyIfFits(const std::string& text, char* buffer, int size) {
    // The >= reserves the terminator's place: a text of 5 characters needs a size of 6.
    if (buffer == nullptr || size <= 0 || text.size() >= static_cast<std::size_t>(size)) {
        return nullptr;
    }
    StrCopy(buffer, text.c_str(), size);
    return buffer;
}

}  // namespace

int StringToInt(const char* text) {
    return text != nullptr ? std::atoi(text) : 0;
}
int StringToInt(const std::string& text) {
    return std::atoi(text.c_str());
}
std::int64_t StringToInt64(const char* text) {
    return text != nullptr ? std::atoll(text) : 0;
}
std::int64_t StringToInt64(const std::string& text) {
    return std::atoll(text.c_str());
}

std::uint64_t HexStringToUInt64(const char* text) {
    return HexStringToUInt64(text != nullptr ? std::string(text) : std::string());
}

std::uint64_t HexStringToUInt64(const std::string& text) {
    std::uint64_t value = 0;
    // Grows by 4 for each digit; the loop ends at 64 because shifting a 64-bit value that far is
    // undefined.
    unsigned shift = 0;
    // From the last digit to the first; digits beyond the 16th from the right
    // would be shifted out of the 64 bits entirely.
    for (auto it = text.rbegin(); it != text.rend() && shift < 64; ++it, shift += 4) {
        value += static_cast<std::uint64_t>(HexValue(static_cast<unsigned char>(*it))) << shift;
    }
    return value;
}

char* Int64ToText(std::int64_t value, char* buffer, int size) {
    return CopyIfFits(Int64ToString(value), buffer, size);
}

std::string Int64ToString(std::int64_t value) {
    return Format<64>("%lld", static_cast<long long>(value));
}

char* Hex64ToText(std::uint64_t value, char* buffer, int size) {
    return CopyIfFits(Hex64ToString(value), buffer, size);
}

std::string Hex64ToString(std::uint64_t value) {
    // At most 16 digits and a terminator, so the local buffer always suffices.
    return Format<18>("%llx", static_cast<unsigned long long>(value));
}

char* DoubleToText(double value, char* buffer, int size) {
    return CopyIfFits(DoubleToString(value), buffer, size);
}

std::string DoubleToString(double value) {
    // 1e308 prints as 309 digits plus ".00", which takes Format's second pass.
    return Format<100>("%0.2f", value);
}

std::string Int64ToStringWithSeparators(std::int64_t value) {
    const std::string digits = Int64ToString(value);
    // Skipping the sign keeps a comma from following it: -123456 gives "-123,456", not
    // "-,123,456".
    const std::size_t first = digits[0] == '-' ? 1 : 0;
    std::string out;
    out.reserve(digits.size() + digits.size() / 3);
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // Counts the digits from here to the end. In "1234567" it is 6 at index 1 and 3 at index
        // 4, where the commas go.
        const std::size_t remaining = digits.size() - i;
        if (i > first && remaining % 3 == 0) {
            out += ',';
        }
        out += digits[i];
    }
    return out;
}

bool DigestToHex(const std::uint8_t digest[16], char* buffer, int size) {
    if (buffer == nullptr || size < 33) {
        return false;
    }
    for (int i = 0; i < 16; ++i) {
        buffer[2 * i] = HexDigit(digest[i] >> 4);
        // The whole byte is passed, so this relies on HexDigit using just the low four bits.
        buffer[2 * i + 1] = HexDigit(digest[i]);
    }
    buffer[32] = '\0';
    return true;
}

std::uint8_t* HexToDigest(std::uint8_t digest[16], const char* text) {
    if (text == nullptr) {
        return digest;
    }
    bool ended = false;
    auto next = [&]() {
        if (ended || *text == '\0') {
            ended = true;  // never read past the terminator
            return 0;
        }
        return HexValue(static_cast<unsigned char>(*text++));
    };
    for (int i = 0; i < 16; ++i) {
        // Two statements fix the reading order; inside one expression the two calls could run in
        // either order and swap the digits.
        const int high = next();
        const int low = next();
        digest[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return digest;
}

}  // namespace Corvanth::Util
