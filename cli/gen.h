#pragma once

namespace plova::cli {

void initGen();

}  // namespace plova::cli
