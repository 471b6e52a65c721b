// The event calls through which the bootstrap controller and the interface
// report a session: each turns into one or two events on the registered
// analytics instance (AnalyticsManager.h), a business-intelligence message, a
// measurement-protocol hit or both, whose requests go out on the "Analytics"
// thread, so no caller waits for the network. Without a manager each event
// logs "No sinks available for dispatch" and sends nothing.
//
// The calls share one process-wide session state (the context, the current
// step, the game uid, the bootstrapper state and the setup mode) under one
// mutex, which is not recursive; any thread may make any call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "BootstrapperAnalytics/Sink.h"

namespace zta::analytics {

enum ErrorType {
    ERROR_IMPRESSION = 0,
    ERROR_CLICK_THROUGH = 1,
    ERROR_INVISIBLE = 2,
};

// The version every event carries.
inline constexpr char kBootstrapperVersionText[] = "1.0.0.2696";
inline constexpr int32_t kBootstrapperBuild = 2696;

// An empty id takes the persistent user UUID instead.
void SetClientId(const std::string& clientId);
void SetBootstrapperState(const std::string& state);
// The FNV-1a-64 of "seedBase", computed once.
uint64_t GetRngSeed();

// A copy of the context.
Context MakeContext();
// "timestamp": microseconds since 1970-01-01 UTC; 0 for a clock before then.
Field<uint64_t> MakeTimestamp();
// "custom_variables": {3, "BootstrapperVersion", 2, "1.0.0.2696"}.
Field<std::vector<CustomVariable>> MakeCustomVariables();
// "conversion-", "setup-" or "launcher-" + step.
std::string MakeStepName(const std::string& step);

// `sessionId` is read as a decimal number the way a stream reads one; a text
// with no leading digits gives 18446744073709551615.
void StartSession(bool sendSessionGenerate, const std::string& locale, const std::string& region,
                  const std::string& sessionId, bool igrMode, bool setupMode, const std::string& gameUid);
void ReportStep(bool igrMode, bool setupMode, const std::string& step, const std::string& gameUid,
                const std::string& gameLocale);
void StopSession();
// A version of -1 is unknown and leaves its message field unset.
void ReportInstallStep(const std::string& step, const std::string& page, int32_t retailAgentVersion,
                       int32_t betaAgentVersion);
void ReportSelfPatch(const std::string& mfilUrl, int32_t newVersion);
void ReportErrorCode(int errorType, int code, const std::string& context);
void ReportAgentErrorCode(int errorType, int code, const std::string& context);
// An empty message reports nothing. Only ERROR_IMPRESSION also sends a hit; a
// type outside the three sends the message with an empty "error_type".
void ReportError(int errorType, const std::string& message, const std::string& context);
// Logs "Reporting error string: <message> additionalInfo: <info>" at error
// level on "Main" first; the information travels as the error's context.
void ReportErrorString(int errorType, const std::string& message, const std::string& additionalInfo);

}  // namespace zta::analytics
