// Directory walks built on ProcessDirFast: removing a tree, a two-pass listing
// that hands out folders only after the folder's stream is closed, and the
// emptiness check. All go through the global file stack.
//
// Paths are the caller's; any thread may call these (a walk runs on the calling
// thread and calls the callback there).
#pragma once

#include "core/file/FileStack.h"

namespace Corvanth::File {

// Removes the folder and everything in it, never following symbolic links: a
// link is deleted as a link. With `clearReadOnly` files get their write
// permission back before they are deleted, links never (what a link leads to
// keeps its mode). Goes on after failures; the folder itself is removed only
// when everything inside went. False when anything is left or the path is no
// folder.
bool RemoveDirectoryTree(const char* path, bool clearReadOnly);

// Hands files to `callback` during the walk and folders (in the order found)
// after the folder's stream is closed, so the callback may walk into them. A
// false answer stops and makes the result false.
bool EnumerateDirectory(const char* path, void* userData, DirCallback callback, bool doNotFollowLinks);

// True when the folder has no entry besides "." and ".."; false when it has one
// or cannot be opened.
bool IsDirectoryEmpty(const char* path);

}  // namespace Corvanth::File
