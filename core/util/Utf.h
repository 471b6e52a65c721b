// UTF conversions: UTF-16 <-> UTF-8 with explicit sizes and result codes,
// single-character decoding and encoding, character counting and
// middle-ellipsis shortening.
//
// Sizes are destination capacities including the terminator: bytes for UTF-8,
// 16-bit units for UTF-16; nothing is ever written past them. Source lengths
// of -1 mean "NUL-terminated". Conversions never read past the source's
// terminator or its given length. The caller owns every buffer; all functions
// may be called from any thread.
#pragma once

#include <cstdint>

namespace Corvanth::Util {

// UTF-16 to UTF-8. A high surrogate followed by a low one is one code point;
// any other surrogate unit is encoded on its own as three bytes. Result:
//   0   the terminator was written;
//   1   there was no room for the terminator;
//   1-4 a character of that many bytes did not fit (nothing of it written);
//   -1  the source ended (by its length, or on a high surrogate in its last
//       unit) without a terminator.
// *bytesWritten and *unitsRead (both optional) report how far it got, the
// terminator included.
int Utf16ToUtf8(char* destination, int size, const uint16_t* source, int sourceLength, int* bytesWritten,
                int* unitsRead);
int Utf16ToUtf8(char* destination, int size, const uint16_t* source);

// UTF-8 to UTF-16. The lead byte alone gives the sequence length (0x01-0xBF
// one byte, then 2 to 6 bytes up to 0xFC-0xFF); continuation bytes are not
// checked. Values up to 0xFFFF take one unit, below 0x110000 a surrogate pair
// (both units must fit), larger values become U+FFFD. Result:
//   0   the terminator was written;
//   1   no room for the terminator or a character;
//   -n  the source's length or its terminator cut an n-byte sequence;
//   -1  the source ended without a terminator.
int Utf8ToUtf16(uint16_t* destination, int size, const char* source, int sourceLength, int* unitsWritten,
                int* bytesRead);
int Utf8ToUtf16(uint16_t* destination, int size, const char* source);

// Units before the 0 unit; 0 for null.
int WideLength(const uint16_t* text);
// Bytes the UTF-8 form needs, terminator included; -1 when the source ends
// without a terminator (also for a null or empty source).
int Utf16ToUtf8Length(const uint16_t* source, int sourceLength, int* unitsRead);
// Units the UTF-16 form needs, terminator included; -n for a cut n-byte
// sequence, -1 without a terminator.
int Utf8ToUtf16Length(const char* source, int sourceLength, int* bytesRead);

// 1 for 0x01-0x7F, 0 for NUL, 2/3/4 for 110xxxxx/1110xxxx/11110xxx, else 0.
int Utf8SequenceLength(unsigned char lead);
// True when the text up to its NUL or `byteLimit` is well-formed UTF-8 of 1
// to 4 byte sequences, none crossing the limit; *count gets the number of
// characters (so far, on failure).
bool Utf8CountChars(const char* text, int byteLimit, int* count);
// The code point at *cursor; the cursor moves past the sequence that the lead
// byte announces (up to 6 bytes). U+FFFD when a continuation byte is not
// 10xxxxxx (the cursor then stops at that byte, so it never passes a NUL);
// 0, cursor unmoved, for a lead byte that announces no valid length.
uint32_t Utf8DecodeChar(const char** cursor);
// Writes the UTF-8 form (1 to 6 bytes, up to 0x7FFFFFFF) and a terminator
// into `buffer` (7 bytes suffice); a negative value writes U+FFFD. Returns
// the number of bytes before the terminator.
int Utf8EncodeChar(char* buffer, int32_t codePoint);

// Shortens `text` to at most `maxChars` characters by replacing its middle
// with "...": the first (maxChars - 3) / 2 characters, "...", and the rest
// from the end. Texts that already fit are copied (cut at a character
// boundary to `size`). Null when the text or destination is null, size is 0
// or less than maxChars, maxChars <= 2, the text is not well-formed UTF-8, or
// the shortened bytes do not fit `size`.
char* Utf8EllipsizeMiddle(const char* text, char* destination, int size, int maxChars);

}  // namespace Corvanth::Util
