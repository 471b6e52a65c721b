// IPv4 TCP sockets: host resolution into a shuffled address list, socket
// creation with buffer sizes, blocking and non-blocking connect, listen and
// accept, and readiness polling over lists of sockets. Descriptors of any
// number may be polled.
//
// Failures answer false and leave one of the codes below in the layer's last
// error, one word for the whole process: concurrent failures overwrite each
// other. errno stays as the failing call left it (GetErrno), including across
// the Close that cleans up after a failure.
//
// Sockets are plain descriptors owned by the caller, who ends them with Close.
// Calls that take a socket variable (`int* socket`) write the new socket or -1
// into it; on failure the socket they made is closed again.
//
// The layer sends nothing itself. A write to a peer that has gone raises
// SIGPIPE, which ends the process: send with MSG_NOSIGNAL (send/sendmsg), which
// turns it into EPIPE. SIGPIPE is left as the process has it.
//
// Any thread may call these. Host resolution reseeds the process's rand().
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Corvanth::Socket {

// The layer's error codes.
inline constexpr int32_t kErrorCreate = 8000;          // the socket could not be made
inline constexpr int32_t kErrorSetNonBlocking = 8001;  // switching to non-blocking failed
inline constexpr int32_t kErrorSetBlocking = 8002;     // switching to blocking failed
// Setting no-SIGPIPE on an accepted socket failed. This system has no such
// option (see the header's note on sending), so the code never arises.
inline constexpr int32_t kErrorNoSigPipe = 8003;
inline constexpr int32_t kErrorLookup = 8004;  // the host has no IPv4 address
inline constexpr int32_t kErrorReuseAddress = 8005;
inline constexpr int32_t kErrorAccept = 8006;
inline constexpr int32_t kErrorBind = 8007;
inline constexpr int32_t kErrorListen = 8008;
inline constexpr int32_t kErrorConnect = 8009;
inline constexpr int32_t kErrorInProgress = 9000;  // a connect under way (EINPROGRESS)
inline constexpr int32_t kErrorWouldBlock = 9001;  // a send or receive would block (EAGAIN)

// Operation kinds for TranslateError.
inline constexpr int32_t kOperationConnect = 7000;
inline constexpr int32_t kOperationSend = 7001;
inline constexpr int32_t kOperationReceive = 7002;

// Readiness bits: SelectList's states, CheckConnected's mode.
inline constexpr uint32_t kReadable = 1;
inline constexpr uint32_t kWritable = 2;

// The buffer size CreateTcp gives for a requested size of 0; -1 keeps the
// system's default.
inline constexpr int kDefaultBufferSize = 16384;
inline constexpr int kSystemBufferSize = -1;

int32_t GetLastError();
void SetLastError(int32_t code);
// The calling thread's errno.
int GetErrno();
void SetErrno(int value);

// TranslateErrorValue of the calling thread's errno.
int32_t TranslateError(int32_t operation);
// 0 stays 0; EINPROGRESS of a connect is kErrorInProgress; EAGAIN of a send or
// receive is kErrorWouldBlock; any other value stays as it is.
int32_t TranslateErrorValue(int32_t value, int32_t operation);

// low + rand() mod (high - low); low when the range is empty (high == low).
int RandomInRange(int low, int high);

// Every IPv4 address of `host` (null: this machine's name), at most *count of
// them, into `entries` (zeroed; only the address is filled), sorted by
// address and then shuffled. *count becomes the number written. False, with
// *count 0 and kErrorLookup, when the host has no IPv4 address.
bool ResolveHost(const char* host, sockaddr_in* entries, uint32_t* count);
// The first address ResolveHost gives (it asks for at most 64).
bool ResolveHostFirst(const char* host, sockaddr_in* address);
// Appends the dotted-quad text of every IPv4 stream address of `host` to
// `texts`, in the order the lookup gives them; false when the lookup fails.
bool ResolveHostText(const char* host, std::vector<std::string>& texts);

// A TCP socket into *socket (-1 and kErrorCreate on failure). Each buffer size
// is kSystemBufferSize (leave the default), 0 (kDefaultBufferSize) or a size
// in bytes. The kernel reports twice the size it was given.
bool CreateTcp(int* socket, int receiveSize, int sendSize);
// Clears or sets the non-blocking flag (kErrorSetBlocking or
// kErrorSetNonBlocking on failure).
bool SetBlocking(int socket);
bool SetNonBlocking(int socket);

// Resolves `host`, makes a socket as CreateTcp does and connects it to the
// first address at `port`. *socket must hold -1 or a socket of the caller's,
// which a failed lookup closes. True when connected. A non-blocking connect
// still under way answers false with the socket kept in *socket and the last
// error untouched: wait until it is writable, then ask CheckConnected. Any
// other failure closes the socket (*socket -1) and stores kErrorLookup,
// kErrorCreate, the switch's code or kErrorConnect.
bool Connect(const char* host, uint16_t port, int* socket, int receiveSize, int sendSize, bool blocking);
// A socket listening on `port` (0: the kernel picks one; getsockname tells
// which) of 127.0.0.1 when `loopbackOnly`, else of every address. On failure
// the socket is closed (*socket -1) and the code of the failed step stored.
bool Listen(uint16_t port, int* socket, bool reuseAddress, int backlog, int receiveSize, int sendSize,
            bool loopbackOnly, bool nonBlocking);
// Accepts a connection into *socket and its peer's address into *peer (which
// may be null). kErrorAccept on failure.
bool Accept(int listening, int* socket, sockaddr_in* peer);
// For a socket other than -1: switches it back to blocking, closes it and sets
// the variable to -1. errno is as it was before the call. Always true.
bool Close(int* socket);

// The outcome of a non-blocking connect, once the socket is writable: 0 when
// `mode` has neither kReadable nor kWritable; 1 when the socket has no pending
// error (which is also the answer while the connect is still under way); -1
// with errno set to the pending error otherwise.
int CheckConnected(int socket, uint32_t mode);

// The select operations wait up to `timeoutMicroseconds` for readiness. A
// socket is readable when it has data, its peer closed, or it has an error;
// writable when it takes data or has an error. A descriptor that is not open
// fails the whole call with errno EBADF. -1 entries are never ready.

// Every socket of `sockets` (*count of them) is watched both ways; states[i]
// becomes kReadable and/or kWritable, or 0. *count becomes the number of ready
// sockets (0 on failure); true when it is positive.
bool SelectList(const int* sockets, uint32_t* states, uint32_t* count, uint64_t timeoutMicroseconds);
// Each list (ended by -1, or null) keeps, in order, only the sockets ready for
// its direction, still ended by -1 (nothing on failure). True when any is ready.
bool SelectLists(int* readList, int* writeList, uint64_t timeoutMicroseconds);

// Sockets found ready by SelectAny, one set a direction.
class SocketSet {
  public:
    void Clear() { sockets_.clear(); }
    void Add(int socket) { sockets_.push_back(socket); }
    bool Contains(int socket) const;
    bool Empty() const { return sockets_.empty(); }

  private:
    std::vector<int> sockets_;
};

// Clears the given sets (either may be null), watches each of the `count`
// sockets that follow (int; -1 entries skipped) in the direction of each given
// set, and leaves in each set the sockets ready for it. False when no socket
// was given or none is ready.
bool SelectAny(SocketSet* readSet, SocketSet* writeSet, uint64_t timeoutMicroseconds, int count, ...);

// The module's entry point; it has nothing to prepare and answers true.
bool Initialize();

}  // namespace Corvanth::Socket
