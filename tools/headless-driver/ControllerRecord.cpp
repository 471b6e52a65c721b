/*
 * Writes one JSON line for each call and one for the exit status. Call and Exit build the object
 * with the process id first, and Append serialises it and writes it to the shared descriptor.
 */
#include "tools/headless-driver/ControllerRecord.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "json/Writer.h"

namespace zn::headless {

// An empty path or a failed open leaves fd_ at -1, and Append then drops its lines.
ControllerRecord::ControllerRecord(const std::string& path) {
    if (!path.empty())
        fd_ = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

ControllerRecord::~ControllerRecord() {
    if (fd_ >= 0)
        close(fd_);
}

void ControllerRecord::Call(const char* call, json::Object fields) {
    json::Object line;
    line.Append("pid", json::Number(getpid()));
    line.Append("call", json::String(call));
    for (json::Object::Member& member : fields)
        line.Append(std::move(member.name), std::move(member.element));
    Append(line);
}

void ControllerRecord::Exit(int status) {
    json::Object line;
    line.Append("pid", json::Number(getpid()));
    line.Append("exit", json::Number(status));
    Append(line);
}

void ControllerRecord::Append(const json::Object& line) {
    std::string text;
    json::Writer::Write(line, text);
    text += '\n';
    // Held across the whole loop, so when a write takes only part of a line, no other thread of
    // this process can put its own line in between.
    std::lock_guard lock(mutex_);
    if (fd_ < 0)
        return;
    // O_APPEND: one write is one line, also beside other processes.
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

}  // namespace zn::headless
