// Program entry: identify the board before anything is shown, set up the text screen, read
// the switch, then hand over to the update procedure.
#include "board/family.h"
#include "platform/platform.h"
#include "update/procedure.h"
#include "update/switches.h"

int16_t boot_block_switch = 0;
int16_t prompt_switch = 0;

namespace {

const uint16_t SWITCH_LENGTH = 2;  // only "/B" or "/P" and the letter's case matter

bool is_switch(const char* argument, const char* switch_text) {
  return str_compare_n_nocase(argument, switch_text, SWITCH_LENGTH) == 0;
}

}  // namespace

extern "C" int program_main(int argc, const char* const* argv) {
  detect_board_family();
  set_text_mode();
  cursor_off();
  if (argc > 1 && is_switch(argv[1], "/B")) boot_block_switch = 1;
  if (argc > 1 && is_switch(argv[1], "/P")) prompt_switch = 1;
  return run_update_procedure();
}
