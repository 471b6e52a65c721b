/*
 * Relays one event's fields, context and dispatch to an inner sink that is looked up by type name.
 * ApplySettings has to come before SetType, which hands the stored settings to the new inner sink.
 * SetType in turn has to come before the writes and SetContext, because nothing is kept here for
 * an inner sink that does not exist yet.
 */
#include "BootstrapperAnalytics/SinkBI.h"

#include "BootstrapperAnalytics/SinkRegistry.h"

namespace zta::analytics {

SinkBI::SinkBI(const boost::shared_ptr<SinkRegistry>& registry) : registry_(registry) {}

SinkBI::~SinkBI() {
    registry_.reset();
    inner_.reset();
}

void SinkBI::ApplySettings(const AnalyticsSettings& settings) {
    settings_ = settings;
}

// A second call replaces the inner sink, and what was written to the earlier one is not carried
// over.
void SinkBI::SetType(const std::string& type) {
    inner_ = registry_ ? registry_->Create(type) : boost::shared_ptr<Sink>();
    if (inner_)
        inner_->ApplySettings(settings_);
}

template <typename T>
void SinkBI::Forward(const Field<T>& field) {
    if (inner_)
        inner_->Write(field);
}

void SinkBI::Write(const Field<int32_t>& field) {
    Forward(field);
}
void SinkBI::Write(const Field<int64_t>& field) {
    Forward(field);
}
void SinkBI::Write(const Field<uint32_t>& field) {
    Forward(field);
}
void SinkBI::Write(const Field<uint64_t>& field) {
    Forward(field);
}
void SinkBI::Write(const Field<float>& field) {
    Forward(field);
}
void SinkBI::Write(const Field<double>& field) {
    Forward(field);
}
void SinkBI::Write(const Field<bool>& field) {
    Forward(field);
}
void SinkBI::Write(const Field<std::string>& field) {
    Forward(field);
}

void SinkBI::SetContext(const Context& context) {
    if (inner_)
        inner_->SetContext(context);
}

void SinkBI::Dispatch(RequestProcessor* processor) {
    if (settings_.enabled && inner_)
        inner_->Dispatch(processor);
}

}  // namespace zta::analytics
