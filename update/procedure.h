// The update procedure after start-up: discovery, choice, confirmation, loading, warning,
// the reprogramming run and its result.
#ifndef ROMFLASH_UPDATE_PROCEDURE_H
#define ROMFLASH_UPDATE_PROCEDURE_H

// Runs from discovery to the end of the program; returns the process exit status when the
// procedure ends the process by returning.
int run_update_procedure();

#endif
