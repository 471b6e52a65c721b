// Named pipes: framed messages between processes of one machine over a
// Unix-domain stream socket whose file-system path is the pipe's name.
//
// A frame is a 4-byte length in native byte order followed by that many bytes.
// A client connects, sends `NextMessage` as a frame, reads the reply frame and
// goes on while `KeepRunning` says so; a server answers every complete message
// on any of its connections with one reply frame. Incoming bodies reach
// `OnData` in pieces of at most 16384 bytes, only the piece that completes the
// message flagged last.
//
// The server never waits on one client: replies a client has not read yet wait
// in its connection's queue and go out as its socket takes them. A connection
// that still holds more than 1 MiB of unsent replies when another reply is due
// (reported as ENOBUFS), or whose reply write fails, is reported ("Error
// writing to pipe") and closed; the server goes on with the others.
//
// The caller owns the dispatcher and keeps it alive for the whole run (on the
// started threads too: until `KeepRunning` has turned false and the run ended).
// `RunClient` and `RunServer` call the dispatcher only on the thread that runs
// them; `KeepRunning` is the one way another thread stops them (the server
// looks at it at least every 100 ms), so it must be safe to call while other
// threads change what it answers.
//
// A client whose dispatcher names an idle timeout gives up when the connect, a
// send or a wait for reply bytes makes no progress for that long: the failure
// is reported (errno ETIMEDOUT) and RunClient returns -1. Without one a client
// waits as long as the peer keeps the connection open. The server ignores it.
#pragma once

#include <cstdint>
#include <string>

namespace Corvanth::Thread {
struct ThreadRecord;
}

namespace Corvanth::NamedPipe {

class Dispatcher {
  public:
    virtual ~Dispatcher() = default;

    // A piece of an incoming message; `isLast` marks the piece that completes it.
    virtual void OnData(const char* bytes, uint32_t length, bool isLast) = 0;
    // The next message to send (client) or the reply to the message just
    // completed (server).
    virtual void NextMessage(std::string& message) = 0;
    // False ends the client's exchange or stops the server.
    virtual bool KeepRunning() = 0;
    // The socket path; at most its first 103 characters are used.
    virtual const char* PipeName() = 0;
    // A failure: `format` is a printf format taking the pipe name and errno.
    virtual void ReportError(const char* format, const char* pipeName, int error) = 0;
    // The client's idle timeout in milliseconds; 0 is none.
    virtual uint32_t IdleTimeoutMs() { return 0; }
};

// Runs one client connection on the calling thread: 0 when `KeepRunning` ended
// it, -1 after a reported failure. The socket is closed on every return.
int RunClient(Dispatcher* dispatcher);

// Serves every client of `PipeName` on the calling thread until `KeepRunning`
// is false (0; the socket path is removed) or a reported failure (-1).
int RunServer(Dispatcher* dispatcher);

// RunClient on a detached thread "NamedPipe Client Thread"; false when the
// thread could not be made.
bool StartClientThread(Dispatcher* dispatcher);
// RunServer on a detached thread "NamedPipe Server Thread".
bool StartServer(Dispatcher* dispatcher);
// RunServer on a thread "NamedPipe Server Thread" whose handle goes to
// `*thread` (the caller's reference: Join and Release it).
bool StartServerThread(Dispatcher* dispatcher, Thread::ThreadRecord** thread);

// A listening socket bound to `name` (any file already at that path is
// removed first), or -1 with errno set.
int CreateListener(const char* name);

}  // namespace Corvanth::NamedPipe
