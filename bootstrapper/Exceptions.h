// The failures of the bootstrap controller that the user may have to see: an
// error code of the bootstrapper's catalogue, or code 1000 with the Agent's own
// code, plus named details that fill the placeholders of the error text.
//
// Plain values, copied when thrown on; safe to hand between threads. what() is
// std::exception's own. A copy thrown on (ThrowCopy) is always of the base
// class, so an Agent error is recognised by its code 1000, never by its type.
#pragma once

#include <exception>
#include <map>
#include <ostream>
#include <string>

namespace Bootstrapper {

class BootstrapperException : public std::exception {
  public:
    using Details = std::map<std::string, std::string>;

    // The code of every Agent error.
    static constexpr int kAgentErrorCode = 1000;

    BootstrapperException(int code, Details details) : code_(code), details_(std::move(details)) {}

    int code() const { return code_; }
    // The Agent's error code when code() is 1000; else 0.
    int agentCode() const { return agentCode_; }
    const Details& details() const { return details_; }
    // The interface adds a native alert and closes after the error page.
    bool native() const { return native_; }

  protected:
    int code_;
    int agentCode_ = 0;
    Details details_;
    bool native_ = false;
};

// An error the Agent reported.
class AgentException : public BootstrapperException {
  public:
    AgentException(int agentCode, Details details)
        : BootstrapperException(kAgentErrorCode, std::move(details)) {
        agentCode_ = agentCode;
    }
};

// An error that also needs the native alert.
class NativeException : public BootstrapperException {
  public:
    NativeException(int code, Details details) : BootstrapperException(code, std::move(details)) {
        native_ = true;
    }
};

// agentCode() when the code is 1000, else 0.
int GetAgentCode(const BootstrapperException& exception);
// "AgentException(code=<Agent code text>" for an Agent error with a code,
// else "BootstrapperException(code=<code text>", then ", details=" and the
// details. The parenthesis stays open: the log lines carry it so.
std::ostream& PrintException(std::ostream& out, const BootstrapperException& exception);
// "{name=value,name2=value2}" in name order.
std::ostream& PrintDetails(std::ostream& out, const BootstrapperException::Details& details);
// PrintException as text.
std::string ExceptionText(const BootstrapperException& exception);
// Throws a BootstrapperException with all four fields of `exception`.
[[noreturn]] void ThrowCopy(const BootstrapperException& exception);

}  // namespace Bootstrapper
