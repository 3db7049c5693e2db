#pragma once

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>

#include "http/form_intake.h"
#include "http/routes.h"

namespace vocanta {

// One HTTP request as the connection hands it to the router.
struct LocalRequest {
  std::string method;                          // exactly as sent
  std::string path;                            // exactly as sent; never contains '?' or '%'
  std::map<std::string, std::string> headers;  // names lower-cased, values trimmed
  std::string origin;                          // the accepted "origin" header
  std::string body;                            // in-memory body; empty when spooled
  // The spooled body of an audio upload, or the file part of a form (`form`); the connection
  // deletes it after the handler returns.
  std::optional<std::filesystem::path> temporaryFile;
  // On a route that takes a form (http::takesForm) with a multipart content type: the form as
  // it was read while it arrived, or why its body was refused (then nothing of it was kept).
  std::optional<http::ReceivedForm> form;
  std::optional<std::string> formError;
  // Fires when the client closes its connection before the answer is sent (it no longer
  // waits); never fires for a request made without a connection.
  std::stop_token clientGone;
  // The route the connection matched the method and path to; empty for a request made
  // without a connection (then the router matches it itself).
  std::optional<http::RouteMatch> route;

  // The value of a header, or empty text when it is absent.
  std::string header(const std::string& lowerName) const;

  // Parses `body` as a JSON object. Throws LocalFailure(400, "Invalid JSON") for JSON that is
  // not an object, and nlohmann::json::parse_error (a generic failure) for text that is not JSON
  // or nests arrays and objects deeper than limits::kMaxJSONDepth.
  nlohmann::json json() const;
};

}  // namespace vocanta
