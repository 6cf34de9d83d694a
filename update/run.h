// The warning with its last chance to cancel, the reprogramming run and its result.
#ifndef ROMFLASH_UPDATE_RUN_H
#define ROMFLASH_UPDATE_RUN_H

// Runs from the warning on with a valid image loaded. Returns true when the user cancelled
// at the warning: the image has been released and the file menu is to be shown again.
// Otherwise it does not return: the run ends in a restart or a halt.
bool run_warning_and_update();

#endif
