// Pictures of the simulated screen.
#include "tools/romflash_sim/options.h"

namespace romflash_sim {

bool write_screen_png(const sim::Machine&, const std::string&, std::string* error) {
  *error = "PNG output is not available in this build";
  return false;
}

}  // namespace romflash_sim
