#include "cli/pprof.h"

namespace plova::cli {

void initPProf() {}
void autostartPProf() {}
void togglePProf() {}
void stopPProf() {}

}  // namespace plova::cli
