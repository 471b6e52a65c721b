// Conversions between numbers and text: decimal and hexadecimal parsing, 64-bit
// decimal/hexadecimal and two-decimal floating formatting into a caller buffer
// or a std::string, thousands separators, and 16-byte digests as 32 hexadecimal
// digits and back.
//
// The caller owns every buffer; buffer sizes include the terminator. The
// "...ToText" forms write only when the whole text and its terminator fit and
// otherwise return null, leaving the buffer untouched. A null text parses as
// the empty one. All functions are pure and may be called from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace Corvanth::Util {

// atoi / atoll of the text.
int StringToInt(const char* text);
int StringToInt(const std::string& text);
std::int64_t StringToInt64(const char* text);
std::int64_t StringToInt64(const std::string& text);

// The value of a string of hexadecimal digits; a character that is not one
// counts as 0 ("1g" is 16). 0 for the empty string. Exact for up to 16 digits;
// digits further left fall outside the 64 bits.
std::uint64_t HexStringToUInt64(const char* text);
std::uint64_t HexStringToUInt64(const std::string& text);

// "%lld", "%llx" (lower case, no prefix) and "%0.2f".
char* Int64ToText(std::int64_t value, char* buffer, int size);
std::string Int64ToString(std::int64_t value);
char* Hex64ToText(std::uint64_t value, char* buffer, int size);
std::string Hex64ToString(std::uint64_t value);
char* DoubleToText(double value, char* buffer, int size);
std::string DoubleToString(double value);

// Decimal with "," between groups of three digits: -1234567 gives "-1,234,567".
std::string Int64ToStringWithSeparators(std::int64_t value);

// 32 upper-case hexadecimal digits, high nibble first, and a terminator; false
// and nothing written when size < 33.
bool DigestToHex(const std::uint8_t digest[16], char* buffer, int size);
// Reads 32 hexadecimal digits of either case into `digest` and returns it. A
// null text leaves the buffer untouched. The text must hold 32 characters; a
// terminator met earlier ends the reading, as if the rest were zeros.
std::uint8_t* HexToDigest(std::uint8_t digest[16], const char* text);

}  // namespace Corvanth::Util
