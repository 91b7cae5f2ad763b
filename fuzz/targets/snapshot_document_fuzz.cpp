// Fuzz target: read a snapshot document and check it.
#include "fuzz_main.hpp"

PLOVERKIT_FUZZ_MAIN(ploverkit_fuzz::run_snapshot_document_case)
