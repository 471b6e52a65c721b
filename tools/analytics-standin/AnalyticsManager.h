// The analytics stand-in: the calls the bootstrap controller and the interface
// make to the analytics client, with the least behaviour that lets a test see
// them. Each call is recorded, in call order, as one JSON object
// ({"call":"StartSession",...}); when the environment names a collector host
// (ZENTROVE_ANALYTICS_BI_HOST, "host[:port]", port 3724 when none), each
// recorded object is also posted to http://<host>/standin, one request at a
// time in call order, from the manager's own thread "Analytics". Without that
// setting nothing leaves the process. Replaced by the real analytics client.
//
// A manager made without the user's consent (Bootstrapper::IsAnalyticsEnabled,
// which the bootstrap reads for it: the stand-in sits below the bootstrapper)
// records nothing and sends nothing.
//
// Ownership: the bootstrap owns the one AnalyticsManager; while it lives the
// free functions reach it without a handle, before and after it they do
// nothing. Destroying it posts what is still queued and joins its thread.
// Threads: the free functions and Logger may be used from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zta::analytics {

class AnalyticsManager {
  public:
    explicit AnalyticsManager(bool consented = true);
    ~AnalyticsManager();
    AnalyticsManager(const AnalyticsManager&) = delete;
    AnalyticsManager& operator=(const AnalyticsManager&) = delete;

    struct State;

  private:
    State* state_;
};

// Error kinds of the error reports.
inline constexpr int kErrorImpression = 0;
inline constexpr int kErrorClickThrough = 1;
inline constexpr int kErrorInvisible = 2;

void SetClientId(const std::string& clientId);
void StartSession(bool sendSessionGenerate, const std::string& locale, const std::string& region,
                  const std::string& sessionId, bool gameRoom, bool setupMode, const std::string& gameUid);
void StopSession();
// "conversion-", "setup-" or "launcher-" + step: conversion when told so
// (SetConversionMode), else by the setup-mode flag of StartSession (true until then).
std::string MakeStepName(const std::string& step);
void SetBootstrapperState(const std::string& state);
void ReportInstallStep(const std::string& step, const std::string& page, int32_t retailAgentVersion,
                       int32_t betaAgentVersion);
// Also logs "Reporting error string: <message> additionalInfo: <info>" at error level.
void ReportErrorString(int errorKind, const std::string& message, const std::string& additionalInfo);
void ReportErrorCode(int errorKind, int code, const std::string& context);

// Values of the event builder.
template <class T>
struct Field {
    std::string name;
    T value;
};
struct CustomVariable {
    int32_t index;
    std::string name;
    int32_t scope;
    std::string value;
};
struct Context {
    std::string sessionId;
    std::string locale;
    std::string region;
    std::string clientId;
};

// One event under construction; recorded as one call when it is destroyed,
// with each Put in the order made.
class Logger {
  public:
    Logger();
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    Logger& SetSinkType(const std::string& type);
    Logger& PutType(const std::string& type);
    Logger& PutString(const Field<std::string>& field);
    Logger& PutUInt64(const Field<uint64_t>& field);
    Logger& PutContext(const Context& context);
    Logger& PutCustomVariables(const Field<std::vector<CustomVariable>>& field);

    struct Event;

  private:
    Event* event_;
};

Context MakeContext();
// "custom_variables" with {3, "BootstrapperVersion", 2, "1.0.0.2696"}.
Field<std::vector<CustomVariable>> MakeCustomVariables();
// "timestamp": microseconds since 1970-01-01 UTC.
Field<uint64_t> MakeTimestamp();

// Stand-in only. The real client reads the conversion flag from the settings,
// which sit above it; the bootstrap tells the stand-in instead.
void SetConversionMode(bool conversion);
// The JSON text of every call recorded by the current manager, in order.
std::vector<std::string> RecordedCalls();

}  // namespace zta::analytics
