#pragma once

namespace plova::cli {

void initConf();

}  // namespace plova::cli
