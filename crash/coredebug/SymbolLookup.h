// Symbol lookup for log and report texts: the readable name of the symbol
// nearest below a code address and the distance from its start, from the
// symbol cache (crash/coredebug/SymbolCache.h) and one long-lived demangler
// child, /usr/bin/c++filt, behind a pseudo-terminal (it flushes each answer
// line only on a terminal).
//
// One process-wide recursive mutex covers the cache and the demangler channel
// for the whole of each lookup, so any thread may look up, also while it holds
// file locks: the child keeps none of the program's descriptors. A process
// with effective uid 0 starts no child (it may only launch programs of its own
// bundle or product folder) and demangles in process instead. A child that
// does not answer within ZENTROVE_CXXFILT_TIMEOUT_MS ends the exchange; a
// failed exchange closes the channel, and the next lookup starts a new child.
#pragma once

#include <cstddef>
#include <cstdint>

namespace System_StackCrawl {

// Fills `name` (of `nameSize`) with the readable name of the symbol at or
// below `address`, and `*offset` (when given) with the distance from it. The
// module text (when given with a size) is set to empty. Outside every image,
// or before a segment's first symbol, the name is empty and `*offset` and
// `*value` (when given) are 0; `*value` is set only then.
void LookupSymbol(uint64_t address, char* name, size_t nameSize, uint32_t* offset, char* module,
                  size_t moduleSize, uint32_t* value);

// Starts `path` (an existing file) behind a pseudo-terminal with the given
// arguments after argument zero, a null ending the list. The master side, or
// -1 (with a line on standard error when the start itself failed).
int CreatePseudoTTY(const char* path, const char* a, const char* b, const char* c, const char* d);
// Writes all of `text` (null counts as empty) in one write; false, with a
// line on standard error, when not every byte went out.
bool WriteLine(int descriptor, const char* text);
// Reads one line into `buffer`, ended by "\n" and a NUL, keeping at most
// size - 2 characters of it (the rest of a longer line is read and dropped).
// False, with a line on standard error and "\n" stored where the text
// stopped, when a read fails, the line holds a NUL or end of file, or no byte
// comes within ZENTROVE_CXXFILT_TIMEOUT_MS of the start.
bool ReadLine(int descriptor, char* buffer, size_t size);
// Every occurrence of `find` in `source` replaced, case-sensitive, into
// `destination`.
void ReplaceText(const char* source, char* destination, int size, const char* find, const char* replacement);

}  // namespace System_StackCrawl
