// Where manifests come from: a local file, an "http://" URL, or a name on the
// streaming servers; downloads checked against the MD5 in their name and tried
// ten times with growing pauses; and the fallback copy that is written whenever
// the manifest loads and read when it does not.
//
// A downloaded manifest named "<base>-<32 hex digits>[.<ext>]" is accepted only
// when its text has that MD5 (either case); a name without the 32 digits is
// accepted unchecked, with a warning posted. Local files are never checked.
// Failures and warnings are posted through the core's error trace.
//
// Threads: one thread loads (the tables carry no lock, StreamingContext.h).
// Downloads run through the context's `manifestDownload`, whose `cancelled`
// another thread may set to end them (CancelManifestDownload).
#pragma once

#include <cstddef>

#include "core/net/ServerList.h"
#include "streaming/StreamingContext.h"

namespace Corvanth::Streaming {

// Loads the manifest (null: nothing to load, true) below `root` (null keeps the
// root) into the context of GetStreamingContext and resolves it. On success a
// given fallback path is rewritten with the loaded tables (its failure is
// ignored). On failure the tables are emptied and the fallback, when given, is
// loaded instead; `fallbackManifestUsed` tells that it was.
bool LoadManifest(const char* manifest, const char* root, const char* fallback);
// Read and resolve one top-level manifest (null: true); `root`, when given,
// becomes the context's root.
bool LoadManifestInto(StreamingContext* context, const char* manifest, const char* root, bool isFallback);
// An "http://" URL (any case) is downloaded, anything else read as a local path
// (relative to the working directory).
bool ReadManifest(StreamingContext* context, const char* pathOrUrl);
// Downloads the URL from its own folder as the only server.
bool ReadRemoteManifest(StreamingContext* context, const char* url);
// A "manifest_partial" value: a name on the streaming servers, or a whole URL
// while the context knows no server.
bool ReadPartialManifest(StreamingContext* context, const char* value);
// Whether the MD5 that the name carries after its last "-" is that of the data;
// true, with a warning, when it carries none.
bool ValidateMD5(const char* name, const char* data, size_t length);

namespace Manifests {
bool ReadDirectFile(StreamingContext* context, const char* path);
}  // namespace Manifests

namespace FileManifest {
// Ten attempts over `servers` with pauses of 100 ms doubling each time; each
// answer is checked by ValidateMD5, and the first good one is read.
bool ReadIndirectFile(StreamingContext* context, URL::ServerList* servers, const char* name);
}  // namespace FileManifest

}  // namespace Corvanth::Streaming
