#include "lib/kube/status_error.h"

#include <nlohmann/json.hpp>

namespace plova::kube {
namespace {

struct CodeInfo {
  int code;
  std::string_view reason;
  std::string_view text;
};

// What a server that sent no Status means by its HTTP status.
constexpr CodeInfo kCodes[] = {
    {400, "BadRequest", "the server rejected our request for an unknown reason"},
    {401, "Unauthorized", "the server has asked for the client to provide credentials"},
    {403, "Forbidden", "the server does not allow access to the requested resource"},
    {404, "NotFound", "the server could not find the requested resource"},
    {405, "MethodNotAllowed", "the server does not allow this method on the requested resource"},
    {406, "NotAcceptable",
     "the server was unable to respond with a content type that the client supports"},
    {409, "Conflict", "the server reported a conflict"},
    {410, "Gone", "the server no longer has the requested resource"},
    {413, "RequestEntityTooLarge", "the server rejected our request because it was too large"},
    {415, "UnsupportedMediaType", "the server does not support the content type of the request"},
    {422, "Invalid", "the server rejected our request due to an error in our request"},
    {429, "TooManyRequests",
     "the server has received too many requests and has asked us to try again later"},
    {500, "InternalError", "an error on the server has prevented the request from succeeding"},
    {503, "ServiceUnavailable", "the server is currently unable to handle the request"},
    {504, "Timeout", "the server was unable to return a response in the time allotted"},
};

const CodeInfo* infoFor(long code) {
  for (const auto& c : kCodes) {
    if (c.code == code) return &c;
  }
  return nullptr;
}

}  // namespace

Error statusErrorFrom(long http_code, std::string_view body) {
  StatusError st;
  st.code = static_cast<int>(http_code);
  auto doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_object() && doc.value("kind", "") == "Status") {
    if (auto it = doc.find("reason"); it != doc.end() && it->is_string()) st.reason = *it;
    if (auto it = doc.find("message"); it != doc.end() && it->is_string()) st.message = *it;
    if (auto it = doc.find("code"); it != doc.end() && it->is_number_integer() && *it != 0) {
      st.code = it->get<int>();
    }
  }
  const CodeInfo* info = infoFor(st.code);
  if (st.reason.empty() && info != nullptr) st.reason = info->reason;
  if (st.message.empty()) {
    st.message = info != nullptr ? std::string(info->text)
                                 : fmt::format(
                                       "the server responded with the status code {} but "
                                       "did not return more information",
                                       st.code);
  }
  Error err(st.message);
  return std::move(err).attach(std::move(st));
}

std::string reasonOf(const Error& err) {
  const auto* st = err.payload<StatusError>();
  return st != nullptr ? st->reason : std::string();
}

int codeOf(const Error& err) {
  const auto* st = err.payload<StatusError>();
  return st != nullptr ? st->code : 0;
}

bool isAlreadyExists(const Error& err) { return reasonOf(err) == "AlreadyExists"; }
bool isNotFound(const Error& err) { return reasonOf(err) == "NotFound"; }
bool isConflict(const Error& err) { return reasonOf(err) == "Conflict"; }
bool isForbidden(const Error& err) { return reasonOf(err) == "Forbidden"; }

}  // namespace plova::kube
