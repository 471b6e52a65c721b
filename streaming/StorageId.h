// The storage-id service: one stable 32-bit StorageId per streamed path, however
// the path is spelled.
//
// A path is looked up first as given (byte for byte), then in its normalised
// form: backslashes made '/', cut to 1023 characters, made canonical and
// absolute (against the working directory of the moment, links not resolved),
// one trailing separator removed, ASCII letters lower-cased byte by byte (so
// that no process locale changes an id). Only a path unknown in both forms gets
// a new id. Ids count up from 1 and are never handed out twice in a process,
// not even after ClearStorageIds. Case is folded on every file system: "A.bin"
// and "a.bin" are one streamed item.
//
// One mutex guards both maps and the counter; any thread may call. The maps are
// made on first use and never freed, so a call at exit finds them.
#pragma once

#include <cstdint>

namespace Corvanth::Storage {

using StorageId = uint32_t;
inline constexpr StorageId kNoStorageId = 0;

// The path's id, kNoStorageId when it cannot be made canonical. A null path
// is treated as "".
StorageId GetStorageId(const char* path);
// Forgets every path; the counter keeps its value. Streaming hands it to the
// file layer as the emptying of its path maps.
void ClearStorageIds();

}  // namespace Corvanth::Storage
