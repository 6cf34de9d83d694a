// The BIOS a board of each family leaves the factory with: what its flash holds when no
// saved image is loaded. It is in the family's own format (the family mark in byte 2, or the
// "ZiMoK" signature and POS ID), carries the right check value, and is otherwise made of
// bytes drawn from the family's factory seed, so that ROMSAVE on a fresh board saves a file
// the update program lists, and an update visibly replaces something.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sim/families.h"

namespace runner {

// The seed of each family's factory image, from its record. `romflash-dat make --family F
// --random SEED` makes the same bytes.
uint32_t factory_seed(sim::Family family);
// "1990 chipset-block, 1991 chipset-pulse, ...", for help texts.
std::string factory_seeds_text();
std::vector<uint8_t> factory_image(sim::Family family);

}  // namespace runner
