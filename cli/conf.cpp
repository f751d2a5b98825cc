#include "cli/conf.h"

namespace plova::cli {

void initConf() {}

}  // namespace plova::cli
