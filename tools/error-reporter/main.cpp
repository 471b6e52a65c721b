// The stand-in error reporter, assembled as "Corvanth Error.app": the crash
// report's reader that the program starts. Each launch appends one JSON line to
// the file ZENTROVE_ERROR_REPORTER_RECORD names (nothing without it):
//   {"argv":[...],"uid":N,"euid":N,"records":["Inspector.ProjectId",...]}
// with the record names it finds in the file of its first argument, in file
// order. It exits 0.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Environment.h"

namespace {

std::string Quote(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// The names of the records ("<" name ":>\r\n") of a report, in order.
std::vector<std::string> RecordNames(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::string text = buffer.str();
    std::vector<std::string> names;
    size_t at = 0;
    while ((at = text.find(":>\r\n", at)) != std::string::npos) {
        size_t open = text.rfind('<', at);
        bool startsLine = open != std::string::npos && (open == 0 || text[open - 1] == '\n');
        if (startsLine && text.find_first_of("\r\n", open) > at)
            names.push_back(text.substr(open + 1, at - open - 1));
        at += 4;
    }
    return names;
}

}  // namespace

int main(int argc, char** argv) {
    std::string record = zn::platform::GetSetting(zn::platform::Setting::kErrorReporterRecord);
    if (record.empty())
        return 0;
    std::string line = "{\"argv\":[";
    for (int i = 1; i < argc; ++i)
        line += (i > 1 ? "," : "") + Quote(argv[i]);
    line +=
        "],\"uid\":" + std::to_string(getuid()) + ",\"euid\":" + std::to_string(geteuid()) + ",\"records\":[";
    if (argc > 1) {
        std::vector<std::string> names = RecordNames(argv[1]);
        for (size_t i = 0; i < names.size(); ++i)
            line += (i > 0 ? "," : "") + Quote(names[i]);
    }
    line += "]}\n";
    int fd = open(record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0)
        return 0;
    ssize_t written = write(fd, line.data(), line.size());
    (void)written;
    close(fd);
    return 0;
}
