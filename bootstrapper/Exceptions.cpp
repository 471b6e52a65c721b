/*
 * Reads and prints bootstrap failures by their codes and not by their types, so a copy cut down to
 * the base class prints like the original. ExceptionText runs PrintException into a string, and
 * PrintException leaves the details to PrintDetails.
 */
#include "bootstrapper/Exceptions.h"

#include <sstream>

#include "bootstrapper/ErrorCatalog.h"

namespace Bootstrapper {

int GetAgentCode(const BootstrapperException& exception) {
    return exception.code() == BootstrapperException::kAgentErrorCode ? exception.agentCode() : 0;
}

std::ostream& PrintException(std::ostream& out, const BootstrapperException& exception) {
    // Code 1000 with an Agent code of 0 falls to the other branch and prints as a
    // BootstrapperException with code 1000.
    if (exception.code() == BootstrapperException::kAgentErrorCode && exception.agentCode() != 0)
        out << "AgentException(code=" << GetAgentErrorCodeString(exception.agentCode());
    else
        out << "BootstrapperException(code=" << GetErrorCodeString(exception.code());
    out << ", details=";
    return PrintDetails(out, exception.details());
}

std::ostream& PrintDetails(std::ostream& out, const BootstrapperException::Details& details) {
    out << "{";
    // Empty before the first pair, so no comma leads; no details print as {}.
    const char* separator = "";
    for (const auto& [name, value] : details) {
        out << separator << name << "=" << value;
        separator = ",";
    }
    return out << "}";
}

std::string ExceptionText(const BootstrapperException& exception) {
    std::ostringstream text;
    PrintException(text, exception);
    return text.str();
}

void ThrowCopy(const BootstrapperException& exception) {
    // The derived classes add no fields, so cutting down to the base loses only the type.
    throw BootstrapperException(exception);
}

}  // namespace Bootstrapper
