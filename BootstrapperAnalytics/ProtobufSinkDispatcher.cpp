/*
 * Turns a derived sink's message into a queued POST. Dispatch checks and serialises the message,
 * copies the bytes into a request, and submits a task that executes it. Everything taken from the
 * sink is read before the task is queued or copied into it.
 */
#include "BootstrapperAnalytics/ProtobufSinkDispatcher.h"

#include <boost/shared_ptr.hpp>
#include <sstream>
#include <vector>

#include "BootstrapperAnalytics/AnalyticsLog.h"
#include "BootstrapperAnalytics/Request.h"
#include "BootstrapperAnalytics/RequestProcessor.h"

namespace zta::analytics {

ProtobufSinkDispatcher::ProtobufSinkDispatcher(const std::string& url) : url_(url) {}

void ProtobufSinkDispatcher::Dispatch(RequestProcessor* processor) {
    if (!IsInitialized())
        return;
    std::stringstream stream(std::ios_base::in | std::ios_base::out | std::ios_base::binary);
    int size = 0;
    // Serialising comes before CreateRequest, so a message that fails here leaves no request
    // behind.
    if (!Serialize(stream, size) || size < 0)
        return;

    const boost::shared_ptr<http::Request> request = processor->CreateRequest(url_, http::kMethodPost);
    request->Prepare();
    request->DisableRedirects();
    const std::string type = GetMessageType();
    request->AddHeader("ir-exchange", "BIAPI");
    request->AddHeader("irrh-x-proto-message-type", type);

    std::vector<char> body(static_cast<size_t>(size), 0);
    stream.read(body.data(), size);
    // SetBody copies the bytes, so the local vector may end with this call.
    request->SetBody(body.data(), size);

    http::ResponseCallback callback;
    if (LogResponse()) {
        // Captures copies and not `this`, because the sink may be gone when the response arrives.
        callback = [type, url = url_](boost::shared_ptr<http::Response> response) {
            ZNTV_LOG(AnalyticsSource, zntv::log::kLevelDebug)
                << "Analytics response received. result_code=" << response->GetResultCode()
                << ", type=" << type << ", url=" << url;
        };
    }
    processor->Submit([request, callback] { request->Execute(callback); });

    if (LogPacket()) {
        ZNTV_LOG(AnalyticsSource, zntv::log::kLevelDebug)
            << "Analytics request sent. type=" << type << ", packet=" << GetDebugString();
    } else {
        ZNTV_LOG(AnalyticsSource, zntv::log::kLevelDebug) << "Analytics request sent. type=" << type;
    }
}

}  // namespace zta::analytics
