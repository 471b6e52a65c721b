/*
 * Converts text between UTF-16 and UTF-8 one character at a time, and measures, counts, decodes
 * and shortens such text. The converters and the two length functions share the same step
 * functions, so a measured length matches what a conversion writes. Two readings of a lead byte
 * coexist: the conversions accept announced lengths up to six bytes, while counting and shortening
 * accept at most four and check the continuation bytes. No state is kept between calls; a
 * conversion advances its indexes only after a whole character, so the reported counts mark a
 * character boundary.
 */
#include "core/util/Utf.h"

#include <climits>
#include <cstring>

namespace Corvanth::Util {

namespace {

constexpr uint32_t kReplacement = 0xFFFD;

bool IsHigh(uint32_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
bool IsLow(uint32_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

// The limits are the 7, 11, 16, 21 and 26 payload bits of the one to five byte forms; six bytes
// hold 31 bits.
int Utf8Bytes(uint32_t cp) {
    if (cp < 0x80)
        return 1;
    if (cp < 0x800)
        return 2;
    if (cp < 0x10000)
        return 3;
    if (cp < 0x200000)
        return 4;
    if (cp < 0x4000000)
        return 5;
    return 6;
}

// Writes the n-byte form of cp (n from Utf8Bytes) without a terminator.
void PutUtf8(char* out, uint32_t cp, int n) {
    static constexpr unsigned char kMarker[7] = {0, 0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
    // Filled from the back because the low six bits come off first; what is left of cp belongs in
    // the lead byte. For 0x20AC and n = 3 this stores AC, then 82, and the lead becomes E0 | 2 =
    // E2.
    for (int k = n - 1; k > 0; --k) {
        out[k] = static_cast<char>(0x80 | (cp & 0x3F));
        cp >>= 6;
    }
    out[0] = static_cast<char>(kMarker[n] | cp);
}

// Sequence length announced by a lead byte, for the UTF-8 to UTF-16 direction:
// every byte value announces 1 to 6.
int LeadLength(unsigned char lead) {
    // A stray continuation byte (0x80-0xBF) counts as a one-byte sequence and so decodes to its
    // own value.
    if (lead < 0xC0)
        return 1;
    if (lead < 0xE0)
        return 2;
    if (lead < 0xF0)
        return 3;
    if (lead < 0xF8)
        return 4;
    if (lead < 0xFC)
        return 5;
    return 6;
}

// Standard decoding: the bytes shifted in 6 bits at a time, minus the sum of
// the marker bits of that length.
uint64_t DecodeUnchecked(const unsigned char* p, int n) {
    // Subtracting once replaces masking each byte: E2 82 AC sums to 0xE412C, and minus 0xE2080
    // that is 0x20AC.
    static constexpr uint64_t kOffset[7] = {
        0, 0x00000000ull, 0x00003080ull, 0x000E2080ull, 0x03C82080ull, 0xFA082080ull, 0x82082080ull};
    uint64_t v = 0;
    for (int k = 0; k < n; ++k)
        v = (v << 6) + p[k];
    // The six-byte sum exceeds 32 bits and its offset holds just the low 32, so the mask is part
    // of the arithmetic. An unchecked continuation byte below 0x80 can take the difference below
    // zero; C0 01 wraps to 0xFFFFFF81, which the UTF-16 writer turns into U+FFFD.
    return (v - kOffset[n]) & 0xFFFFFFFFull;
}

// One step of a UTF-16 scan: the code point at `i` and the units it takes.
// Returns false when a high surrogate is the source's last unit.
bool NextUtf16(const uint16_t* source, int length, int i, uint32_t* cp, int* units) {
    uint32_t u = source[i];
    *cp = u;
    *units = 1;
    if (IsHigh(u)) {
        // Without a length, reading the next unit is still in bounds: this unit is not 0, so the
        // next one is at worst the terminator, which is no low surrogate.
        if (length >= 0 && i + 1 >= length)
            return false;
        uint32_t next = source[i + 1];
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. When the test fails, the high
        // surrogate stands alone as one unit and the following unit is read in the next step.
        if (IsLow(next)) {
            *cp = 0x10000 + ((u - 0xD800) << 10) + (next - 0xDC00);
            *units = 2;
        }
    }
    return true;
}

// One step of a UTF-8 scan: the value at `i` and its byte length, or the
// negative length of a sequence that the source's end cuts.
int NextUtf8(const unsigned char* source, int length, int i, uint64_t* value) {
    int n = LeadLength(source[i]);
    // Callers ensure i < length, so the difference is positive and, unlike i + n, cannot overflow.
    if (length >= 0 && n > length - i)
        return -n;
    // With or without a length, a terminator ends the text: it is never read as
    // a continuation byte, and nothing after it is read.
    for (int k = 1; k < n; ++k) {
        if (source[i + k] == 0)
            return -n;
    }
    *value = DecodeUnchecked(source + i, n);
    return n;
}

// Must agree with what Utf8ToUtf16 writes: the last case is the single U+FFFD unit. Surrogate
// values count as one unit, so a lone surrogate encoded as three bytes comes back unchanged.
int Utf16UnitsFor(uint64_t value) {
    return value <= 0xFFFF ? 1 : value < 0x110000 ? 2 : 1;
}

void Report(int* out, int value) {
    if (out != nullptr)
        *out = value;
}

}  // namespace

int Utf16ToUtf8(char* destination, int size, const uint16_t* source, int sourceLength, int* bytesWritten,
                int* unitsRead) {
    int written = 0;
    int i = 0;
    // Stays -1 on the two exits that set no result: the length is used up, or a high surrogate is
    // the last unit.
    int result = -1;
    // A null destination becomes zero capacity, so the room checks below stop the loop before
    // anything is written through it.
    if (destination == nullptr || size < 0)
        size = 0;
    if (source != nullptr) {
        for (;;) {
            if (sourceLength >= 0 && i >= sourceLength)
                break;
            if (source[i] == 0) {
                if (written + 1 > size) {
                    result = 1;
                } else {
                    destination[written++] = '\0';
                    ++i;
                    result = 0;
                }
                break;
            }
            uint32_t cp;
            int units;
            // i still points at the high surrogate, so *unitsRead excludes it and a caller working
            // in blocks can put it in front of the next one.
            if (!NextUtf16(source, sourceLength, i, &cp, &units))
                break;
            int n = Utf8Bytes(cp);
            // Room is checked for the whole character before its first byte is written. With size
            // 3, the units 0x61 0x20AC store one byte, then 1 + 3 > 3 gives result 3 with one byte
            // written and one unit read.
            if (written + n > size) {
                result = n;
                break;
            }
            PutUtf8(destination + written, cp, n);
            written += n;
            i += units;
        }
    }
    Report(bytesWritten, written);
    Report(unitsRead, i);
    return result;
}

int Utf16ToUtf8(char* destination, int size, const uint16_t* source) {
    return Utf16ToUtf8(destination, size, source, -1, nullptr, nullptr);
}

int Utf8ToUtf16(uint16_t* destination, int size, const char* source, int sourceLength, int* unitsWritten,
                int* bytesRead) {
    int written = 0;
    int i = 0;
    int result = -1;
    if (destination == nullptr || size < 0)
        size = 0;
    const auto* s = reinterpret_cast<const unsigned char*>(source);
    if (s != nullptr) {
        for (;;) {
            if (sourceLength >= 0 && i >= sourceLength)
                break;
            if (s[i] == 0) {
                if (written + 1 > size) {
                    result = 1;
                } else {
                    destination[written++] = 0;
                    ++i;
                    result = 0;
                }
                break;
            }
            uint64_t v;
            int n = NextUtf8(s, sourceLength, i, &v);
            // A cut sequence has n of at least 2, since i is already below any given length, so -1
            // remains distinct as the missing terminator.
            if (n < 0) {
                result = n;
                break;
            }
            int units = Utf16UnitsFor(v);
            if (written + units > size) {
                result = 1;
                break;
            }
            if (units == 2) {
                // The reverse of the pairing in NextUtf16: 0x1F600 leaves 0xF600, whose upper bits
                // 0x3D give D83D and lower ten bits 0x200 give DE00.
                uint32_t x = static_cast<uint32_t>(v) - 0x10000;
                destination[written++] = static_cast<uint16_t>(0xD800 + (x >> 10));
                destination[written++] = static_cast<uint16_t>(0xDC00 + (x & 0x3FF));
            } else {
                destination[written++] = static_cast<uint16_t>(v <= 0xFFFF ? v : kReplacement);
            }
            i += n;
        }
    }
    Report(unitsWritten, written);
    Report(bytesRead, i);
    return result;
}

int Utf8ToUtf16(uint16_t* destination, int size, const char* source) {
    return Utf8ToUtf16(destination, size, source, -1, nullptr, nullptr);
}

int WideLength(const uint16_t* text) {
    if (text == nullptr)
        return 0;
    int n = 0;
    while (text[n] != 0)
        ++n;
    return n;
}

// Runs the loop of Utf16ToUtf8 without a destination; a change to how either one steps or stops
// must be made in both.
int Utf16ToUtf8Length(const uint16_t* source, int sourceLength, int* unitsRead) {
    int i = 0;
    int bytes = 0;
    int result = -1;
    if (source != nullptr) {
        for (;;) {
            if (sourceLength >= 0 && i >= sourceLength)
                break;
            if (source[i] == 0) {
                ++i;
                result = bytes + 1;
                break;
            }
            uint32_t cp;
            int units;
            if (!NextUtf16(source, sourceLength, i, &cp, &units))
                break;
            bytes += Utf8Bytes(cp);
            i += units;
        }
    }
    Report(unitsRead, i);
    return result;
}

// Counterpart of Utf8ToUtf16 in the same way, including its negative results for cut sequences.
int Utf8ToUtf16Length(const char* source, int sourceLength, int* bytesRead) {
    int i = 0;
    int units = 0;
    int result = -1;
    const auto* s = reinterpret_cast<const unsigned char*>(source);
    if (s != nullptr) {
        for (;;) {
            if (sourceLength >= 0 && i >= sourceLength)
                break;
            if (s[i] == 0) {
                ++i;
                result = units + 1;
                break;
            }
            uint64_t v;
            int n = NextUtf8(s, sourceLength, i, &v);
            if (n < 0) {
                result = n;
                break;
            }
            units += Utf16UnitsFor(v);
            i += n;
        }
    }
    Report(bytesRead, i);
    return result;
}

// Stricter than LeadLength: continuation bytes and leads from 0xF8 up give 0, which callers must
// handle before using the result as a step.
int Utf8SequenceLength(unsigned char lead) {
    if (lead == 0)
        return 0;
    if (lead < 0x80)
        return 1;
    if ((lead & 0xE0) == 0xC0)
        return 2;
    if ((lead & 0xF0) == 0xE0)
        return 3;
    if ((lead & 0xF8) == 0xF0)
        return 4;
    return 0;
}

bool Utf8CountChars(const char* text, int byteLimit, int* count) {
    int chars = 0;
    bool ok = true;
    if (text != nullptr) {
        const auto* s = reinterpret_cast<const unsigned char*>(text);
        for (int i = 0; i < byteLimit && s[i] != 0;) {
            int n = Utf8SequenceLength(s[i]);
            // The limit is tested before the continuation bytes are read, so none beyond byteLimit
            // is touched.
            if (n == 0 || n > byteLimit - i) {
                ok = false;
                break;
            }
            // A NUL fails this test too, so the scan never passes the terminator.
            for (int k = 1; k < n && ok; ++k)
                ok = (s[i + k] & 0xC0) == 0x80;
            if (!ok)
                break;
            ++chars;
            i += n;
        }
    }
    Report(count, chars);
    return ok;
}

uint32_t Utf8DecodeChar(const char** cursor) {
    const auto* p = reinterpret_cast<const unsigned char*>(*cursor);
    unsigned char lead = p[0];
    int n;
    if (lead == 0)
        return 0;
    if (lead < 0x80)
        n = 1;
    else if (lead < 0xC0)
        n = 0;
    else
        n = LeadLength(lead);
    // LeadLength answers 6 for 0xFE and 0xFF too; here they are rejected like a stray continuation
    // byte.
    if (n == 6 && lead >= 0xFE)
        n = 0;
    // The result and the unmoved cursor are the same as for a NUL, so a caller that must tell them
    // apart has to look at the byte itself.
    if (n == 0)
        return 0;
    for (int k = 1; k < n; ++k) {
        // The offending byte is left for the next call: E2 82 41 gives U+FFFD with the cursor on
        // 41, which then decodes as 'A'.
        if ((p[k] & 0xC0) != 0x80) {
            *cursor += k;
            return kReplacement;
        }
    }
    *cursor += n;
    return static_cast<uint32_t>(DecodeUnchecked(p, n));
}

int Utf8EncodeChar(char* buffer, int32_t codePoint) {
    uint32_t cp = codePoint < 0 ? kReplacement : static_cast<uint32_t>(codePoint);
    int n = Utf8Bytes(cp);
    PutUtf8(buffer, cp, n);
    buffer[n] = '\0';
    return n;
}

char* Utf8EllipsizeMiddle(const char* text, char* destination, int size, int maxChars) {
    // Requiring maxChars of at least 3 keeps the head and tail sizes computed below from going
    // negative.
    if (text == nullptr || destination == nullptr || size <= 0 || size < maxChars || maxChars <= 2)
        return nullptr;
    int count = 0;
    // This check has to come first: the loops below step by Utf8SequenceLength, and a 0 from a
    // malformed lead would keep them from advancing.
    if (!Utf8CountChars(text, INT_MAX, &count))
        return nullptr;
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    if (count <= maxChars) {
        // Whole characters only, as many as fit.
        int bytes = 0;
        while (s[bytes] != 0) {
            int n = Utf8SequenceLength(s[bytes]);
            if (bytes + n > size - 1)
                break;
            bytes += n;
        }
        // memcpy requires that text and destination do not overlap, so shortening in place is not
        // possible.
        std::memcpy(destination, text, static_cast<size_t>(bytes));
        destination[bytes] = '\0';
        return destination;
    }
    // An odd remainder favours the tail: maxChars 10 leaves 7, split into 3 and 4, so
    // "abcdefghijkl" becomes "abc...ijkl".
    const int head = (maxChars - 3) / 2;
    const int tail = maxChars - 3 - head;
    // Byte offsets of the end of the head and the start of the tail.
    int headEnd = 0;
    int tailStart = 0;
    int length = 0;
    for (int c = 0; s[length] != 0; ++c) {
        if (c == head)
            headEnd = length;
        if (c == count - tail)
            tailStart = length;
        length += Utf8SequenceLength(s[length]);
    }
    // With maxChars 3 the tail is empty and its start would be index count, which the loop does
    // not reach; without this the whole text would count as the tail.
    if (tail == 0)
        tailStart = length;
    const int tailBytes = length - tailStart;
    // Characters were counted above, but the capacity is in bytes. The test precedes the first
    // write, so a refusal leaves the destination untouched.
    if (headEnd + 3 + tailBytes > size - 1)
        return nullptr;
    std::memcpy(destination, text, static_cast<size_t>(headEnd));
    std::memcpy(destination + headEnd, "...", 3);
    std::memcpy(destination + headEnd + 3, text + tailStart, static_cast<size_t>(tailBytes));
    destination[headEnd + 3 + tailBytes] = '\0';
    return destination;
}

}  // namespace Corvanth::Util
