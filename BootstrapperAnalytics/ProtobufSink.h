// One business-intelligence message as a sink: ProtobufSink<T> copies into its
// message T exactly the event fields whose name and value type match a field of
// T, and its dispatch (ProtobufSinkDispatcher) posts the message. T is one of
// the five generated ZNTV::BI messages; the sink exists for those alone.
//
// Names compare exactly, case included; a name T lacks, or one that arrives
// with another value type, is dropped silently, and a later write overwrites an
// earlier one. `session_id` is never taken by name: SetContext sets it, even
// when it is 0. In the install report an Agent version of -1 ("unknown") leaves
// its field as it was. Types and custom variables are ignored. Until
// ApplySettings, a sink reports LogPacket and LogResponse false.
//
// A factory makes each sink on the heap for one event; the reporting thread
// alone uses it, without locks, and it is never reset.
#pragma once

#include <iosfwd>
#include <string>

#include "BootstrapperAnalytics/ProtobufSinkDispatcher.h"
#include "BootstrapperAnalytics/Protocol/bootstrappererror.pb.h"
#include "BootstrapperAnalytics/Protocol/bootstrappersession.pb.h"
#include "BootstrapperAnalytics/Protocol/installreport.pb.h"
#include "BootstrapperAnalytics/Protocol/selfPatch.pb.h"
#include "BootstrapperAnalytics/Protocol/session_generate.pb.h"

namespace zta::analytics {

template <typename T>
class ProtobufSink final : public ProtobufSinkDispatcher {
  public:
    explicit ProtobufSink(const std::string& url);

    void ApplySettings(const AnalyticsSettings& settings) override;
    void SetType(const std::string& type) override {}
    void Write(const Field<int32_t>& field) override;
    void Write(const Field<int64_t>& field) override {}
    void Write(const Field<uint32_t>& field) override {}
    void Write(const Field<uint64_t>& field) override;
    void Write(const Field<float>& field) override {}
    void Write(const Field<double>& field) override {}
    void Write(const Field<bool>& field) override;
    void Write(const Field<std::string>& field) override;
    void WriteCustomVariables(const Field<std::vector<CustomVariable>>& field) override {}
    void SetContext(const Context& context) override;

    bool IsInitialized() override;
    // The encoded length goes to `size`; true when the whole message was
    // written and the stream is still good.
    bool Serialize(std::iostream& stream, int& size) override;
    std::string GetMessageType() override;
    std::string GetDebugString() override;
    bool LogResponse() override;
    bool LogPacket() override;

  private:
    T message_;
    AnalyticsSettings settings_;
};

extern template class ProtobufSink<ZNTV::BI::SessionGenerate>;
extern template class ProtobufSink<ZNTV::BI::BootstrapperSelfPatch>;
extern template class ProtobufSink<ZNTV::BI::BootstrapperInstallReport>;
extern template class ProtobufSink<ZNTV::BI::BootstrapperSession>;
extern template class ProtobufSink<ZNTV::BI::BootstrapperError>;

}  // namespace zta::analytics
