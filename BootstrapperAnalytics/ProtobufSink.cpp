/*
 * Fills one protobuf message from an event's named fields and hands it over for sending. Each
 * Write overload passes the list for its value type to Apply, which runs the setter whose name
 * matches. The lists sit in one constant table per message type, shared by every sink of that
 * type, while the message and the settings belong to the single sink. When the event is
 * dispatched, the base class calls IsInitialized, then Serialize, and then asks for the type name
 * and the logging flags.
 */
#include "BootstrapperAnalytics/ProtobufSink.h"

#include <climits>
#include <iostream>
#include <utility>
#include <vector>

namespace zta::analytics {
namespace {

using ZNTV::BI::BootstrapperError;
using ZNTV::BI::BootstrapperInstallReport;
using ZNTV::BI::BootstrapperSelfPatch;
using ZNTV::BI::BootstrapperSession;
using ZNTV::BI::SessionGenerate;

// The fields a message takes by name, one list per value type.
template <typename M, typename V>
using Setters = std::vector<std::pair<std::string, void (*)(M&, const V&)>>;

// Keeping a separate list per value type makes the type part of the lookup: "timestamp" sits only
// in the uint64 lists, so an int32_t field of that name finds no setter.
template <typename M>
struct FieldTable {
    Setters<M, uint64_t> uint64;
    Setters<M, int32_t> int32;
    Setters<M, bool> boolean;
    Setters<M, std::string> string;
};

// An Agent version the caller does not know.
constexpr int32_t kUnknownVersion = -1;

// Declared without a general body, so a message type works only when it has its own specialisation
// below.
template <typename M>
const FieldTable<M>& FieldsOf();

template <>
const FieldTable<SessionGenerate>& FieldsOf() {
    using M = SessionGenerate;
    // Built on the first call and then shared; C++ makes this initialisation safe when several
    // threads arrive together. The lambdas capture nothing, which is what lets them convert to the
    // plain function pointers of Setters.
    static const FieldTable<M> table{
        .uint64 = {{"timestamp", [](M& m, const uint64_t& v) { m.set_timestamp(v); }}},
        .int32 = {},
        .boolean = {},
        .string = {{"uuid", [](M& m, const std::string& v) { m.set_uuid(v); }}},
    };
    return table;
}

template <>
const FieldTable<BootstrapperSelfPatch>& FieldsOf() {
    using M = BootstrapperSelfPatch;
    static const FieldTable<M> table{
        .uint64 = {{"timestamp", [](M& m, const uint64_t& v) { m.set_timestamp(v); }}},
        .int32 = {{"old_version", [](M& m, const int32_t& v) { m.set_old_version(v); }},
                  {"new_version", [](M& m, const int32_t& v) { m.set_new_version(v); }}},
        .boolean = {},
        .string = {{"mfil_url", [](M& m, const std::string& v) { m.set_mfil_url(v); }}},
    };
    return table;
}

template <>
const FieldTable<BootstrapperInstallReport>& FieldsOf() {
    using M = BootstrapperInstallReport;
    static const FieldTable<M> table{
        .uint64 = {{"timestamp", [](M& m, const uint64_t& v) { m.set_timestamp(v); }}},
        .int32 = {{"retail_agent_version",
                   [](M& m, const int32_t& v) {
                       // The setter is skipped, not called with a default, so a write of 2690
                       // followed by one of -1 leaves 2690 in the message.
                       if (v != kUnknownVersion)
                           m.set_retail_agent_version(v);
                   }},
                  {"beta_agent_version",
                   [](M& m, const int32_t& v) {
                       if (v != kUnknownVersion)
                           m.set_beta_agent_version(v);
                   }}},
        // The schema's own spelling: the wire carries this name.
        .boolean = {{"is_bootstapper_setup", [](M& m, const bool& v) { m.set_is_bootstapper_setup(v); }}},
        .string = {{"step", [](M& m, const std::string& v) { m.set_step(v); }}},
    };
    return table;
}

// The widest table in strings: all four share one list, so their names must differ from each
// other, since Apply stops at the first match.
template <>
const FieldTable<BootstrapperSession>& FieldsOf() {
    using M = BootstrapperSession;
    static const FieldTable<M> table{
        .uint64 = {{"timestamp", [](M& m, const uint64_t& v) { m.set_timestamp(v); }}},
        .int32 = {{"bootstrapper_version", [](M& m, const int32_t& v) { m.set_bootstrapper_version(v); }}},
        .boolean = {{"is_igr_mode", [](M& m, const bool& v) { m.set_is_igr_mode(v); }}},
        .string = {{"step", [](M& m, const std::string& v) { m.set_step(v); }},
                   {"uuid", [](M& m, const std::string& v) { m.set_uuid(v); }},
                   {"game_uid", [](M& m, const std::string& v) { m.set_game_uid(v); }},
                   {"game_locale", [](M& m, const std::string& v) { m.set_game_locale(v); }}},
    };
    return table;
}

template <>
const FieldTable<BootstrapperError>& FieldsOf() {
    using M = BootstrapperError;
    static const FieldTable<M> table{
        .uint64 = {{"timestamp", [](M& m, const uint64_t& v) { m.set_timestamp(v); }}},
        .int32 = {{"bootstrapper_version", [](M& m, const int32_t& v) { m.set_bootstrapper_version(v); }}},
        .boolean = {},
        .string = {{"step", [](M& m, const std::string& v) { m.set_step(v); }},
                   {"error_type", [](M& m, const std::string& v) { m.set_error_type(v); }},
                   {"error_message", [](M& m, const std::string& v) { m.set_error_message(v); }},
                   {"context", [](M& m, const std::string& v) { m.set_context(v); }},
                   {"bootstrapper_state", [](M& m, const std::string& v) { m.set_bootstrapper_state(v); }}},
    };
    return table;
}

// Scans the list in order, which is cheap for a handful of entries. V is deduced from both the
// list and the field, so passing a list of the wrong value type does not compile.
template <typename M, typename V>
void Apply(const Setters<M, V>& setters, M& message, const Field<V>& field) {
    for (const auto& [name, set] : setters) {
        if (name == field.name) {
            set(message, field.value);
            return;
        }
    }
}

}  // namespace

template <typename T>
ProtobufSink<T>::ProtobufSink(const std::string& url) : ProtobufSinkDispatcher(url) {}

template <typename T>
void ProtobufSink<T>::ApplySettings(const AnalyticsSettings& settings) {
    settings_ = settings;
}

template <typename T>
void ProtobufSink<T>::Write(const Field<int32_t>& field) {
    Apply(FieldsOf<T>().int32, message_, field);
}

template <typename T>
void ProtobufSink<T>::Write(const Field<uint64_t>& field) {
    Apply(FieldsOf<T>().uint64, message_, field);
}

template <typename T>
void ProtobufSink<T>::Write(const Field<bool>& field) {
    Apply(FieldsOf<T>().boolean, message_, field);
}

template <typename T>
void ProtobufSink<T>::Write(const Field<std::string>& field) {
    Apply(FieldsOf<T>().string, message_, field);
}

// Of the whole context only the session id goes into the message; the tables hold no "session_id"
// entry, so this is its one way in.
template <typename T>
void ProtobufSink<T>::SetContext(const Context& context) {
    message_.set_session_id(context.session_id);
}

// Protobuf answers true once all required fields are set, which makes this the gate before
// Serialize.
template <typename T>
bool ProtobufSink<T>::IsInitialized() {
    return message_.IsInitialized();
}

template <typename T>
bool ProtobufSink<T>::Serialize(std::iostream& stream, int& size) {
    // Measured before writing, because the caller needs the length to read the bytes back out of
    // the stream.
    const size_t length = message_.ByteSizeLong();
    // A length of 2147483647 still passes; one byte more returns false with `size` and the stream
    // untouched.
    if (length > static_cast<size_t>(INT_MAX))
        return false;  // the request's body length is an int
    size = static_cast<int>(length);
    return message_.SerializeToOstream(&stream) && stream.good();
}

// Read from the generated descriptor, so the name follows the schema, package included, and needs
// no message contents.
template <typename T>
std::string ProtobufSink<T>::GetMessageType() {
    return T::descriptor()->full_name();
}

template <typename T>
std::string ProtobufSink<T>::GetDebugString() {
    return message_.DebugString();
}

template <typename T>
bool ProtobufSink<T>::LogResponse() {
    return settings_.logResponse;
}

template <typename T>
bool ProtobufSink<T>::LogPacket() {
    return settings_.logPacket;
}

// The member bodies live in this file, so each message type must be instantiated here. A new one
// also needs a FieldsOf specialisation above and an extern declaration in the header.
template class ProtobufSink<SessionGenerate>;
template class ProtobufSink<BootstrapperSelfPatch>;
template class ProtobufSink<BootstrapperInstallReport>;
template class ProtobufSink<BootstrapperSession>;
template class ProtobufSink<BootstrapperError>;

}  // namespace zta::analytics
