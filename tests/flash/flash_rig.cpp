#include "tests/flash/flash_rig.h"
#include "tests/support/chips.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "board/family_table.h"
#include "board/image.h"
#include "platform/host/host_run.h"
#include "platform/platform.h"

namespace flashtest {

std::vector<uint8_t> make_image(uint32_t seed) {
  std::vector<uint8_t> image(IMAGE_SIZE);
  uint32_t x = seed * 2654435761u + 12345;
  for (uint32_t i = 0; i < IMAGE_SIZE; ++i) {
    x = x * 1103515245u + 12345;
    image[i] = uint8_t(x >> 16);
    if (i > 0 && image[i] == image[i - 1]) image[i] = uint8_t(image[i] + 1);
  }
  for (uint32_t start : {0x00000u, 0x02000u, 0x10000u, 0x1E000u})
    if (image[start] == 0xFF) image[start] = 0x5A;
  return image;
}

Rig::Rig(const sim::BoardProfile& profile, RigOptions options) : options_(options) {
  sim::MachineConfig config;
  config.board = profile;
  config.time_limit_s = options.time_limit_s;
  config.chip_seed = options.chip_seed;
  machine_ = std::make_unique<sim::Machine>(config);
}

void Rig::blank_chip() {
  const std::vector<uint8_t> blank(IMAGE_SIZE, 0xFF);
  if (auto* c = test_support::block_flash(board())) c->load(blank.data(), blank.size());
  if (auto* c = test_support::pulse_flash(board())) c->load(blank.data(), blank.size());
}

Rig& Rig::with_update_images(bool blank) {
  power_on_with(make_image(1));
  if (blank) blank_chip();
  set_image(make_image(2));
  return *this;
}

bool Rig::run(const std::function<void()>& body) {
  bool finished = false;
  host::run_function(*machine_, [&] {
    detect_board_family();
    if (!image_.empty()) {
      uint32_t start = 0;
      for (uint16_t p = 0; p < IMAGE_PIECE_COUNT; ++p) {
        const uint16_t seg = far_alloc(IMAGE_PIECE_SIZE[p]);
        flash_image.piece_segment[p] = seg;
        for (uint32_t i = 0; i < IMAGE_PIECE_SIZE[p]; ++i) machine_->poke((uint32_t(seg) << 4) + i, image_[start + i]);
        start += IMAGE_PIECE_SIZE[p];
      }
    }
    interrupts_off();
    body();
    finished = true;
  });
  return finished;
}

void Rig::stop_when(std::function<bool()> done, uint64_t every_ns) {
  sim::Machine* m = machine_.get();
  m->set_periodic(every_ns, [m, done] {
    if (done()) m->stop(sim::StopReason::Interrupted);
  });
}

bool is_port_or_pause(const sim::TraceEvent& e) {
  return e.kind == sim::TraceKind::PortIn || e.kind == sim::TraceKind::PortOut || e.kind == sim::TraceKind::IoDelay;
}

bool is_flash_cycle(const sim::TraceEvent& e) {
  return (e.kind == sim::TraceKind::MemRead || e.kind == sim::TraceKind::MemWrite ||
          e.kind == sim::TraceKind::Exchange) &&
         e.address >= 0xC0000;
}

bool is_board_port(const sim::TraceEvent& e) {
  if (e.kind == sim::TraceKind::IoDelay) return true;
  if (e.kind != sim::TraceKind::PortIn && e.kind != sim::TraceKind::PortOut) return false;
  return e.address != 0x61 && e.address != 0x70 && e.address != 0x71;
}

std::vector<std::string> memory_log(const std::vector<sim::TraceEvent>& events) {
  std::vector<std::string> out;
  char buf[40];
  for (const sim::TraceEvent& e : events) {
    const char* kind = e.kind == sim::TraceKind::MemRead    ? "rd"
                       : e.kind == sim::TraceKind::MemWrite ? "wr"
                       : e.kind == sim::TraceKind::Exchange ? "xchg"
                                                            : nullptr;
    if (!kind) continue;
    std::snprintf(buf, sizeof buf, "%s %05x %02x", kind, unsigned(e.address), e.value);
    out.push_back(buf);
  }
  return out;
}

int count_writes(const std::vector<sim::TraceEvent>& events, uint32_t physical, uint8_t value) {
  return int(std::count_if(events.begin(), events.end(), [&](const sim::TraceEvent& e) {
    return (e.kind == sim::TraceKind::MemWrite || e.kind == sim::TraceKind::Exchange) && e.address == physical &&
           e.value == value;
  }));
}

const PulseWindow& window() { return board_row().pulse_window; }

// The board's own write path, as the reprogramming run opens and closes it: the same
// functions, reached through the detected family's row.
int16_t open_rom_writing(sim::Family family) {
  const FamilyRow& row = board_row();
  EXPECT_STREQ(row.name, sim::family_name(family)) << "the rig's board was identified as another family";
  return row.open_write_path();
}

void close_rom_writing(sim::Family family) {
  const FamilyRow& row = board_row();
  EXPECT_STREQ(row.name, sim::family_name(family)) << "the rig's board was identified as another family";
  row.close_write_path();
}

}  // namespace flashtest
