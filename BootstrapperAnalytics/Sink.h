// The analytics event model: an event is a stream of named, typed fields
// written into a sink through the typed operations below, followed by the
// session context; the sink's Dispatch then turns what it kept into one request
// on the request processor. A sink takes the fields it knows by name and kind
// and ignores the rest, so the events and the wire forms meet only in names.
//
// Sinks are held through boost::shared_ptr<Sink>; each carries one event and
// belongs to the thread that reports it, so nothing here takes a lock. The
// value types are plain copyable values.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace zta::analytics {

class RequestProcessor;

// One named value of an event. A list field (a std::vector value) reaches a
// sink as repeated fields of one name, through Sink::PutList.
template <typename T>
struct Field {
    Field() = default;
    Field(std::string fieldName, T fieldValue) : name(std::move(fieldName)), value(std::move(fieldValue)) {}

    std::string name;
    T value{};
};

struct CustomVariable {
    int32_t index = 0;
    std::string name;
    int32_t scope = 0;
    std::string value;
};

// The session context handed to every sink with each event.
struct Context {
    bool igr_mode = false;
    int32_t screen_width = 0;
    int32_t screen_height = 0;
    uint64_t session_id = 0;
    uint64_t account_id = 0;  // 0: none
    uint64_t rngseed = 0;
    std::string version;
    std::string locale;
    std::string region;
    std::string client_id;
};

// "{session_id:..., zntv_account_id:..., rngseed:..., version:..., locale:...,
// region:..., igr_mode:1|0, screen_width:..., screen_height:...}".
std::ostream& operator<<(std::ostream& out, const Context& context);

// The flags every new sink gets from the analytics instance. `enabled` false
// makes a sink drop its event at dispatch; `logPacket` and `logResponse` make
// it log the request's text and each response code.
struct AnalyticsSettings {
    bool enabled = true;
    bool logPacket = false;
    bool logResponse = false;
};

// The element types of a list field.
template <typename T>
concept ListElement = std::is_same_v<T, std::string> || std::is_same_v<T, int32_t> ||
    std::is_same_v<T, int64_t> || std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t> ||
    std::is_same_v<T, float> || std::is_same_v<T, double> || std::is_same_v<T, bool>;

class Sink {
  public:
    // The operations a sink implements, in this order.
    virtual ~Sink() = default;
    virtual void ApplySettings(const AnalyticsSettings& settings) = 0;
    // The event's type: a business-intelligence message name or a hit type.
    virtual void SetType(const std::string& type) = 0;
    virtual void Write(const Field<int32_t>& field) = 0;
    virtual void Write(const Field<int64_t>& field) = 0;
    virtual void Write(const Field<uint32_t>& field) = 0;
    virtual void Write(const Field<uint64_t>& field) = 0;
    virtual void Write(const Field<float>& field) = 0;
    virtual void Write(const Field<double>& field) = 0;
    virtual void Write(const Field<bool>& field) = 0;
    virtual void Write(const Field<std::string>& field) = 0;
    // No sink of this program has a place for custom variables.
    virtual void WriteCustomVariables(const Field<std::vector<CustomVariable>>& field) {}
    virtual void SetContext(const Context& context) = 0;
    // Serialises the event and queues its request on `processor`, or drops it.
    virtual void Dispatch(RequestProcessor* processor) = 0;

    // Each passes its argument to one operation above and returns the sink.
    Sink& PutType(const std::string& type);
    Sink& PutInt32(const Field<int32_t>& field);
    Sink& PutInt64(const Field<int64_t>& field);
    Sink& PutUInt32(const Field<uint32_t>& field);
    Sink& PutUInt64(const Field<uint64_t>& field);
    Sink& PutFloat(const Field<float>& field);
    Sink& PutDouble(const Field<double>& field);
    Sink& PutBool(const Field<bool>& field);
    Sink& PutString(const Field<std::string>& field);
    Sink& PutCustomVariables(const Field<std::vector<CustomVariable>>& field);
    Sink& PutContext(const Context& context);

    // One field of the list's name per element, in vector order; an empty list
    // writes nothing, and a bool list is read bit by bit.
    template <ListElement T>
    Sink& PutList(const Field<std::vector<T>>& list) {
        for (size_t i = 0; i < list.value.size(); ++i)
            Write(Field<T>(list.name, static_cast<T>(list.value[i])));
        return *this;
    }
};

}  // namespace zta::analytics
