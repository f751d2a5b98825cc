// API errors: the HTTP status and the Status object the server answered
// with, attached to plova::Error. Transport failures carry no StatusError.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace plova::kube {

struct StatusError {
  int code = 0;
  std::string reason;   // "AlreadyExists", "Conflict", "NotFound", "Forbidden", ...
  std::string message;  // the Status message, also the error's text
};

// The error for a non-success answer: its text is the Status message, or a
// description of the HTTP status when the body is no Status.
Error statusErrorFrom(long http_code, std::string_view body);

// The status reason of an API error; empty for any other error.
std::string reasonOf(const Error& err);
// The HTTP status of an API error; 0 for any other error.
int codeOf(const Error& err);
bool isAlreadyExists(const Error& err);
bool isNotFound(const Error& err);
bool isConflict(const Error& err);
bool isForbidden(const Error& err);

}  // namespace plova::kube
