// The pipe client's frame reading against an in-process server that answers
// the first message with the input's bytes as they stand (any lengths, empty
// frames, a frame or a length cut off) and then closes its side. Check: the
// client hands over exactly the bodies that the bytes frame, in pieces of at
// most 16384 bytes of which only the last of each whole frame is flagged, and
// then reports the disconnection.
//
// Input: the bytes the server sends.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/net/NamedPipe.h"

namespace {

using Corvanth::NamedPipe::Dispatcher;

// One listening socket for the whole run, removed when the fuzzer exits.
const std::string& SocketPath() {
    static const std::string path = [] {
        const char* folder = std::getenv("TMPDIR");
        return std::string(folder && *folder ? folder : "/tmp") + "/zn-pipe-fuzz-" + std::to_string(getpid());
    }();
    return path;
}

int Listener() {
    static const int fd = [] {
        int listener = Corvanth::NamedPipe::CreateListener(SocketPath().c_str());
        std::atexit([] { unlink(SocketPath().c_str()); });
        return listener;
    }();
    return fd;
}

class Client final : public Dispatcher {
  public:
    void OnData(const char* bytes, uint32_t length, bool isLast) override {
        // A failed check traps: the fuzzer reports it as a crash and saves the input.
        if (length == 0 || length > 16384)
            __builtin_trap();
        current.append(bytes, length);
        if (isLast) {
            messages.push_back(current);
            current.clear();
        }
    }
    void NextMessage(std::string& message) override { message = "next"; }
    bool KeepRunning() override { return true; }
    const char* PipeName() override { return SocketPath().c_str(); }
    void ReportError(const char* format, const char*, int) override { errors.push_back(format); }

    std::vector<std::string> messages;  // whole bodies
    std::string current;                // the body being received
    std::vector<std::string> errors;    // the formats reported
};

// The server's side of one connection: the bytes, then end of stream; it
// reads whatever the client sends until the client closes.
void Serve(const uint8_t* data, size_t size) {
    int fd = accept4(Listener(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    for (size_t sent = 0; sent < size;) {
        ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    char sink[256];
    while (recv(fd, sink, sizeof sink, 0) > 0) {
    }
    close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (Listener() < 0)
        __builtin_trap();
    // What the bytes frame: whole bodies, and the start of a body cut off.
    std::vector<std::string> whole;
    std::string cut;
    for (size_t at = 0; size - at >= 4;) {
        uint32_t length;
        std::memcpy(&length, data + at, 4);
        at += 4;
        if (length > size - at) {
            cut.assign(reinterpret_cast<const char*>(data) + at, size - at);
            break;
        }
        if (length > 0)
            whole.emplace_back(reinterpret_cast<const char*>(data) + at, length);
        at += length;
    }

    std::thread server(Serve, data, size);
    Client client;
    const int result = Corvanth::NamedPipe::RunClient(&client);
    server.join();
    if (result != -1 || client.errors.size() != 1 ||
        client.errors[0].find("disconnected") == std::string::npos)
        __builtin_trap();
    if (client.messages != whole || client.current != cut)
        __builtin_trap();
    return 0;
}
