/*
 * Builds the JSON run report in one pass with a RapidJSON writer over a string buffer.
 * json_report_text walks a RunReport and writes the context, one record per phase, the benchmark
 * entries, the total time and the exit status, in that order. Small helpers pair a key with its
 * value so each field is one call. JsonReport::start creates the output file and hashes the
 * snapshot, add_phase appends records that the run loop fills by reference, and save stamps the
 * total and exit status onto the report and commits the text. Phases without figures or timed runs
 * get nulls instead of being dropped, except in the benchmarks array.
 */
#include "json_report.hpp"

#include <fmt/format.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "ipu_exchange/try.hpp"
#include "path_text.hpp"
#include "phase_run.hpp"
#include "run_statistics.hpp"

namespace ploverkit {
namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// The length is passed explicitly, so names need not be NUL-terminated views.
void key(Writer& writer, std::string_view name) {
  writer.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()));
}

void string(Writer& writer, std::string_view text) {
  writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

// Every unsigned field goes out as Uint64, whether its source is uint32 or size_t.
void uint(Writer& writer, std::string_view name, std::uint64_t value) {
  key(writer, name);
  writer.Uint64(value);
}

void number(Writer& writer, std::string_view name, double value) {
  key(writer, name);
  writer.Double(value);
}

void text(Writer& writer, std::string_view name, std::string_view value) {
  key(writer, name);
  string(writer, value);
}

// Phases are listed in the order the arguments hold them, and dump_tile is null when it was not
// given.
void write_options(Writer& writer, const Arguments& arguments) {
  writer.StartObject();
  uint(writer, "warmup", arguments.warmup);
  uint(writer, "iterations", arguments.iterations);
  key(writer, "phases");
  writer.StartArray();
  for (const std::uint32_t phase : arguments.phases) {
    writer.Uint(phase);
  }
  writer.EndArray();
  key(writer, "first_iteration_only");
  writer.Bool(arguments.first_iteration_only);
  key(writer, "dump_tile");
  if (arguments.dump_tile) {
    writer.Uint64(*arguments.dump_tile);
  } else {
    writer.Null();
  }
  key(writer, "keep_going");
  writer.Bool(arguments.keep_going);
  writer.EndObject();
}

// The snapshot's path, size and digest form a nested object, and the run's options close the
// context.
void write_context(Writer& writer, const RunReport& report) {
  const RunContext& context = report.context;
  writer.StartObject();
  text(writer, "version", context.version);
  text(writer, "git_commit", context.git_commit);
  text(writer, "build_type", context.build_type);
  key(writer, "compiler");
  writer.StartObject();
  text(writer, "name", context.compiler_name);
  text(writer, "version", context.compiler_version);
  writer.EndObject();
  text(writer, "cpu_model", context.cpu_model);
  uint(writer, "logical_cpus", context.logical_cpus);
  text(writer, "date", context.date);
  key(writer, "snapshot");
  writer.StartObject();
  text(writer, "path", report.snapshot_path);
  uint(writer, "bytes", report.snapshot.bytes);
  text(writer, "sha256", report.snapshot.sha256);
  writer.EndObject();
  key(writer, "options");
  write_options(writer, report.arguments);
  writer.EndObject();
}

// The figures under the phase line's keys, null for a phase that failed
// before its phase line; also the counters of a benchmark entry. The one
// list of the figure keys.
void write_figures(Writer& writer, const PhaseFigures* figures) {
  // The member pointer is deduced through auto, so both the size_t and the uint32 members of
  // PhaseFigures go through this one lambda. With no figures, every key is still written with
  // null, so each phase object has the same keys.
  const auto figure = [&](std::string_view name, auto PhaseFigures::* member) {
    key(writer, name);
    if (figures != nullptr) {
      writer.Uint64(figures->*member);
    } else {
      writer.Null();
    }
  };
  figure("transfers", &PhaseFigures::transfers);
  figure("destinations", &PhaseFigures::destinations);
  figure("initialHorizonCycles", &PhaseFigures::initial_horizon_cycles);
  figure("horizonCycles", &PhaseFigures::horizon_cycles);
  figure("endpointLowerBoundCycles", &PhaseFigures::endpoint_lower_bound_cycles);
  figure("lowerBoundGapCycles", &PhaseFigures::lower_bound_gap_cycles);
  figure("neighborhoodImprovements", &PhaseFigures::neighborhood_improvements);
  figure("rowWords", &PhaseFigures::row_words);
  figure("maximumRowWords", &PhaseFigures::maximum_row_words);
}

// Only the monotonic duration is kept; the CPU time appears only in the benchmark entries.
std::vector<double> real_times(const std::vector<TimedCall>& calls) {
  std::vector<double> times;
  times.reserve(calls.size());
  for (const TimedCall& call : calls) {
    times.push_back(call.real_ms);
  }
  return times;
}

void write_durations(Writer& writer, std::string_view name, const std::vector<double>& durations) {
  key(writer, name);
  writer.StartArray();
  for (const double duration : durations) {
    writer.Double(duration);
  }
  writer.EndArray();
}

void write_optional_uint(Writer& writer, std::string_view name, std::optional<std::uint32_t> value) {
  key(writer, name);
  if (value) {
    writer.Uint64(*value);
  } else {
    writer.Null();
  }
}

// The statistics of a phase that did not get as far as one timed run.
void write_nulls(Writer& writer, std::initializer_list<std::string_view> names) {
  for (const std::string_view name : names) {
    key(writer, name);
    writer.Null();
  }
}

// Both lists must be non-empty; otherwise all eight keys are written as null, so the phase
// object's key set does not depend on how far the phase got.
void write_statistics(Writer& writer, const PhaseRecord& record) {
  std::vector<double> scheduling = real_times(record.scheduling);
  std::vector<double> validation = real_times(record.validation);
  if (scheduling.empty() || validation.empty()) {
    write_nulls(writer,
                {"scheduleCodegenMinMs", "scheduleCodegenMedianMs", "scheduleCodegenP95Ms", "scheduleCodegenMaxMs",
                 "validationMedianMs", "scheduleCodegenMeanMs", "scheduleCodegenStddevMs", "scheduleCodegenCv"});
    return;
  }
  const Spread scheduling_spread = spread(scheduling);
  // The local copies are sorted before percentile is called, and front and back are the minimum
  // and maximum only after the sort; e.g. durations {3, 1, 2} give min 1 and max 3.
  std::ranges::sort(scheduling);
  std::ranges::sort(validation);
  number(writer, "scheduleCodegenMinMs", scheduling.front());
  number(writer, "scheduleCodegenMedianMs", percentile(scheduling, 50));
  number(writer, "scheduleCodegenP95Ms", percentile(scheduling, 95));
  number(writer, "scheduleCodegenMaxMs", scheduling.back());
  number(writer, "validationMedianMs", percentile(validation, 50));
  number(writer, "scheduleCodegenMeanMs", scheduling_spread.mean);
  number(writer, "scheduleCodegenStddevMs", scheduling_spread.stddev);
  number(writer, "scheduleCodegenCv", scheduling_spread.cv);
}

// "invariants" and "error" always come out as opposites: "PASS" with a null error, or null with
// the error's text.
void write_phase(Writer& writer, const PhaseRecord& record) {
  writer.StartObject();
  uint(writer, "phase", record.phase);
  write_figures(writer, record.figures ? &*record.figures : nullptr);
  write_optional_uint(writer, "latencyLowerBoundCycles", record.latency_lower_bound_cycles);
  write_optional_uint(writer, "latencyGapCycles", record.latency_gap_cycles);
  write_statistics(writer, record);
  // Fresh copies in run order; write_statistics sorted only its own locals.
  write_durations(writer, "scheduleCodegenMs", real_times(record.scheduling));
  write_durations(writer, "validationMs", real_times(record.validation));
  key(writer, "invariants");
  if (record.error) {
    writer.Null();
  } else {
    string(writer, "PASS");
  }
  key(writer, "error");
  if (record.error) {
    string(writer, *record.error);
  } else {
    writer.Null();
  }
  writer.EndObject();
}

// calls and counters point into a PhaseRecord, which must outlive the write.
struct BenchmarkFamily {
  std::string name;  // "phase/ID/schedule"
  std::size_t index;
  const std::vector<TimedCall>* calls;
  const PhaseFigures* counters;  // or null
};

// One repetition per timed call, each of one iteration, as a benchmark run
// with --benchmark_repetitions reports them.
void write_benchmark_family(Writer& writer, const BenchmarkFamily& family) {
  // Each entry carries the same repetition count and its own index; e.g. 5 calls give
  // repetition_index 0 to 4, each with repetitions 5.
  const std::size_t repetitions = family.calls->size();
  for (std::size_t repetition = 0; repetition < repetitions; ++repetition) {
    const TimedCall& call = (*family.calls)[repetition];
    writer.StartObject();
    text(writer, "name", family.name);
    uint(writer, "family_index", family.index);
    uint(writer, "per_family_instance_index", 0);
    text(writer, "run_name", family.name);
    text(writer, "run_type", "iteration");
    uint(writer, "repetitions", repetitions);
    uint(writer, "repetition_index", repetition);
    uint(writer, "threads", 1);
    uint(writer, "iterations", 1);
    number(writer, "real_time", call.real_ms);
    number(writer, "cpu_time", call.cpu_ms);
    text(writer, "time_unit", "ms");
    // Only schedule families pass counters, so validation entries carry no figure keys.
    if (family.counters != nullptr) {
      write_figures(writer, family.counters);
    }
    writer.EndObject();
  }
}

// Only phases that finished: the runs of a failed phase are not a
// measurement of the same work as another report's.
void write_benchmarks(Writer& writer, const std::vector<PhaseRecord>& phases) {
  writer.StartArray();
  // family_index counts only emitted families, two per finished phase; e.g. if phase 3 failed and
  // phase 7 finished, phase 7's schedule and validation get 0 and 1.
  std::size_t family = 0;
  for (const PhaseRecord& record : phases) {
    // A phase with an error, or one that never reached its figures, is left out entirely.
    if (record.error || !record.figures) {
      continue;
    }
    const std::string prefix = fmt::format("phase/{}/", record.phase);
    write_benchmark_family(writer, {prefix + "schedule", family++, &record.scheduling, &*record.figures});
    write_benchmark_family(writer, {prefix + "validation", family++, &record.validation, nullptr});
  }
  writer.EndArray();
}

}  // namespace

// The top-level keys are written in a fixed order: context, phases, benchmarks, totalMs and
// exitStatus.
std::string json_report_text(const RunReport& report) {
  rapidjson::StringBuffer buffer;
  Writer writer(buffer);
  writer.StartObject();
  key(writer, "context");
  write_context(writer, report);
  key(writer, "phases");
  writer.StartArray();
  for (const PhaseRecord& record : report.phases) {
    write_phase(writer, record);
  }
  writer.EndArray();
  key(writer, "benchmarks");
  write_benchmarks(writer, report.phases);
  number(writer, "totalMs", report.total_ms);
  key(writer, "exitStatus");
  writer.Int(report.exit_status);
  writer.EndObject();
  // The string is built from the pointer and the byte count of the buffer.
  return {buffer.GetString(), buffer.GetSize()};
}

// The writer adds the quotes and escapes the text as a JSON string would need.
std::string json_string(std::string_view text) {
  rapidjson::StringBuffer buffer;
  Writer writer(buffer);
  string(writer, text);
  return {buffer.GetString(), buffer.GetSize()};
}

// The file is created before the snapshot is hashed, so an unwritable report path fails before the
// snapshot is read.
std::expected<JsonReport, BenchError> JsonReport::start(const Arguments& arguments) {
  IPU_TRY_ASSIGN(ReportFile file, ReportFile::create(*arguments.json));
  // Read here, before the header line, so the snapshot is hashed outside
  // every timed region and outside the total time.
  IPU_TRY_ASSIGN(FileDigest snapshot, file_digest(arguments.snapshot));
  // phases starts empty and grows only through add_phase.
  RunReport report{
      .context = current_context(),
      .snapshot_path = path_text(arguments.snapshot),
      .snapshot = std::move(snapshot),
      .arguments = arguments,
      .phases = {},
  };
  return JsonReport(std::move(report), std::move(file));
}

// The returned reference stays valid only until the next add_phase, because emplace_back may
// reallocate the vector.
PhaseRecord& JsonReport::add_phase(std::uint32_t phase) {
  PhaseRecord& record = report_.phases.emplace_back();
  record.phase = phase;
  return record;
}

// This may also run after a failed phase; the document holds whatever records exist at that point.
// The newline is appended here because json_report_text ends without one.
std::expected<void, BenchError> JsonReport::save(double total_ms, int exit_status) {
  report_.total_ms = total_ms;
  report_.exit_status = exit_status;
  return file_.commit(json_report_text(report_) + "\n");
}

}  // namespace ploverkit
