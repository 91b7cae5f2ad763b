// Fuzz target: schedule a small decoded problem, validate it, and check every
// tile's decoded program against its activities.
#include "fuzz_main.hpp"

PLOVERKIT_FUZZ_MAIN(ploverkit_fuzz::run_schedule_programs_case)
