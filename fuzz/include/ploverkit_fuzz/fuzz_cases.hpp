#pragma once
// The work of one fuzz input, shared by the fuzz executables and the
// regression tests that replay what the fuzzer found. Each case returns a
// Finding when the input exposed a fault that is not a clean error value; a
// crash, a sanitizer report or a hang shows up in the process itself.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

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

// Reads bytes as a tile program (plan_program_input below), decodes it with
// diagnose_plan_program and renders it; the decoding must be consistent
// (program_checks.hpp).
[[nodiscard]] std::expected<CaseResult, Finding> run_plan_program_case(std::span<const std::uint8_t> bytes);

// Decodes bytes into a small problem as run_schedule_problem_case does,
// schedules and validates it, then decodes every tile's program and checks it
// against the tile's activities.
[[nodiscard]] std::expected<CaseResult, Finding> run_schedule_programs_case(std::span<const std::uint8_t> bytes);

// A tile program from fuzz bytes: when bit 0 of byte 0 is set, bytes 1 to 4
// give the base address (little-endian) and the words follow; otherwise the
// words follow byte 0 without base address. Words are little-endian; a short
// tail is ignored.
struct PlanProgramInput {
  std::optional<std::uint32_t> base;
  std::vector<std::uint32_t> words;
};
[[nodiscard]] PlanProgramInput plan_program_input(std::span<const std::uint8_t> bytes);

}  // namespace ploverkit_fuzz
