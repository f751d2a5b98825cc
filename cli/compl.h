#pragma once

namespace plova::cli {

void initCmpl();

}  // namespace plova::cli
