// Manifest text into the tables of a StreamingContext and back: the reader, the
// cross references that run once after the whole manifest was read, and the
// writer of the fallback copy.
//
// The reader takes one text at a time; "manifest" and "manifest_partial" lines
// read other manifests into the same tables at that point (ManifestLoader.h),
// at most kMaxManifestIncludeDepth levels deep. Failures are posted through the
// core's error trace (severity 20) and answered as false; a line that names no
// usable item is posted and skipped, and reading goes on.
//
// A file item's name is a path below the streaming root: a name that is empty,
// absolute or holds a ".." component ("\\" counting as "/"), or whose canonical
// local path would not lie below the canonical root (the working directory when
// no root is set), makes no item.
//
// Threads: as the context's tables (StreamingContext.h): one thread, before the
// streaming threads read them.
#pragma once

#include "streaming/ManifestItem.h"
#include "streaming/StreamingContext.h"

namespace Corvanth::Streaming {

// Includes nest at most this deep; a deeper include line fails.
inline constexpr int kMaxManifestIncludeDepth = 16;

// A fresh item of the tag's kind under `value` in its table (replacing one of
// that name), or null when the tag is none of the six or the file name is refused.
Manifests::ManifestItem* CreateManifestItem(StreamingContext* context, const char* tag, const char* value);

namespace ManifestInfo {
// Reads one manifest text into the tables. The text must be writable with a NUL
// after its `length` bytes; it is changed in place. Its MD5 joins
// `manifestDigests` first, whatever follows.
bool ReadDirectFileFromBuffer(StreamingContext* context, char* text, int length);
}  // namespace ManifestInfo

// Adds the servers to `servers`, turns the files' server-path names into paths,
// binds their transports and lays the time slots over the servers' usage; false
// when a name is missing. Every step runs; nothing is posted.
bool ResolveManifest(StreamingContext* context);

// Writes the tables as manifest text (CR LF lines): the version, then the
// transports, servers, server paths and files of size above 0. False when the
// file cannot be made or a write fails.
bool WriteManifest(StreamingContext* context, const char* path);

}  // namespace Corvanth::Streaming
