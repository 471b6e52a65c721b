// The file layer's view of content streaming: the identity of the streaming
// layer's table and the emptying of its two process-wide path maps. Both start
// null; content streaming sets them when it starts (when it pushes its layer), so
// the core libraries never depend on the streaming code.
//
// Any thread may read the hook; content streaming sets it from its start-up.
#pragma once

#include "core/file/FileStack.h"

namespace Corvanth::File {

// Sets the streaming layer's table and its map-emptying function (either may be
// null to clear it).
void SetStreamingHook(const FileStackOp* streamingTable, void (*emptyPathMaps)());
// The streaming layer's table, or null before content streaming started.
const FileStackOp* GetStreamingTable();

// Stores in `*out` (overwritten) a counted reference to the part of `stack`
// below the streaming layer: that layer's next when it is on the stack, else the
// whole stack. The caller releases it.
void GetStackBelowStreaming(FileStackLayer** stack, FileStackLayer** out);
// The same on the global stack.
void GetFileStackBelowStreaming(FileStackLayer** out);

// Module registration, for the core start-up to call in its order; each is a
// full registration (own use, shutdown, uses, exit-time release).
// "Corvanth::Inode" keeps a recursive mutex and uses "Corvanth::Memory"; its
// shutdown empties the streaming layer's path maps when streaming set the hook.
// "Corvanth::File" uses "Corvanth::Inode", "Corvanth::Memory" and
// "Corvanth::ThreadLocalStorage"; its shutdown is ShutdownFileModule
// (FileStack.h). Main thread, during static initialisation.
void RegisterInodeModule();
void RegisterFileModule();
// The Inode module's shutdown (what the registry runs).
void ShutdownInodeModule();

}  // namespace Corvanth::File
