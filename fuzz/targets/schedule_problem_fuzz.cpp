// Fuzz target: schedule a small decoded problem and validate the schedule.
#include "fuzz_main.hpp"

PLOVERKIT_FUZZ_MAIN(ploverkit_fuzz::run_schedule_problem_case)
