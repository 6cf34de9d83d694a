// Start-up of ROMSAVE.EXE: the same as ROMFLASH's, with the save program's entry.
#define ROMFLASH_PROGRAM_ENTRY romsave_main
#define ROMFLASH_PROGRAM_NAME "ROMSAVE"
#include "platform/dos/start.cpp"
