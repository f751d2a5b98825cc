/*
 * Carries the CNI error object through the general Error type and back, and prints it as JSON.
 * toError attaches the whole object as payload and toPluginError takes it out again, so code and
 * details survive while callers add context to the message.
 */
#include "lib/cni/plugin_error.h"

#include "lib/cni/json.h"

namespace plova::cni {

std::string PluginError::text() const {
  if (details.empty()) return msg;
  return msg + "; " + details;
}

Result<std::string> PluginError::toJson() const {
  Json j = Json::object();
  j["code"] = code;
  j["msg"] = msg;
  if (!details.empty()) j["details"] = details;
  return encodeJson(j);
}

Error PluginError::toError() const { return Error(text()).attach(*this); }

PluginError toPluginError(const Error& error) {
  // Context added on the way up is not part of the result: the payload comes back exactly as it
  // was attached.
  if (const PluginError* p = error.payload<PluginError>()) return *p;
  return PluginError{kErrInternal, error.message(), ""};
}

PluginError printError(const PluginError& e, const Writer& out, const PluginLogger& log) {
  auto json = e.toJson();
  // The caller still gets `e`, so its exit path is the same whether or not anything was printed.
  if (!json) {
    log.error("failed to marshal error", {{"error", json.error().message()}});
    return e;
  }
  (void)out(*json);
  return e;
}

}  // namespace plova::cni
