#include "cli/compl.h"

namespace plova::cli {

void initCmpl() {}

}  // namespace plova::cli
