// Requests to a local Agent through SendAgentRequest against plain peers, in
// the same run:
//   pipe  small requests and a 1 MiB reply through the pipe transport, against
//         a plain C client doing the same exchange with the same plain C
//         Unix-socket server (one connection per request, like ours);
//   http  a 16 MiB reply from tools/http-peer's /gen route (a complete URL in
//         `path`), against `curl -o /dev/null` of the same URL.
// Prints round trips per second or MB/s (10^6 bytes) of each, best of the
// rounds, and the ratio ours / peer.
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "agent/AgentTransport.h"
#include "tools/http-peer/HttpPeer.h"

// Runs the same exchange through our transport and through a plain peer, and keeps the better rate
// of each in `best` for the ratios printed at the end. main prepares everything the benchmarks
// read from globals: two listening Unix sockets, a PlainServer thread for each, and the HTTP
// peer's URL. It then registers and runs the benchmarks, and stops the servers before joining
// their threads. Pipe frames in both directions start with a 4-byte length in the host's byte
// order.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSmallRounds = 2000;
constexpr uint32_t kBigReply = 1u << 20;
constexpr int kBigRounds = 50;
constexpr long kHttpBytes = 16l << 20;

std::string gSmallPath, gBigPath, gHttpUrl;
// Holds rates, not times, so larger is better, and 0 means that nothing was recorded.
double best[6] = {};  // small ours, small peer, big ours, big peer, http ours, http peer

// ---- the plain C peers -------------------------------------------------------------

int ReadFull(int fd, void* data, size_t size) {
    char* p = (char*)data;
    while (size > 0) {
        ssize_t n = read(fd, p, size);
        // A return of 0 means the other side closed, which counts as failure here because the
        // caller still expects bytes.
        if (n <= 0)
            return -1;
        p += n;
        size -= (size_t)n;
    }
    return 0;
}

int WriteFull(int fd, const void* data, size_t size) {
    const char* p = (const char*)data;
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would
        // end the whole process.
        ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
        if (n <= 0)
            return -1;
        p += n;
        size -= (size_t)n;
    }
    return 0;
}

struct sockaddr_un Address(const char* path) {
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    // Copies at most one byte less than the array, so the zero fill above keeps the path
    // terminated.
    strncpy(a.sun_path, path, sizeof a.sun_path - 1);
    return a;
}

// Answers every frame with a status word of 200 and `bodySize` bytes.
void PlainServer(int listener, uint32_t bodySize) {
    char* reply = (char*)calloc(1, 8 + bodySize);
    // The length counts the status word and the body but not itself. A 2-byte body gives a length
    // of 6 in a frame of 10 bytes.
    uint32_t length = 4 + bodySize;
    int32_t status = 200;
    memcpy(reply, &length, 4);
    memcpy(reply + 4, &status, 4);
    char* request = (char*)malloc(1 << 16);
    for (;;) {
        // Connections are served one after another. The loop ends when accept fails, which main
        // brings about by shutting the listener down.
        int fd = accept(listener, NULL, NULL);
        if (fd < 0)
            break;
        uint32_t n;
        // The length is checked against the 65536-byte buffer before the request is read into it.
        // A client that closes makes the next ReadFull fail, which leads back to accept.
        while (ReadFull(fd, &n, 4) == 0 && n <= (1u << 16) && ReadFull(fd, request, n) == 0)
            if (WriteFull(fd, reply, 8 + bodySize) != 0)
                break;
        close(fd);
    }
    free(request);
    free(reply);
}

// One exchange as a plain C client: connect, one frame out, the reply in, close.
int PlainExchange(const char* path, const char* message, uint32_t size, char* buffer, uint32_t capacity) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a = Address(path);
    if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    uint32_t length;
    // The order is the protocol: length, message, reply length, reply. The reply length is checked
    // against the capacity before any of the body is stored.
    int ok = WriteFull(fd, &size, 4) == 0 && WriteFull(fd, message, size) == 0 &&
             ReadFull(fd, &length, 4) == 0 && length <= capacity && ReadFull(fd, buffer, length) == 0;
    close(fd);
    return ok ? 0 : -1;
}

// ---- the benchmarks ----------------------------------------------------------------

AgentRequest PipeRequest(const std::string& path) {
    AgentRequest request;
    request.method = "POST";
    request.path = "/game";
    request.headers["Authorization"] = "0123456789abcdef0123456789abcdef";
    request.headers["pid"] = "42";
    request.body = "{\"uid\":\"emberwild\"}";
    request.bodyLength = static_cast<uint32_t>(std::strlen(request.body));
    request.pipeNameWithPort = path;
    request.pipeName = path;
    request.transport = kAgentTransportPipe;
    return request;
}

void Record(double& slot, double value) {
    slot = std::max(slot, value);
}

void BM_PipeOurs(benchmark::State& state) {
    const bool big = state.range(0) != 0;
    const int rounds = big ? kBigRounds : kSmallRounds;
    for (auto _ : state) {
        const auto start = Clock::now();
        for (int i = 0; i < rounds; ++i) {
            // Built anew in every round, so filling the request is part of the measured time.
            AgentRequest request = PipeRequest(big ? gBigPath : gSmallPath);
            AgentReply reply;
            if (SendAgentRequest(request, reply) != 1 || reply.status != 200) {
                state.SkipWithError("request failed");
                return;
            }
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // Small runs count round trips and big runs count reply bytes: 50 replies of 1048576 bytes
        // in 0.05 s give about 1048.6 MB/s.
        Record(best[big ? 2 : 0], big ? rounds * double(kBigReply) / seconds / 1e6 : rounds / seconds);
        state.SetIterationTime(seconds);
    }
}

void BM_PipePlainC(benchmark::State& state) {
    const bool big = state.range(0) != 0;
    const int rounds = big ? kBigRounds : kSmallRounds;
    // The same bytes ours sends.
    static const char kMessage[] =
        "POST\0/game\0Authorization:0123456789abcdef0123456789abcdef\npid:42\n\0{\"uid\":\"emberwild\"}";
    char* buffer = static_cast<char*>(std::malloc(kBigReply + 16));
    for (auto _ : state) {
        const auto start = Clock::now();
        for (int i = 0; i < rounds; ++i) {
            // sizeof is needed because the message has zero bytes inside, where strlen would stop.
            // It also counts the closing zero, 86 bytes in all. The buffer's 16 spare bytes leave
            // room for the 4-byte status before a big body.
            if (PlainExchange(big ? gBigPath.c_str() : gSmallPath.c_str(), kMessage, sizeof kMessage, buffer,
                              kBigReply + 16) != 0) {
                state.SkipWithError("exchange failed");
                break;
            }
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        Record(best[big ? 3 : 1], big ? rounds * double(kBigReply) / seconds / 1e6 : rounds / seconds);
        state.SetIterationTime(seconds);
    }
    std::free(buffer);
}

void BM_HttpOurs(benchmark::State& state) {
    for (auto _ : state) {
        AgentRequest request;
        request.method = "GET";
        request.path = gHttpUrl.c_str();  // no host: the path is the whole URL
        request.transport = kAgentTransportHttp;
        AgentReply reply;
        const auto start = Clock::now();
        // Comparing the length makes sure a reply that was cut short is not counted as a full 16
        // MiB.
        if (SendAgentRequest(request, reply) != 1 || reply.body.length() != kHttpBytes) {
            state.SkipWithError("request failed");
            return;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        Record(best[4], kHttpBytes / seconds / 1e6);
        state.SetIterationTime(seconds);
    }
}

void BM_HttpCurl(benchmark::State& state) {
    for (auto _ : state) {
        // With -f an HTTP error gives a non-zero exit status, which the check below relies on.
        // --noproxy "*" keeps proxy settings in the environment from redirecting the request.
        const char* argv[] = {"curl",           "-s",   "-f", "--noproxy", "*", "-o", "/dev/null",
                              gHttpUrl.c_str(), nullptr};
        // The clock runs from before the spawn until waitpid returns, so curl's figure includes
        // starting and ending its process.
        const auto start = Clock::now();
        pid_t pid = -1;
        if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
            state.SkipWithError("cannot start curl");
            return;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("curl failed");
            return;
        }
        Record(best[5], kHttpBytes / seconds / 1e6);
        state.SetIterationTime(seconds);
    }
}

int Listen(const std::string& path) {
    // Close-on-exec keeps the curl child from inheriting the listener.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a = Address(path.c_str());
    // bind fails if the path already exists, so a leftover socket file is removed first.
    unlink(path.c_str());
    if (bind(fd, (struct sockaddr*)&a, sizeof a) != 0 || listen(fd, 64) != 0)
        return -1;
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    // A writable array, because mkdtemp replaces the X characters in place.
    char folder[] = "/tmp/zn-agent-bench-XXXXXX";
    if (!mkdtemp(folder))
        return 1;
    gSmallPath = std::string(folder) + "/small.pipe";
    gBigPath = std::string(folder) + "/big.pipe";
    const int small = Listen(gSmallPath), big = Listen(gBigPath);
    if (small < 0 || big < 0) {
        std::fprintf(stderr, "agent_bench: cannot listen\n");
        return 1;
    }
    std::thread smallServer(PlainServer, small, 2);
    std::thread bigServer(PlainServer, big, kBigReply);
    zn::test::HttpPeer peer;
    gHttpUrl = peer.Url("/gen/" + std::to_string(kHttpBytes));

    const int rounds =
        std::getenv("ZN_AGENT_BENCH_ROUNDS") ? std::atoi(std::getenv("ZN_AGENT_BENCH_ROUNDS")) : 3;
    // Interleaved runs of each, so that neither profits alone from a warm start.
    for (int r = 0; r < rounds; ++r) {
        for (int size : {0, 1}) {
            // The argument selects small (0) or big (1). One iteration is enough because each pass
            // runs its own inner rounds, and manual time reports just the span measured around
            // them.
            benchmark::RegisterBenchmark("pipe_SendAgentRequest", BM_PipeOurs)
                ->Arg(size)
                ->Iterations(1)
                ->UseManualTime();
            benchmark::RegisterBenchmark("pipe_plain_c", BM_PipePlainC)
                ->Arg(size)
                ->Iterations(1)
                ->UseManualTime();
        }
        benchmark::RegisterBenchmark("http_SendAgentRequest", BM_HttpOurs)->Iterations(1)->UseManualTime();
        benchmark::RegisterBenchmark("http_curl_o_dev_null", BM_HttpCurl)->Iterations(1)->UseManualTime();
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    peer.Stop();
    // Shutting a listener down wakes the thread blocked in accept, so this has to come before the
    // joins, which would otherwise wait forever.
    shutdown(small, SHUT_RDWR);
    shutdown(big, SHUT_RDWR);
    close(small);
    close(big);
    smallServer.join();
    bigServer.join();
    // rmdir removes only an empty folder, so both socket files go first.
    unlink(gSmallPath.c_str());
    unlink(gBigPath.c_str());
    rmdir(folder);

    // A peer that recorded nothing gives a ratio of 0 instead of a division by zero.
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("agent: pipe small requests %.0f/s, plain C %.0f/s, ratio %.3f\n", best[0], best[1],
                ratio(best[0], best[1]));
    std::printf("agent: pipe 1 MiB reply %.1f MB/s, plain C %.1f MB/s, ratio %.3f\n", best[2], best[3],
                ratio(best[2], best[3]));
    std::printf("agent: http 16 MiB reply %.1f MB/s, curl -o /dev/null %.1f MB/s, ratio %.3f\n", best[4],
                best[5], ratio(best[4], best[5]));
    return 0;
}
