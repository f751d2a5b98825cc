#include "cli/gen.h"

namespace plova::cli {

void initGen() {}

}  // namespace plova::cli
