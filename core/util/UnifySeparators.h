// Separator text: copies a path so that every separator ('/' or '\\') takes
// the style of the first one found (the path join and the shared-memory
// segment names both end with this step), or so that every '\\' becomes '/'
// (for layers below the file layer's path functions).
//
// Pure text functions: the caller owns both buffers; any thread may call them.
#pragma once

namespace Corvanth::Util {

// Copies `source` into `destination` (`size` bytes, terminator included),
// turning every separator after the first into the first one's kind. A null
// destination or size <= 0 answers null; a null source or size 1 gives "". A
// source that does not fit is cut to size - 1 characters. Source and
// destination may be the same buffer.
char* UnifySeparators(const char* source, char* destination, int size);

// Copies at most size - 1 characters of `source` into `destination`, turning
// every '\\' into '/', and terminates. A null source gives ""; a null
// destination or size <= 0 does nothing. Answers the destination. Source and
// destination may be the same buffer.
char* ToForwardSlashes(const char* source, char* destination, int size);

}  // namespace Corvanth::Util
