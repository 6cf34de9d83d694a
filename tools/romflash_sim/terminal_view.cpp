// The live terminal view of the simulated screen.
#include "tools/romflash_sim/options.h"

namespace romflash_sim {

bool run_interactive(runner::Session&, const Options&, std::string* error) {
  *error = "the interactive terminal view is not available in this build; run headless with --keys";
  return false;
}

}  // namespace romflash_sim
