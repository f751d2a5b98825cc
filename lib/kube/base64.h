// Standard base64 with padding, as kubeconfig "-data" fields carry it.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace plova::kube {

// Line breaks are ignored; any other stray character is an error.
Result<std::string> base64Decode(std::string_view in);
std::string base64Encode(std::string_view in);

}  // namespace plova::kube
