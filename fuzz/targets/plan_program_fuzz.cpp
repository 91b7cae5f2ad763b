// Fuzz target: decode arbitrary words as a tile program and render them.
#include "fuzz_main.hpp"

PLOVERKIT_FUZZ_MAIN(ploverkit_fuzz::run_plan_program_case)
