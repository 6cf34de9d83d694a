// Runs the program's host build on a simulated PC: the program code calls the primitives of
// platform.h, which this build serves from the machine.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "sim/machine.h"

namespace host {

// Paragraphs the host build's process block takes in the simulated DOS memory: its PSP and
// the transfer buffer through which near data reaches DOS services.
constexpr uint16_t PROCESS_PARAGRAPHS = 0x40;

// Runs program_main on the machine until it exits, halts, restarts, waits for a key that
// will not come, or reaches the machine's time limit. `args` are the arguments after the
// program name. Every run starts with the program's data as freshly loaded.
// The two programs of the code base: the update (program_main) and the save (romsave_main).
enum class Program { Update, Save };
void run_program(sim::Machine& machine, const std::vector<std::string>& args, Program program = Program::Update);

// Runs `body` as the program instead of program_main (tests of single operations): the same
// process block, program data reset and stop handling. A body that returns ends the run
// like an exit with status 0.
void run_function(sim::Machine& machine, const std::function<void()>& body);

}  // namespace host
