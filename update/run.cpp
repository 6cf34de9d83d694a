// The warning, the reprogramming run and the result are not built yet. Until they are, a
// valid image ends the program here with status 0: no window is closed and the image stays
// loaded, as it would once the user has gone ahead at the warning.
#include "update/run.h"

#include "platform/platform.h"

bool run_warning_and_update() { exit_process(0); }
