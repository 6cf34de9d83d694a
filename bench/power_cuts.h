// romflash-bench --power-cuts: power cuts at many moments of good updates, and what each
// leaves in the flash.
#pragma once

// Parses the --power-cuts command line itself (a wrong one throws toolkit::UsageError); the
// process's exit status.
int power_cuts_main(int argc, char** argv);
