// The values that cross the Agent client's interfaces: the error record of
// every error report and the enumerations of operation kinds, operation
// states, install sources and instruction forms.
//
// Plain values, copied wherever they go; any thread may use its own copies.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace Agent {

// What an `OnAgentError` reports. Every record the client builds leaves
// `message` empty and `flag` true, which the defaults give.
struct AgentErrorData {
    // A game uid, "agent" for the Agent itself (unreachable, refused request),
    // "__system__" for errors the Agent reports without a game, or the uid of
    // the Agent's self-update operation.
    std::string target = "__system__";
    // The Agent error code: 1 and 2 when the Agent cannot be reached, 2300 for
    // a request the Agent refused as malformed, 2100 to 3003 as it reports them.
    int32_t code = 0;
    std::map<std::string, std::string> details;  // e.g. "filename", or the Agent's "error_details"
    std::string message;
    bool flag = true;
};

// The kind of an Agent operation, with the name the Agent gives it in replies.
enum AgentOpType : int {
    kAgentOpOther = 0,                  // any name not listed here
    kAgentOpInstall = 1,                // "install", "update"
    kAgentOpVersion = 2,                // "version"
    kAgentOpGameSession = 3,            // "gamesession" (a launch)
    kAgentOpRepair = 4,                 // "repair"
    kAgentOpUninstall = 5,              // "uninstall"
    kAgentOpDeleteInstallResource = 6,  // "delinstallres"
    kAgentOpBackgroundDownload = 7,     // "backfill"
    kAgentOpMove = 8,                   // "move"
    kAgentOpModify = 9,                 // "modify"
    kAgentOpRegister = 10,              // no name: only the client makes it
    kAgentOpCreateShortcut = 11,        // "createshortcut"
};

// The state `OnOperationStatus` reports.
enum OperationStatus : int {
    kOperationIdle = 0,  // idle, or finished
    kOperationRunning = 1,
    kOperationCancelled = 2,  // stopped after a cancel
};

// The install source; the names are those of InstallTypeName.
enum InstallType : int {
    kInstallTorrent = 0,  // "torrent": downloaded
    kInstallDisk = 1,     // "disk": from the installer media
};

// The form of a register operation's instructions.
enum InstructionsDataType : int {
    kInstructionsUrl = 0,   // a URL, sent as "instructions_url"
    kInstructionsJson = 1,  // a JSON document whose members become the request body
};

}  // namespace Agent
