// The stages after start-up are built up here; until discovery exists the program ends
// right after start-up with status 0.
#include "update/procedure.h"

int run_update_procedure() { return 0; }
