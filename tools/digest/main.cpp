// digest: prints the MD5 or SHA-1 of files in the format of md5sum/sha1sum
// ("<lower-case hex>  <name>"), so that the two can be compared line for line.
//
// Usage: digest md5|sha1 FILE...
// Exits 0 when every file was read, 1 when one could not be, 2 on a usage error.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "core/util/MD5.h"
#include "core/util/SHA1.h"

namespace {

using Corvanth::Util::MD5;
using Corvanth::Util::SHA1;

// Small enough that each chunk is still in cache when it is digested.
constexpr std::size_t kChunk = 1 << 16;

template <typename Context, std::size_t kSize>
bool DigestFile(const char* path, std::uint8_t* chunk, std::uint8_t (&out)[kSize]) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "digest: %s: %s\n", path, std::strerror(errno));
        return false;
    }
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    Context context;
    Context::Init(context);
    for (;;) {
        const ssize_t n = read(fd, chunk, kChunk);
        if (n == 0) {
            break;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::fprintf(stderr, "digest: %s: %s\n", path, std::strerror(errno));
            close(fd);
            return false;
        }
        Context::Update(context, chunk, static_cast<std::size_t>(n));
    }
    close(fd);
    Context::Final(context, out);
    return true;
}

void PrintLine(const std::uint8_t* digest, std::size_t size, const char* path) {
    static constexpr char kDigits[] = "0123456789abcdef";
    char hex[41];
    for (std::size_t i = 0; i < size; ++i) {
        hex[2 * i] = kDigits[digest[i] >> 4];
        hex[2 * i + 1] = kDigits[digest[i] & 15];
    }
    hex[2 * size] = '\0';
    std::printf("%s  %s\n", hex, path);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view kind = argc > 1 ? argv[1] : "";
    if (argc < 3 || (kind != "md5" && kind != "sha1")) {
        std::fprintf(stderr, "usage: digest md5|sha1 FILE...\n");
        return 2;
    }
    auto chunk = std::make_unique<std::uint8_t[]>(kChunk);
    int status = 0;
    for (int i = 2; i < argc; ++i) {
        if (kind == "md5") {
            std::uint8_t out[16];
            if (DigestFile<MD5>(argv[i], chunk.get(), out)) {
                PrintLine(out, sizeof out, argv[i]);
                continue;
            }
        } else {
            std::uint8_t out[20];
            if (DigestFile<SHA1>(argv[i], chunk.get(), out)) {
                PrintLine(out, sizeof out, argv[i]);
                continue;
            }
        }
        status = 1;
    }
    return status;
}
