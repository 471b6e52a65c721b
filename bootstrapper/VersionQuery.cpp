/*
 * Sends version records to a server as XML and matches the reply to the records asked about.
 * PostVersionQuery builds the request once and gives it to one HttpPostCallback, which collects
 * body, status and result over repeated attempts. The first successful attempt passes its body to
 * a VersionReplyReader, whose static handlers expat calls during Parse. The reader moves each
 * record from pending_ to answers_ as its element arrives, and CopyAnswers runs only after a parse
 * that succeeded.
 */
#include "bootstrapper/VersionQuery.h"

#include <expat.h>

#include <algorithm>
#include <cstring>

#include "BootstrapperAnalytics/AnalyticsEvents.h"
#include "core/log/Log.h"
#include "core/net/DownloadURL.h"
#include "core/thread/Event.h"
#include "platform/Environment.h"

namespace Bootstrapper {
namespace {

using zntv::log::kLevelDebug;
using zntv::log::MainSource;

constexpr char kQueryProgram[] = "CLNT";
constexpr int kAttempts = 10;
constexpr size_t kResponseReserve = 4096;
constexpr char kRecordElement[] = "record";
constexpr char kProgramAttribute[] = "program";
constexpr char kComponentAttribute[] = "component";

// One POST of the query; the same callback serves every attempt.
class HttpPostCallback final : public Corvanth::URL::DownloadCallback {
  public:
    explicit HttpPostCallback(std::string body)
        : timeout_(zn::platform::GetMillisecondsSetting(zn::platform::Setting::kPatchQueryTimeoutMs)),
          body_(std::move(body)) {
        completion_.Create();
        response_.reserve(kResponseReserve);
    }

    bool WantsBody() override { return true; }
    void OnStatusCode(int status) override { status_ = status; }
    unsigned TimeoutMs() override { return timeout_; }
    bool IsSynchronous() override { return true; }
    void WaitForCompletion() override { completion_.Wait(); }
    // The pointer stays valid for every attempt because body_ is not changed after construction.
    const char* PostData() override { return body_.c_str(); }
    const char* ContentType() override { return "text/html"; }
    Corvanth::URL::DownloadCookie Cookie() override { return {}; }
    bool OnData(const char* data, int length) override {
        // The body may come in several pieces, so each is appended by length, without relying on a
        // NUL.
        response_.append(data, static_cast<size_t>(length));
        received_ += length;
        return true;
    }
    void OnComplete(int result) override {
        // The result is stored before the signal, so whoever wakes from WaitForCompletion finds it
        // set.
        result_ = result;
        completion_.Signal();
    }

    // What a failed attempt leaves: no answer. The status stays: it is the
    // last one any attempt received.
    void ClearResponse() {
        response_.clear();
        received_ = 0;
    }

    const std::string& response() const { return response_; }
    int result() const { return result_; }
    int status() const { return status_; }

  private:
    Corvanth::Lock::Event completion_;
    std::string response_;
    int received_ = 0;
    int result_ = 0;
    unsigned timeout_;
    std::string body_;
    int status_ = 0;
};

}  // namespace

FourCC::FourCC(const char* text) {
    if (text == nullptr)
        return;
    // Longer text is cut, so "Agent" becomes "Agen". The fifth byte is not written and stays NUL,
    // which keeps bytes_ a C string.
    for (int i = 0; i < 4 && text[i] != '\0'; ++i)
        bytes_[i] = text[i];
}

std::string FourCC::ToString() const {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        if (bytes_[i] != '\0')
            text += bytes_[i];
    }
    return text;
}

uint32_t FourCC::Value() const {
    auto byte = [this](int i) {
        return static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(bytes_[i])));
    };
    // "cdn" gives 0x63646E00. With characters below 0x80 the four bytes do not overlap, so the
    // comparison operators, which use this value, order codes as text would.
    return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

bool FourCC::Is(const char* text) const {
    // Five bytes are compared, the closing NUL included, so "Agnts" does not match the code
    // "Agnt".
    return text != nullptr && std::strncmp(bytes_, text, sizeof bytes_) == 0;
}

std::string BuildVersionQuery(const std::string& program, const std::vector<VersionRecord>& records) {
    std::string text = "<version program=\"" + program + "\">";
    for (const VersionRecord& r : records) {
        // The record's value member is not sent; only program, component and version go out.
        text += "<record program=\"" + r.program.ToString() + "\" component=\"" + r.component.ToString() +
                "\" version=\"" + r.version + "\" />";
    }
    text += "</version>";
    return text;
}

bool PostVersionQuery(int& result, const std::string& url, const std::vector<VersionRecord>& records,
                      VersionAnswers& answers) {
    const std::string request = BuildVersionQuery(kQueryProgram, records);
    HttpPostCallback callback(request);
    bool succeeded = false;
    int attempts = 0;
    while (attempts < kAttempts && !succeeded) {
        ++attempts;
        const bool done = Corvanth::URL::DownloadURL(url.c_str(), &callback);
        result = callback.result();
        // Both tests are needed: result_ starts at 0 and is not reset between attempts, so alone
        // it could pass for success when OnComplete was not called.
        if (done && result == Corvanth::URL::DOWNLOAD_OK) {
            succeeded = true;
            // A completed download ends the loop even when its body is empty or does not parse, so
            // a true return does not promise any answers.
            if (!callback.response().empty()) {
                VersionReplyReader reader(records);
                if (reader.Parse(callback.response()))
                    reader.CopyAnswers(answers);
            }
        } else {
            // Without this, part of a failed attempt's body would stand in front of the next
            // attempt's reply.
            callback.ClearResponse();
        }
    }
    if (!succeeded) {
        // An HTTP status seen in any attempt is preferred over the download code: a last status of
        // 503 gives "http_patch_status_503", even if later attempts received none.
        const std::string message = callback.status() != 0
                                        ? "http_patch_status_" + std::to_string(callback.status())
                                        : "http_patch_error_" + std::to_string(callback.result());
        zta::analytics::ReportErrorString(zta::analytics::ERROR_INVISIBLE, message, url);
    }
    std::string logged = callback.response();
    // Line feeds are taken out of the copy so that the reply is logged on one line.
    logged.erase(std::remove(logged.begin(), logged.end(), '\n'), logged.end());
    ZNTV_LOG(MainSource, kLevelDebug) << "Post to patch service " << (succeeded ? "succeeded" : "failed")
                                      << " after " << attempts << " attempts."
                                      << " url=" << url << " status=" << callback.result();
    ZNTV_LOG(MainSource, kLevelDebug) << "Version query post data: " << request;
    ZNTV_LOG(MainSource, kLevelDebug) << "Version query response: " << logged;
    return succeeded;
}

bool VersionReplyReader::Parse(const std::string& text) {
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (parser == nullptr)
        return false;
    // A reset clears the parser's handlers, so it has to come before they are set.
    XML_ParserReset(parser, nullptr);
    XML_SetUserData(parser, this);
    XML_SetElementHandler(parser, &VersionReplyReader::OnStart, &VersionReplyReader::OnEnd);
    XML_SetCharacterDataHandler(parser, &VersionReplyReader::OnText);
    currentProgram_.clear();
    currentRecord_ = nullptr;
    // The final argument marks the text as complete, so expat reports an unclosed element as an
    // error. The handlers run inside this call.
    const bool ok = XML_Parse(parser, text.c_str(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(parser);
    // Malformed text can stop the parse inside a record, before OnEnd has cleared the pointer.
    currentRecord_ = nullptr;
    return ok;
}

void VersionReplyReader::OnStart(void* self, const char* name, const char** attributes) {
    auto* reader = static_cast<VersionReplyReader*>(self);
    if (std::strcmp(name, kRecordElement) != 0)
        return;
    // Expat passes names and values alternately and ends the list with null, hence the step of
    // two.
    for (const char** a = attributes; a[0] != nullptr; a += 2) {
        if (std::strcmp(a[0], kProgramAttribute) == 0) {
            reader->currentProgram_ = a[1];
        } else if (std::strcmp(a[0], kComponentAttribute) == 0 && !reader->currentProgram_.empty()) {
            auto& pending = reader->pending_;
            // Codes are compared as full strings. Turning the attribute into a FourCC would cut it
            // to four characters and let a longer name match.
            auto it = std::find_if(pending.begin(), pending.end(), [&](const VersionRecord& r) {
                return r.program.ToString() == reader->currentProgram_ && r.component.ToString() == a[1];
            });
            if (it != pending.end()) {
                // The entry is made before the erase because the erase invalidates the iterator.
                // The pointer stays good because std::map does not move its elements when others
                // are added. A record without text keeps an empty answer.
                reader->currentRecord_ = &reader->answers_.emplace(*it, std::string()).first->second;
                pending.erase(it);
            }
        }
    }
}

void VersionReplyReader::OnEnd(void* self, const char* name) {
    auto* reader = static_cast<VersionReplyReader*>(self);
    if (std::strcmp(name, kRecordElement) == 0) {
        // Clearing both makes text between records go nowhere and keeps the next record from
        // inheriting this program.
        reader->currentProgram_.clear();
        reader->currentRecord_ = nullptr;
    }
}

void VersionReplyReader::OnText(void* self, const char* text, int length) {
    auto* reader = static_cast<VersionReplyReader*>(self);
    // Expat can deliver a line break as a piece of its own. Since the assignment below replaces
    // the value, such a piece would otherwise overwrite the answer.
    if (text == nullptr || length <= 0 || text[0] == '\n' || text[0] == '\r')
        return;
    if (reader->currentRecord_ != nullptr)
        reader->currentRecord_->assign(text, static_cast<size_t>(length));
}

}  // namespace Bootstrapper
