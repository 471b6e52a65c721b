/*
 * Collects a response body in memory and lets the owner block on an event until the download has
 * ended, and forwards downloads over a server list to the core.
 */
#include "streaming/HttpCallback.h"

namespace System_Streaming {

HttpCallback::HttpCallback() {
    done.Create();
    text.reserve(1024);
}

HttpCallback::~HttpCallback() {
    done.Close();
}

void HttpCallback::WaitForCompletion() {
    done.Wait();
}

bool HttpCallback::OnData(const char* data, int length) {
    if (length > 0) {
        text.append(data, static_cast<size_t>(length));
        received += length;
    }
    return true;
}

void HttpCallback::OnComplete(int code) {
    // Stored before the signal, so that a thread woken from WaitForCompletion finds the final
    // code.
    result = code;
    done.Signal();
}

bool DownloadFromServers(Corvanth::URL::ServerList* list, const char* path,
                         Corvanth::URL::DownloadCallback* callback, unsigned waitMs) {
    // The core carries the loop; streaming never skips servers tried before.
    return Corvanth::URL::DownloadFromServers(list, path, callback, nullptr, waitMs);
}

}  // namespace System_Streaming
