#include "tools/runner/factory_image.h"

#include "tools/datafile/datafile.h"

namespace runner {

uint32_t factory_seed(sim::Family family) {
  constexpr uint32_t FIRST_FACTORY_SEED = 1990;
  uint32_t k = 0;
  for (sim::Family f : sim::ALL_FAMILIES) {
    if (f == family) break;
    ++k;
  }
  return FIRST_FACTORY_SEED + k;
}

std::vector<uint8_t> factory_image(sim::Family family) { return datafile::make_random(family, factory_seed(family)); }

}  // namespace runner
