#include "agent/AgentTransport.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "agent/ClientSettings.h"
#include "core/net/InitializeCurl.h"
#include "core/util/StringUtil.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kUserAgent[] = "lanthor-agent/1.0";
constexpr int kHttpAttempts = 3;
constexpr int kPipeAttempts = 2;
constexpr int kNoHandleResult = 2;
constexpr int kNoReplyResult = -1;
constexpr uint32_t kStatusBytes = 4;
constexpr size_t kLineSize = 1024;  // what SNPrintf writes at most
constexpr size_t kKeptReplyCapacity = size_t{8} << 20;
constexpr curl_off_t kMaxReservedBody = curl_off_t{64} << 20;

// Pipe replies are collected in one buffer per thread that keeps its capacity:
// a thread that keeps asking for large replies does not fault fresh pages in
// for each of them. A buffer grown past kKeptReplyCapacity is given back.
std::string& ThreadReplyBuffer() {
    thread_local std::string buffer;
    return buffer;
}

// One attempt's reply body. Blocks are collected in a buffer that grows
// geometrically; the exactly sized reply body is made once at the end.
struct HttpAttempt {
    CURL* handle = nullptr;
    std::string body;
    std::chrono::milliseconds idleLimit{0};  // 0: none
    Clock::time_point lastMove;
    curl_off_t down = 0;
    curl_off_t up = 0;
    bool idle = false;

    void Start() {
        body.clear();
        lastMove = Clock::now();
        down = up = 0;
        idle = false;
    }

    static size_t OnBody(char* data, size_t size, size_t count, void* self) {
        auto* attempt = static_cast<HttpAttempt*>(self);
        const size_t n = size * count;
        if (attempt->body.empty()) {
            // An announced length is room made once (within reason: it is the peer's word).
            curl_off_t announced = -1;
            curl_easy_getinfo(attempt->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
            if (announced > 0 && announced <= kMaxReservedBody)
                attempt->body.reserve(static_cast<size_t>(announced));
        }
        attempt->body.append(data, n);
        return n;
    }

    // libcurl's own low-speed rule counts whole seconds; this one counts
    // milliseconds, looked at whenever libcurl reports progress.
    static int OnProgress(void* self, curl_off_t, curl_off_t downNow, curl_off_t, curl_off_t upNow) {
        auto* attempt = static_cast<HttpAttempt*>(self);
        const Clock::time_point now = Clock::now();
        if (downNow != attempt->down || upNow != attempt->up) {
            attempt->down = downNow;
            attempt->up = upNow;
            attempt->lastMove = now;
            return 0;
        }
        if (attempt->idleLimit.count() == 0 || now - attempt->lastMove < attempt->idleLimit)
            return 0;
        attempt->idle = true;
        return 1;  // ends the attempt
    }
};

curl_slist* AppendLine(curl_slist* list, const char* format, const char* name, const char* value) {
    char line[kLineSize];
    Corvanth::Util::SNPrintf(line, format, name, value);
    return curl_slist_append(list, line);
}

std::string BuildPipeMessage(const AgentRequest& request) {
    std::string message;
    message.reserve(std::strlen(request.method) + std::strlen(request.path) + request.bodyLength + 64);
    message.append(request.method);
    message.push_back('\0');
    message.append(request.path);
    message.push_back('\0');
    for (const auto& [name, value] : request.headers) {
        message.append(name);
        message.push_back(':');
        message.append(value);
        message.push_back('\n');
    }
    message.push_back('\0');
    if (request.bodyLength != 0)
        message.append(request.body, request.bodyLength);
    message.push_back('\0');
    return message;
}

}  // namespace

void AgentReplyBody::Resize(uint32_t length) {
    if (length == 0) {
        data_.reset();
        length_ = 0;
        return;
    }
    std::unique_ptr<char[]> grown(new char[length]);
    if (data_)
        std::memcpy(grown.get(), data_.get(), std::min(length, length_));
    data_ = std::move(grown);
    length_ = length;
}

void AgentReplyBody::Assign(const char* bytes, uint32_t length) {
    data_.reset();
    length_ = 0;
    Resize(length);
    if (length != 0)
        std::memcpy(data_.get(), bytes, length);
}

const char* GetAgentRequestUrl(AgentRequest& request) {
    if (request.host == nullptr)
        return request.path;
    if (request.url.empty()) {
        char url[kLineSize];
        Corvanth::Util::SNPrintf(url, "http://%s:%d%s", request.host, static_cast<int>(request.port),
                                 request.path);
        request.url = url;
    }
    return request.url.c_str();
}

const char* GetAgentRequestPipeName(AgentRequest& request, bool toggle) {
    if (toggle)
        request.usePipeNameWithoutPort = !request.usePipeNameWithoutPort;
    return request.usePipeNameWithoutPort ? request.pipeName.c_str() : request.pipeNameWithPort.c_str();
}

int SendAgentRequestHttp(AgentRequest& request, AgentReply& reply) {
    Corvanth::URL::InitializeCurl();
    CURL* handle = curl_easy_init();
    if (handle == nullptr)
        return kNoHandleResult;
    const Agent::ClientSettings settings = Agent::GetClientSettings();

    curl_easy_setopt(handle, CURLOPT_FAILONERROR, 0L);
    curl_easy_setopt(handle, CURLOPT_PROXY, "");  // never a proxy, not even the environment's
    curl_easy_setopt(handle, CURLOPT_URL, GetAgentRequestUrl(request));
    curl_easy_setopt(handle, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);

    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers)
        headers = AppendLine(headers, "%s: %s", name.c_str(), value.c_str());
    if (request.bodyLength != 0) {
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body);
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.bodyLength));
        headers = curl_slist_append(headers, "Content-Type: text/plain");
        // Without it a body over 1 MiB would wait for a "100 Continue" first;
        // the empty line itself is never sent.
        headers = curl_slist_append(headers, "Expect:");
    }
    if (headers != nullptr)
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);

    HttpAttempt attempt;
    attempt.handle = handle;
    attempt.idleLimit = std::chrono::milliseconds(settings.idleTimeoutMs);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &HttpAttempt::OnBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &attempt);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &HttpAttempt::OnProgress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &attempt);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connectTimeoutMs));
    // The caller is any thread: libcurl must not use signals for its timeouts.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);

    int result = CURLE_OK;
    for (int i = 0; i < kHttpAttempts; ++i) {
        // Each attempt starts from nothing: a fragment of a failed one must not
        // end up in front of the next one's body.
        attempt.Start();
        reply.status = 0;
        result = curl_easy_perform(handle);
        if (result == CURLE_ABORTED_BY_CALLBACK && attempt.idle)
            result = CURLE_OPERATION_TIMEDOUT;
        if (result == CURLE_OK)
            break;
    }

    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    reply.status = static_cast<int32_t>(status);
    reply.body.Assign(attempt.body.data(), static_cast<uint32_t>(attempt.body.size()));

    curl_slist_free_all(headers);
    curl_easy_cleanup(handle);
    return result;
}

int SendAgentRequestPipe(AgentRequest& request, AgentReply& reply) {
    const std::string message = BuildPipeMessage(request);
    const uint32_t idleMs = Agent::GetClientSettings().idleTimeoutMs;
    int result = kNoReplyResult;
    for (int i = 0; i < kPipeAttempts; ++i) {
        const char* name = GetAgentRequestPipeName(request, i > 0);
        reply.status = 0;
        reply.body.Resize(0);
        Transport::ClientDispatcher dispatcher(&reply, name, idleMs);
        dispatcher.QueueMessage(message);
        result = Corvanth::NamedPipe::RunClient(&dispatcher);
        if (result == 0 && dispatcher.ReplyArrived())
            return 0;
        if (result == 0)
            result = kNoReplyResult;  // the exchange ended without a usable reply
    }
    return result;
}

int SendAgentRequest(AgentRequest& request, AgentReply& reply) {
    switch (request.transport) {
        case kAgentTransportHttp:
            return SendAgentRequestHttp(request, reply) == 0 ? 1 : 2;
        case kAgentTransportPipe:
            return SendAgentRequestPipe(request, reply) == 0 ? 1 : 2;
        case kAgentTransportHttpThenPipe:
            if (SendAgentRequestHttp(request, reply) == 0)
                return 1;
            return SendAgentRequestPipe(request, reply) == 0 ? 1 : 2;
        case kAgentTransportPipeThenHttp:
            if (SendAgentRequestPipe(request, reply) == 0)
                return 1;
            return SendAgentRequestHttp(request, reply) == 0 ? 1 : 2;
        default:
            return 0;
    }
}

namespace Transport {

ClientDispatcher::ClientDispatcher(AgentReply* reply, const char* pipeName, uint32_t idleTimeoutMs)
    : accumulated_(ThreadReplyBuffer()), reply_(reply), pipeName_(pipeName), idleTimeoutMs_(idleTimeoutMs) {
    accumulated_.clear();
}

ClientDispatcher::~ClientDispatcher() {
    accumulated_.clear();
    if (accumulated_.capacity() > kKeptReplyCapacity)
        std::string().swap(accumulated_);
}

void ClientDispatcher::QueueMessage(std::string message) {
    message_ = std::move(message);
}

void ClientDispatcher::OnData(const char* bytes, uint32_t length, bool isLast) {
    accumulated_.append(bytes, length);
    if (!isLast)
        return;
    keepRunning_ = false;
    if (accumulated_.size() < kStatusBytes)
        return;  // no status word: not a reply
    int32_t status;
    std::memcpy(&status, accumulated_.data(), sizeof status);
    uint32_t bodyLength = static_cast<uint32_t>(accumulated_.size() - kStatusBytes);
    if (bodyLength != 0 && accumulated_.back() == '\0')
        --bodyLength;
    reply_->status = status;
    reply_->body.Assign(accumulated_.data() + kStatusBytes, bodyLength);
    replied_ = true;
}

void ClientDispatcher::NextMessage(std::string& message) {
    message = std::move(message_);
    message_.clear();
    sent_ = true;
}

bool ClientDispatcher::KeepRunning() {
    // One message only: a reply that never came must not make the client send
    // again, and there is nothing left to send.
    return keepRunning_ && !sent_;
}

const char* ClientDispatcher::PipeName() {
    return pipeName_;
}

void ClientDispatcher::ReportError(const char*, const char*, int) {}

uint32_t ClientDispatcher::IdleTimeoutMs() {
    return idleTimeoutMs_;
}

}  // namespace Transport
