// The shapes of one analytics HTTP request and its outcome, as the sinks see
// them. A sink gets a Request from its RequestProcessor, configures it on its
// own thread, and runs Execute from a task on the "Analytics" thread; the
// response callback then runs on that thread too.
//
// Requests and responses are made with boost::make_shared and held by
// boost::shared_ptr: a queued task keeps its request alive until the task has
// run and been destroyed. A Response is owned only through the shared pointer
// made for its concrete type, which is why it needs no virtual destructor.
// One request is used by one thread at a time.
#pragma once

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/unordered_map.hpp>
#include <string>

namespace zta::analytics::http {

// Header name to value; several entries of one name are all kept and all sent.
// The iteration order is not defined.
using HeaderMap = boost::unordered_multimap<std::string, std::string>;

// Method codes of CreateRequest; any other code sends kUnknownMethod as the method.
inline constexpr int kMethodGet = 0;
inline constexpr int kMethodPost = 1;
inline constexpr char kUnknownMethod[] = "Unknown HTTP Request";

// The method text of a method code.
const char* MethodText(int methodCode);

class Response {
  public:
    // The HTTP status of the transfer; 0 when none was received.
    virtual int GetResultCode() = 0;

  protected:
    ~Response() = default;
};

using ResponseCallback = boost::function<void(boost::shared_ptr<Response>)>;

class Request {
  public:
    virtual void Prepare() = 0;
    virtual void DisableRedirects() = 0;
    // Adds a header line; an earlier one of the same name stays.
    virtual void AddHeader(const std::string& name, const std::string& value) = 0;
    // Copies `length` bytes as the body.
    virtual void SetBody(const char* data, int length) = 0;
    // Performs the transfer on the calling thread, then calls `callback` (when
    // it is not empty) once with the outcome.
    virtual void Execute(const ResponseCallback& callback) = 0;
    virtual ~Request() = default;
};

}  // namespace zta::analytics::http
