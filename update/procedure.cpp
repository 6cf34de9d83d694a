// The update procedure after start-up: the file list is built once, then the menu is the hub
// that a "no" at the confirmation, a file that is not valid and a cancel at the warning all
// lead back to, with the same list and the same highlighted file.
#include "update/procedure.h"

#include <stdint.h>

#include "update/discovery.h"
#include "update/loading.h"
#include "update/run.h"

int run_update_procedure() {
  int16_t selected = 0;
  discover_data_files();
  for (;;) {
    choose_data_file(&selected);
    if (!confirm_choice(selected)) continue;
    if (!load_data_file(file_table[selected].text)) continue;
    if (run_warning_and_update()) continue;
    return 0;
  }
}
