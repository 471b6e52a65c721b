// The multi-process tests' child process (partial-file-helper by default, or
// another program of the tests) started with
// posix_spawn, its standard input and output on pipes, so that a test can read
// what it reports, let it finish (closing its input) or kill it. Tests only;
// one test thread drives one child.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tools/testsupport/TestSupport.h"

extern char** environ;

namespace zn::test::partial {

class HelperProcess {
  public:
#ifdef ZN_PARTIAL_FILE_HELPER
    explicit HelperProcess(const std::vector<std::string>& arguments)
        : HelperProcess(ZN_PARTIAL_FILE_HELPER, arguments) {}
#endif
    HelperProcess(const std::string& program, const std::vector<std::string>& arguments) {
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<char*> raw;
        for (std::string& a : argv)
            raw.push_back(a.data());
        raw.push_back(nullptr);
        if (posix_spawn(&pid_, raw[0], &actions, nullptr, raw.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }
    ~HelperProcess() {
        CloseInput();
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            Wait();
        }
        if (output_ >= 0)
            close(output_);
    }
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    pid_t pid() const {
        return pid_;
    }

    // The next line the child printed, without its line break; "" at its end.
    std::string ReadLine() {
        std::string line;
        char c;
        while (output_ >= 0 && read(output_, &c, 1) == 1) {
            if (c == '\n')
                return line;
            line += c;
        }
        return line;
    }
    // Lets a child that waits for its input to close go on.
    void CloseInput() {
        if (input_ >= 0)
            close(input_);
        input_ = -1;
    }
    ChildStatus Kill() {
        kill(pid_, SIGKILL);
        return Wait();
    }
    ChildStatus Wait() {
        int status = 0;
        if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_)
            return ChildStatus{};
        pid_ = -1;
        return DecodeWaitStatus(status);
    }

  private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
};

}  // namespace zn::test::partial
