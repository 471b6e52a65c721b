// What the content server publishes: the split-part layout of a streamed file
// and manifests named after their MD5.
//
// The split parts are made the plain way, unit by unit and part by part, with
// an MD5 of their own (not the core's), so that they check the streaming
// transport's arithmetic and digests rather than repeat them.
//
// Pure functions and file writes; any thread may call them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zn::test {

// The data cut into units of `unit` bytes (the last may be short), each
// followed by the 32 hex digits of its MD5 (upper case unless `lower`), and that
// stream cut into parts of split + (split / unit) x 32 bytes (the last may be
// short). `unit` and `split` are above 0.
std::vector<std::string> MakeSplitParts(const std::string& data, uint64_t unit, uint64_t split, bool lower);
// Writes part k as "<outDir>/<name>.<k>"; answers the number of parts, -1 when
// a file could not be written.
int WriteSplitParts(const std::string& data, const std::string& name, uint64_t unit, uint64_t split,
                    bool lower, const std::string& outDir);

// The 32 hex digits of the MD5 of `data`.
std::string Md5Hex(const std::string& data, bool lower);

enum class ManifestName {
    kUpperMd5,  // "<base>-<MD5 in upper case>.<ext>"
    kLowerMd5,  // "<base>-<MD5 in lower case>.<ext>"
    kWrongMd5,  // "<base>-<an MD5 that is not the text's>.<ext>"
    kNoMd5,     // "<base>.<ext>"
};

// Writes `text` into `dir` under the name the form asks for; answers the file
// name (without the folder), "" when it could not be written.
std::string PublishManifest(const std::string& dir, const std::string& base, const std::string& ext,
                            const std::string& text, ManifestName form);

}  // namespace zn::test
