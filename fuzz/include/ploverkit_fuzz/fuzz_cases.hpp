#pragma once
// The work of one fuzz input, shared by the fuzz executables and the
// regression tests that replay what the fuzzer found. Each case returns a
// Finding when the input exposed a fault that is not a clean error value; a
// crash, a sanitizer report or a hang shows up in the process itself.
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace ploverkit_fuzz {

// A fault found by a case: what went wrong, for the fuzz executable to print
// before it aborts.
struct Finding {
  std::string what;
};

// What a case ended with when it found no fault.
enum class CaseOutcome : std::uint8_t {
  Rejected,   // a clean error value: the reader, the check or the scheduler refused
  Accepted,   // the document read and checked, or the schedule passed validation
};

struct CaseResult {
  CaseOutcome outcome;
  std::string reason;  // the refusal's message; empty when accepted
};

// Reads bytes as a snapshot document and, when it reads, checks it.
[[nodiscard]] std::expected<CaseResult, Finding> run_snapshot_document_case(std::span<const std::uint8_t> bytes);

// Decodes bytes into a small problem (fuzzed_problem.hpp), schedules it and
// requires the schedule to pass validate_exchange_schedule.
[[nodiscard]] std::expected<CaseResult, Finding> run_schedule_problem_case(std::span<const std::uint8_t> bytes);

}  // namespace ploverkit_fuzz
