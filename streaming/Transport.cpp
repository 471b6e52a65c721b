/*
 * Fetches a byte range of a remote file into the caller's memory, from a file or an HTTP URL. With
 * a transport item, the remote file is a row of numbered objects in which each unit of data is
 * followed by an MD5 trailer. AlignRangeToUnits turns the data range into a range of that stream,
 * BuildSplitParts cuts it into one request per object, and FetchFromHttp downloads the parts, has
 * VerifyAndStripTrailers check them and copies the wanted bytes out. Without a transport item the
 * range is requested from one plain object.
 */
#include "streaming/Transport.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "core/debug/ThreadErrorState.h"
#include "core/file/File.h"
#include "core/thread/ThreadLocalStorage.h"
#include "core/util/MD5.h"
#include "core/util/NumberText.h"
#include "streaming/HttpCallback.h"
#include "streaming/StreamingSettings.h"
#include "streaming/TransportHttpCallback.h"
#include "streaming/internal/TransportPause.h"

namespace Corvanth::Streaming::Transport {
namespace {

// Why the last attempt of a fetch failed.
enum FetchState {
    // The starting state, which remains when there was nothing to request; its text is the default
    // "Unknown error".
    kStateNoParts = 0,
    kStateNotStarted = 1,
    kStateShort = 2,
    kStateDownloadFailed = 3,
    kStateChecksum = 4,
    kStateCopiedShort = 5,
};

// Each thread that downloads gets its own string, kept between fetches so that its memory can be
// reused. Its contents last only until the thread's next fetch.
constinit ThreadLocalStorage::Slot g_bufferSlot;

void* MakeBuffer(void*) {
    return new std::string;
}

void FreeBuffer(void* buffer) {
    delete static_cast<std::string*>(buffer);
}

std::string* ThreadBuffer() {
    return static_cast<std::string*>(
        ThreadLocalStorage::GetOrCreate(&g_bufferSlot, MakeBuffer, nullptr, FreeBuffer));
}

// Whether the answer is the range asked for: a partial answer, or the whole
// object when the range starts at its first byte. A server that ignores Range
// answers 200 from byte 0; anywhere else those would be the wrong bytes.
bool IsRangeAnswer(int status, int64_t start) {
    return status == 206 || (status == 200 && start == 0);
}

const char* FetchStateText(int state, int result) {
    switch (state) {
        case kStateNotStarted:
            return "DownloadURL failed with no error";
        case kStateShort:
            return "Downloaded smaller than expected";
        case kStateDownloadFailed:
            if (result == URL::DOWNLOAD_TIMEOUT)
                return "DownloadURL failed - Timed out";
            if (result == URL::DOWNLOAD_NOT_FOUND)
                return "DownloadURL failed - File not found";
            return "DownloadURL failed";
        case kStateChecksum:
            return "MD5 check failed";
        case kStateCopiedShort:
            return "Copied smaller than expected";
        default:
            return "Unknown error";
    }
}

// The callback is shared by all parts, so the result and status posted are those of the last
// attempt made. A missing object gives the state text, the URL and then "(404)".
void PostFetchFailure(int state, const TransportRequest& request, const TransportHttpCallback& callback) {
    std::string message = FetchStateText(state, callback.result);
    message += " - ";
    message += request.url;
    message += " (";
    message += std::to_string(callback.status);
    message += ")";
    Debug::PostError(callback.result, message.c_str(), kFetchFailureSeverity);
}

}  // namespace

// ---- Settings -------------------------------------------------------------------

TransportSettings& TransportSettings::Get() {
    static TransportSettings settings;
    return settings;
}

void TransportSettings::SetCookie(const char* name, const char* value) {
    // One lock covers both halves, so a reader cannot see a new name with an old value. A null
    // argument leaves its half unchanged.
    std::lock_guard lock(cookieMutex_);
    if (name)
        cookieName_ = name;
    if (value)
        cookieValue_ = value;
}

TransportSettings::CookiePair TransportSettings::Cookie() const {
    std::lock_guard lock(cookieMutex_);
    return {cookieName_, cookieValue_};
}

// ---- Unit arithmetic --------------------------------------------------------------

int32_t AlignRangeToUnits(int64_t* offset, int64_t* end, int32_t unitSize, int64_t fileSize) {
    // Both ends are inclusive. Taking T for kTrailerSize, with units of 100 in a file of 1000, the
    // data range 150 to 249 becomes the stream range 100+T to 299+3T. The result 50 is the
    // distance from the start of the first unit to the first wanted byte.
    const int64_t m = unitSize;
    const int64_t o = *offset;
    const int32_t skip = static_cast<int32_t>(o % m);
    const int64_t units = *end / m + 1;  // up to and including the unit of the last byte
    // The last unit of a file may be short, so its data ends at the file's last byte and not at
    // the unit's full length.
    const int64_t last = std::min(units * m - 1, fileSize - 1);
    *offset = (o - skip) + (o / m) * kTrailerSize;
    *end = last + units * kTrailerSize;
    return skip;
}

void BuildSplitParts(const std::string& remotePath, int64_t streamStart, int64_t streamEnd, int32_t skip,
                     int32_t splitSize, int32_t unitSize, int32_t length, std::vector<SplitPart>* parts) {
    parts->clear();
    // An empty list is the sign of failure. The split size must be a multiple of the unit size so
    // that no unit lies across two objects.
    if (unitSize <= 0 || splitSize <= 0 || splitSize % unitSize != 0 || length <= 0 || streamStart < 0 ||
        streamEnd < streamStart || skip < 0 || skip >= unitSize)
        return;
    const int64_t m = unitSize;
    const int64_t s = splitSize;
    const int64_t unitBytes = m + kTrailerSize;
    // The stream length of a full object: its data plus one trailer per unit, so 200+2T for a
    // split size of 200 and units of 100.
    const int64_t p = s + (s / m) * kTrailerSize;
    const int64_t first = streamStart / p;
    const int64_t last = streamEnd / p;
    // The data offset of the range's first byte, from the unit the stream range starts at.
    const int64_t rangeData = first * s + (streamStart % p) / unitBytes * m + skip;
    const int64_t rangeEnd = rangeData + length;  // exclusive
    int64_t copied = 0;
    // With objects of 200 and units of 100, the stream range 100+T to 299+3T with skip 50 and
    // length 100 gives two parts. Object 0 is read from 100+T to 199+2T, skips 50 and supplies 50
    // bytes at copy offset 0. Object 1 is read from 0 to 99+T, skips nothing and supplies 50 bytes
    // at copy offset 50.
    for (int64_t k = first; k <= last; ++k) {
        SplitPart part;
        part.name = remotePath + "." + std::to_string(k);
        part.start = k == first ? streamStart % p : 0;
        part.end = k == last ? streamEnd % p : p - 1;
        const int64_t dataBegin = k == first ? rangeData : k * s;
        const int64_t dataEnd = std::min(rangeEnd, (k + 1) * s);
        if (dataEnd <= dataBegin || part.end < part.start) {
            parts->clear();  // a stream range that does not hold the data range
            return;
        }
        part.length = static_cast<int32_t>(dataEnd - dataBegin);
        part.skip = k == first ? skip : 0;
        part.copyOffset = static_cast<int32_t>(dataBegin - rangeData);
        copied += part.length;
        parts->push_back(std::move(part));
    }
    // The parts must cover the requested length exactly, or the list is emptied and the fetch has
    // nothing to ask for.
    if (copied != length)
        parts->clear();
}

// Checks the units in order and closes the gaps left by their trailers within the same buffer.
// With units of 100, a buffer of 250+3T holds units of 100, 100 and 50 and yields a data length of
// 250. The buffer keeps its size, so bytes past that length are leftovers. On failure the data
// length is 0 and earlier units may already have moved.
bool VerifyAndStripTrailers(std::string& buffer, int32_t unitSize, int64_t* dataLength) {
    if (dataLength)
        *dataLength = 0;
    if (buffer.empty() || unitSize <= 0)
        return false;
    const size_t m = static_cast<size_t>(unitSize);
    const size_t n = buffer.size();
    char* bytes = buffer.data();
    size_t at = 0;
    size_t out = 0;
    while (at < n) {
        const size_t left = n - at;
        if (left <= static_cast<size_t>(kTrailerSize))
            return false;  // no room for data and its trailer
        // A unit is full when the rest holds a whole unit and its trailer; otherwise what is left,
        // less one trailer, is the short last unit.
        const size_t d = left >= m + kTrailerSize ? m : left - kTrailerSize;
        uint8_t actual[16];
        Util::MD5::Compute(actual, bytes + at, d);
        uint8_t expected[16] = {};
        Util::HexToDigest(expected, bytes + at + d);
        if (std::memcmp(actual, expected, sizeof actual) != 0)
            return false;
        // The regions can overlap, hence memmove. The data moves towards the front, so units that
        // have not been checked yet are not overwritten.
        if (out != at)
            std::memmove(bytes + out, bytes + at, d);
        out += d;
        at += d + kTrailerSize;
    }
    if (dataLength)
        *dataLength = static_cast<int64_t>(out);
    return true;
}

// ---- Fetches ----------------------------------------------------------------------

bool FetchRange(const TransportRequest& request, void* destination, int64_t fileSize, int64_t offset,
                int32_t length) {
    if (AreStreamingDownloadsDisabled())
        return false;
    const char* url = request.url.c_str();
    // The scheme is compared without regard to case. A URL with any other scheme fails without
    // posting an error.
    if (strncasecmp(url, "file://", 7) == 0)
        return FetchFromFile(request, destination, fileSize, offset, length);
    if (strncasecmp(url, "http://", 7) == 0)
        return FetchFromHttp(request, destination, fileSize, offset, length);
    return false;
}

// The file size is not needed here: a range that runs past the end comes back with a short count,
// which is a failure.
bool FetchFromFile(const TransportRequest& request, void* destination, int64_t, int64_t offset,
                   int32_t length) {
    if (request.url.size() < 7 || offset < 0 || length < 0)
        return false;
    const std::string path = request.url.substr(7);
    File::FileHandle* handle = nullptr;
    if (!File::Open(path.c_str(), File::OpenFlag::ReadExisting, &handle))
        return false;
    uint32_t count = static_cast<uint32_t>(length);
    const bool ok = File::ReadAt(handle, destination, static_cast<uint64_t>(offset), &count) &&
                    count == static_cast<uint32_t>(length);
    File::Close(handle);
    return ok;
}

bool FetchFromHttp(const TransportRequest& request, void* destination, int64_t fileSize, int64_t offset,
                   int32_t length) {
    const Manifests::TransportItem* transport = request.transport;
    const int32_t unitSize = transport ? transport->md5Size : 0;
    const int32_t splitSize = transport ? transport->splitSize : 0;

    std::vector<SplitPart> parts;
    // Written as a subtraction so that a large offset cannot overflow a sum. A range outside the
    // file leaves the part list empty, and the fetch ends in the failure report.
    const bool rangeInFile = offset >= 0 && length > 0 && offset <= fileSize - length;
    if (rangeInFile && !transport) {
        SplitPart whole;
        whole.name = request.remotePath;
        whole.start = offset;
        whole.end = offset + length - 1;
        whole.length = length;
        parts.push_back(std::move(whole));
    } else if (rangeInFile && unitSize > 0 && splitSize > 0 && splitSize % unitSize == 0) {
        // AlignRangeToUnits changes its arguments, so it works on copies; the caller's offset
        // stays as it was.
        int64_t streamStart = offset;
        int64_t streamEnd = offset + length - 1;
        const int32_t skip = AlignRangeToUnits(&streamStart, &streamEnd, unitSize, fileSize);
        BuildSplitParts(request.remotePath, streamStart, streamEnd, skip, splitSize, unitSize, length,
                        &parts);
    }

    // Room for the largest object asked for; the buffer grows past it if need be.
    int64_t capacity = 0;
    for (const SplitPart& part : parts)
        capacity = std::max(capacity, part.end - part.start + 1);
    std::string fallback;
    std::string* buffer = ThreadBuffer();
    // A local string stands in when the thread has no buffer, so the fetch can still go on.
    if (!buffer)
        buffer = &fallback;
    TransportHttpCallback callback(capacity, buffer);
    TransportSettings& settings = TransportSettings::Get();

    char* out = static_cast<char*>(destination);
    int state = kStateNoParts;
    bool partDone = false;
    int64_t copied = 0;
    for (const SplitPart& part : parts) {
        callback.Reset();
        callback.SetRange(part.start, part.end);
        // Read anew for each part, so a changed cookie applies from the next part on. It is sent
        // only when both name and value are set.
        const TransportSettings::CookiePair cookie = settings.Cookie();
        if (!cookie.name.empty() && !cookie.value.empty())
            callback.SetCookie(cookie.name, cookie.value);
        partDone = false;
        for (int32_t attempt = 0; attempt < request.maxAttempts; ++attempt) {
            // The first attempt starts from the reset above. Range and cookie are set once per
            // part, so a retry relies on Reset leaving them in place.
            if (attempt > 0)
                callback.Reset();
            if (!System_Streaming::DownloadFromServers(request.servers, part.name.c_str(), &callback,
                                                       GetServerWaitMs())) {
                state = kStateNotStarted;
                // A download that could not start or that failed is retried after a pause, while a
                // wrong size or checksum is retried at once.
                internal::TransportPause(kRetryPauseMs);
                continue;
            }
            // A synchronous callback has already finished when DownloadFromServers returns.
            if (!callback.synchronous)
                callback.WaitForCompletion();
            if (!callback.success || !IsRangeAnswer(callback.status, part.start)) {
                state = kStateDownloadFailed;
                internal::TransportPause(kRetryPauseMs);
                continue;
            }
            // Also turns away a whole object sent in answer to a shorter range: bytes 0 to 99 of a
            // 300-byte object, answered with status 200, arrive as 300 bytes instead of 100.
            if (static_cast<int64_t>(buffer->size()) != part.end - part.start + 1) {
                state = kStateShort;
                continue;
            }
            int64_t data = static_cast<int64_t>(buffer->size());
            // Trailers are stripped before the skip is applied, because the skip counts data bytes
            // from the start of the first unit.
            if (transport && !VerifyAndStripTrailers(*buffer, unitSize, &data)) {
                state = kStateChecksum;
                continue;
            }
            if (static_cast<int64_t>(part.skip) + part.length > data) {
                state = kStateShort;  // the object holds less data than its range promised
                continue;
            }
            // Copying waits until the checks have passed, so a rejected attempt leaves the
            // destination alone. The copy offset puts the part in its place even if an earlier
            // part failed.
            std::memcpy(out + part.copyOffset, buffer->data() + part.skip, static_cast<size_t>(part.length));
            copied += part.length;
            partDone = true;
            break;
        }
        // A part that failed does not stop the fetch: the next one is asked all
        // the same, and the fetch fails at its end.
    }

    // The flag speaks only for the last part, and the byte sum covers the earlier ones. If the
    // first of two 50-byte parts failed, 50 of 100 bytes are copied and the state becomes
    // kStateCopiedShort; if the last one failed, its own state is reported. After a failure the
    // destination may hold the parts that succeeded.
    if (partDone && copied == length)
        return true;
    if (partDone)
        state = kStateCopiedShort;
    PostFetchFailure(state, request, callback);
    return false;
}

}  // namespace Corvanth::Streaming::Transport
