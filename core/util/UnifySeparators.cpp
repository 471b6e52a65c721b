/*
 * Each function makes one bounded pass that writes every byte at the index it was read from, so
 * the text keeps its length unless it is cut, and only separator bytes change.
 */
#include "core/util/UnifySeparators.h"

namespace Corvanth::Util {

char* UnifySeparators(const char* source, char* destination, int size) {
    if (destination == nullptr || size <= 0) {
        return nullptr;
    }
    if (source == nullptr || size == 1) {
        destination[0] = '\0';
        return destination;
    }
    char style = '\0';
    int i = 0;
    // Writes position by position, so copying a buffer onto itself is safe.
    for (; i < size - 1 && source[i] != '\0'; ++i) {
        char c = source[i];
        if (c == '/' || c == '\\') {
            // The first separator met fixes the style for the rest: a\b/c becomes a\b\c, and a/b\c
            // becomes a/b/c.
            if (style == '\0') {
                style = c;
            }
            c = style;
        }
        destination[i] = c;
    }
    // The loop stops at size - 1 at the latest, so this byte fits.
    destination[i] = '\0';
    return destination;
}

char* ToForwardSlashes(const char* source, char* destination, int size) {
    if (destination == nullptr || size <= 0) {
        return destination;
    }
    int i = 0;
    if (source != nullptr) {
        for (; i < size - 1 && source[i] != '\0'; ++i) {
            destination[i] = source[i] == '\\' ? '/' : source[i];
        }
    }
    destination[i] = '\0';
    return destination;
}

}  // namespace Corvanth::Util
