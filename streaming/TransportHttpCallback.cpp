/*
 * Collects the body of one ranged download at a time in a string it borrows. Reset and SetRange
 * must precede an attempt, because OnData works out the remaining room from the range and the
 * bytes counted so far. Excess data raises `overflow`, which the downloader sees through
 * IsCancelled; OnComplete then settles `success` and wakes the waiter.
 */
#include "streaming/TransportHttpCallback.h"

#include <algorithm>

#include "streaming/Transport.h"

namespace Corvanth::Streaming::Transport {

TransportHttpCallback::TransportHttpCallback(int64_t capacity, std::string* buffer)
    : buffer(buffer),
      timeoutMs(TransportSettings::Get().TimeoutMs()),
      // Once per fetch: whether the fetch waits for `done` must agree with what
      // the download was told, or it would wait for nothing or not at all.
      synchronous(TransportSettings::Get().Synchronous()) {
    // A negative capacity cast to size_t would become a huge reservation.
    if (capacity > 0)
        buffer->reserve(static_cast<size_t>(capacity));
    buffer->clear();
    done.Create();
}

TransportHttpCallback::~TransportHttpCallback() {
    done.Close();
}

void TransportHttpCallback::WaitForCompletion() {
    done.Wait();
}

URL::DownloadCookie TransportHttpCallback::Cookie() {
    if (cookieName.empty() || cookieValue.empty())
        return {};
    return {cookieName.c_str(), cookieValue.c_str()};
}

bool TransportHttpCallback::OnData(const char* data, int count) {
    // Both ends are inclusive: with range 0 to 99 and 60 bytes received, room is 40, so a chunk of
    // 50 appends 40 and sets `overflow`.
    const int64_t room = rangeEnd - rangeStart + 1 - received;
    if (room <= 0)
        overflow = true;
    if (count > 0) {
        const int64_t n = std::max<int64_t>(0, std::min<int64_t>(count, room));
        buffer->append(data, static_cast<size_t>(n));
        received += n;
        if (n != count)
            overflow = true;  // IsCancelled now ends the transfer
    }
    return true;
}

void TransportHttpCallback::OnComplete(int code) {
    result = code;
    switch (code) {
        case URL::DOWNLOAD_OK:
        case URL::DOWNLOAD_CANCELLED:
            success = true;
            break;
        case URL::DOWNLOAD_NOT_MODIFIED:
            break;
        default:
            if (code >= 1 && code <= 12)
                success = false;
            break;
    }
    // Signalled last, since the woken thread may read the fields or destroy this object at once.
    done.Signal();
}

void TransportHttpCallback::SetRange(int64_t start, int64_t end) {
    rangeStart = start;
    rangeEnd = end;
}

void TransportHttpCallback::SetCookie(const std::string& name, const std::string& value) {
    cookieName = name;
    cookieValue = value;
}

// Keeps range, cookie and timeout, so the same part can be asked again.
void TransportHttpCallback::Reset() {
    buffer->clear();
    received = 0;
    overflow = false;
    success = false;
}

}  // namespace Corvanth::Streaming::Transport
