/*
 * Provides the chainable Put calls of a sink and the text form of a context. Each Put forwards to
 * one virtual operation and returns the same sink, so calls can be strung together while the
 * derived class decides what to keep.
 */
#include "BootstrapperAnalytics/Sink.h"

namespace zta::analytics {

// Writes igr_mode as 1 or 0 whatever the stream's boolalpha flag says, and leaves client_id out.
std::ostream& operator<<(std::ostream& out, const Context& context) {
    return out << "{session_id:" << context.session_id << ", zntv_account_id:" << context.account_id
               << ", rngseed:" << context.rngseed << ", version:" << context.version
               << ", locale:" << context.locale << ", region:" << context.region
               << ", igr_mode:" << (context.igr_mode ? 1 : 0) << ", screen_width:" << context.screen_width
               << ", screen_height:" << context.screen_height << "}";
}

Sink& Sink::PutType(const std::string& type) {
    SetType(type);
    return *this;
}

// The field's value type selects the Write overload, here the int32_t one.
Sink& Sink::PutInt32(const Field<int32_t>& field) {
    Write(field);
    return *this;
}

Sink& Sink::PutInt64(const Field<int64_t>& field) {
    Write(field);
    return *this;
}

Sink& Sink::PutUInt32(const Field<uint32_t>& field) {
    Write(field);
    return *this;
}

Sink& Sink::PutUInt64(const Field<uint64_t>& field) {
    Write(field);
    return *this;
}

Sink& Sink::PutFloat(const Field<float>& field) {
    Write(field);
    return *this;
}

Sink& Sink::PutDouble(const Field<double>& field) {
    Write(field);
    return *this;
}

Sink& Sink::PutBool(const Field<bool>& field) {
    Write(field);
    return *this;
}

Sink& Sink::PutString(const Field<std::string>& field) {
    Write(field);
    return *this;
}

// Reaches an empty default unless the derived sink overrides it.
Sink& Sink::PutCustomVariables(const Field<std::vector<CustomVariable>>& field) {
    WriteCustomVariables(field);
    return *this;
}

Sink& Sink::PutContext(const Context& context) {
    SetContext(context);
    return *this;
}

}  // namespace zta::analytics
