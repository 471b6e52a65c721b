/*
 * Replaces xdg-open with a shell script and reads back how it was called. Script and tests meet in
 * two files of one temporary folder: the script reads its exit code from one at each run, and
 * appends to the other the calls that are parsed here.
 */
#include "tools/testsupport/BrowserStandIn.h"

#include <sys/stat.h>

#include <cstdlib>
#include <sstream>

namespace zn::test {

BrowserStandIn::BrowserStandIn() : dir_(true), oldPath_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    const std::string record = dir_ / "calls";
    const std::string script =
        "#!/bin/sh\n{ printf '%s\\n' \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } >> '" +
        record + "'\nexit $(cat '" + (dir_ / "exit") + "')\n";
    WriteFile(dir_ / "xdg-open", script);
    chmod((dir_ / "xdg-open").c_str(), 0755);
    ExitWith(0);
    setenv("PATH", (dir_.path() + ":" + oldPath_).c_str(), 1);
}

BrowserStandIn::~BrowserStandIn() {
    setenv("PATH", oldPath_.c_str(), 1);
}

void BrowserStandIn::ExitWith(int code) {
    WriteFile(dir_ / "exit", std::to_string(code));
}

std::vector<std::vector<std::string>> BrowserStandIn::Calls() const {
    std::vector<std::vector<std::string>> calls;
    std::istringstream in(ReadFile(dir_ / "calls"));
    std::string line;
    while (std::getline(in, line)) {
        const int count = std::atoi(line.c_str());
        std::vector<std::string> arguments;
        for (int i = 0; i < count && std::getline(in, line); ++i)
            arguments.push_back(line);
        calls.push_back(std::move(arguments));
    }
    return calls;
}

}  // namespace zn::test
