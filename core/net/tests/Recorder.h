// A DownloadCallback for tests: configurable request slots, and a record of every
// response slot in the order it was called.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/net/DownloadCallback.h"

namespace Corvanth::URL::test {

// The request fields are plain and read without a lock, so a test sets them before it starts the
// download. What the response slots record is guarded by mu_, because an asynchronous request
// calls them from another thread while the test waits or reads.
class Recorder : public DownloadCallback {
  public:
    explicit Recorder(bool synchronous) : synchronous_(synchronous) {}

    // Request description.
    bool wantsBody = true;
    unsigned timeoutMs = 10000;
    DownloadRange range;
    std::optional<std::string> method;  // unset: the default slot
    std::optional<std::string> postData;
    std::optional<std::string> contentType;
    std::optional<std::string> authorization;
    std::optional<std::string> ifModifiedSince;
    std::optional<std::string> userAgent;  // unset: the default slot
    bool noUserAgent = false;              // answers null instead
    std::optional<std::map<std::string, std::string>> headers;
    DownloadCookie cookie;
    bool disableCookies = false;
    bool refuseData = false;
    bool cancelAfterData = false;

    // What the response slots saw.
    std::vector<std::string> Calls() {
        // Returns a copy made under the lock, so the test can go through it while later slots
        // still append.
        std::lock_guard lock(mu_);
        return calls_;
    }
    std::string Body() {
        std::lock_guard lock(mu_);
        return body_;
    }
    int DataCalls() {
        std::lock_guard lock(mu_);
        return dataCalls_;
    }
    int Result() {
        std::lock_guard lock(mu_);
        return result_;
    }
    // Waits for OnComplete (asynchronous requests); false when it did not come in 20 s.
    bool AwaitCompletion() {
        std::unique_lock lock(mu_);
        // The predicate is tested before sleeping, so a completion that came before this call
        // returns true at once.
        return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return result_ != -1; });
    }

    const char* IfModifiedSince() override { return ifModifiedSince ? ifModifiedSince->c_str() : nullptr; }
    bool WantsBody() override { return wantsBody; }
    void OnLastModified(const char* value) override { Record("LastModified(" + std::string(value) + ")"); }
    void OnContentLength(int64_t length) override { Record("ContentLength(" + std::to_string(length) + ")"); }
    void OnResponseOk() override { Record("ResponseOk"); }
    void OnStatusCode(int status) override { Record("Status(" + std::to_string(status) + ")"); }
    unsigned TimeoutMs() override { return timeoutMs; }
    DownloadRange Range() override { return range; }
    const char* Authorization() override { return authorization ? authorization->c_str() : nullptr; }
    // Hands out the address of the field's own map, not a copy: changes made through the pointer
    // show in headers.
    std::map<std::string, std::string>* Headers() override { return headers ? &*headers : nullptr; }
    bool IsCancelled() override {
        std::lock_guard lock(mu_);
        // Stays false until OnData has run once, so a cancelled request has at least one chunk in
        // its record.
        return cancelAfterData && dataCalls_ > 0;
    }
    bool IsSynchronous() override { return synchronous_; }
    // Waits for OnComplete, as the system's callbacks do.
    void WaitForCompletion() override {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, std::chrono::seconds(20), [&] { return result_ != -1; });
        // Pushed directly, since mu_ is already held and Record would both lock it again and fail
        // its check after a completion. The entry is added after a timeout too; Result() is then
        // still -1.
        calls_.push_back("Wait");
    }
    const char* PostData() override { return postData ? postData->c_str() : nullptr; }
    const char* ContentType() override { return contentType ? contentType->c_str() : nullptr; }
    const char* Method() override { return method ? method->c_str() : DownloadCallback::Method(); }
    const char* UserAgent() override {
        if (noUserAgent)
            return nullptr;
        return userAgent ? userAgent->c_str() : DownloadCallback::UserAgent();
    }
    DownloadCookie Cookie() override { return cookie; }
    bool DisableCookies() override { return disableCookies; }
    bool OnData(const char* data, int length) override {
        std::lock_guard lock(mu_);
        // Consecutive chunks are one entry: their number depends on the network.
        if (calls_.empty() || calls_.back() != "Data")
            calls_.push_back("Data");
        // Counts chunks where calls_ merges them: three in a row give one "Data" entry but raise
        // this by 3.
        dataCalls_++;
        body_.append(data, static_cast<size_t>(length));
        // The bytes are stored before the answer, so Body() includes the chunk that was refused.
        return !refuseData;
    }
    void OnComplete(int result) override {
        std::lock_guard lock(mu_);
        EXPECT_EQ(result_, -1) << "a second OnComplete";
        calls_.push_back("Complete(" + std::to_string(result) + ")");
        result_ = result;
        // Notifying with mu_ held keeps a waiter from returning, and its test from destroying the
        // condition variable, before notify_all is done.
        cv_.notify_all();
    }

  private:
    // Takes mu_ itself, and the mutex is not recursive, so callers must not hold it.
    void Record(const std::string& call) {
        std::lock_guard lock(mu_);
        EXPECT_EQ(result_, -1) << call << " after OnComplete";
        calls_.push_back(call);
    }

    const bool synchronous_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> calls_;
    std::string body_;
    int dataCalls_ = 0;
    // -1 stands for not completed yet: the waits and the order checks all rest on it, so a
    // completion with -1 would go unnoticed.
    int result_ = -1;
};

}  // namespace Corvanth::URL::test
