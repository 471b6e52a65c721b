// The base of every business-intelligence message sink: it keeps the submit
// URL, and its Dispatch turns the derived sink's message into one POST to that
// URL, queued on the request processor. The derived sink supplies the message
// through the six operations declared here (and takes the event's fields
// through the Sink operations, which do nothing at this level).
//
// The request is built whole on the dispatching thread: headers
// "ir-exchange: BIAPI" and "irrh-x-proto-message-type: <full type name>", the
// message's binary encoding as the body ("Content-Type: text/plain"), no
// redirects. After Submit the request belongs to the queued task; only the
// optional response line runs later, on the "Analytics" thread, with copies of
// the type name and URL. Because the request is queued before the "request
// sent" line is logged, a fast response line may come first. Each Dispatch
// sends the message as it stands at that moment. One thread uses a sink.
#pragma once

#include <iosfwd>
#include <string>

#include "BootstrapperAnalytics/Sink.h"

namespace zta::analytics {

class ProtobufSinkDispatcher : public Sink {
  public:
    explicit ProtobufSinkDispatcher(const std::string& url);

    void ApplySettings(const AnalyticsSettings& settings) override {}
    void SetType(const std::string& type) override {}
    void Write(const Field<int32_t>& field) override {}
    void Write(const Field<int64_t>& field) override {}
    void Write(const Field<uint32_t>& field) override {}
    void Write(const Field<uint64_t>& field) override {}
    void Write(const Field<float>& field) override {}
    void Write(const Field<double>& field) override {}
    void Write(const Field<bool>& field) override {}
    void Write(const Field<std::string>& field) override {}
    void WriteCustomVariables(const Field<std::vector<CustomVariable>>& field) override {}
    void SetContext(const Context& context) override {}
    // Sends nothing, and logs nothing, when IsInitialized or Serialize answers
    // false. Otherwise queues the POST and logs, at debug level on "Analytics",
    // "Analytics request sent. type=<type>" (with ", packet=<text form>" when
    // LogPacket); when LogResponse, the transfer's end logs "Analytics response
    // received. result_code=<status>, type=<type>, url=<url>" (status 0 when
    // none arrived).
    void Dispatch(RequestProcessor* processor) override;

    // Whether the message may be sent.
    virtual bool IsInitialized() = 0;
    // Writes the message's binary encoding to `stream` and its length to
    // `size`; true when all of it was written.
    virtual bool Serialize(std::iostream& stream, int& size) = 0;
    // The message's full type name, such as "ZNTV.BI.BootstrapperSession".
    virtual std::string GetMessageType() = 0;
    // The message's text form.
    virtual std::string GetDebugString() = 0;
    virtual bool LogResponse() = 0;
    virtual bool LogPacket() = 0;

  private:
    std::string url_;
};

}  // namespace zta::analytics
