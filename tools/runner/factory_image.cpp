#include "tools/runner/factory_image.h"

#include "tools/datafile/datafile.h"

namespace runner {

uint32_t factory_seed(sim::Family family) { return sim::family_record(family).factory_seed; }

std::string factory_seeds_text() {
  std::string text;
  for (const sim::FamilyRecord& r : sim::FAMILIES) {
    if (!text.empty()) text += ", ";
    text += std::to_string(r.factory_seed) + " " + r.name;
  }
  return text;
}

std::vector<uint8_t> factory_image(sim::Family family) { return datafile::make_random(family, factory_seed(family)); }

}  // namespace runner
