// ploverkit-quality: the figures behind docs/quality.md.
//
//   ploverkit-quality bound SNAPSHOT
//     one line per phase: the scheduler's horizon beside the endpoint work
//     bound and the latency-aware lower bound with its terms.
//   ploverkit-quality best-order --family NAME [--phases N] [--max-transfers N] [--seed N]
//     one line per generated tiny phase: the scheduler's horizon, the best
//     horizon over every dependency-respecting order, and the lower bound.
//   ploverkit-quality try-orders SNAPSHOT [--random N]
//     one line per phase and simple order (the input order, the largest
//     payloads first, N random orders), each materialised as the scheduler
//     materialises its candidates: a cheap probe of how much shorter a phase
//     can be than the scheduler's schedule.
//
// Lines are space-separated key=value pairs for tools/best-order to collect.
// Errors go to standard error with exit status 1; a phase that cannot be
// scheduled is reported on its line and skipped.
#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <cstdio>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ipu_codegen/exchange/order_materialization.hpp"
#include "ipu_codegen/exchange/phase_lower_bound.hpp"
#include "ipu_codegen/exchange/scheduling_driver.hpp"
#include "ipu_codegen/exchange/snapshot_check.hpp"
#include "ipu_codegen/exchange/snapshot_reader.hpp"
#include "ploverkit_quality/best_order.hpp"
#include "ploverkit_quality/generated_phases.hpp"

namespace {

using namespace ipu_codegen::exchange;

// The seven terms in a fixed key order, shared by the bound and best-order lines so a collector
// reads the same keys from both.
std::string terms_text(const PhaseLowerBound& bound) {
  return fmt::format(
      "singleTransfer={} dependencyChain={} sendBus={} receiveBus={} sharedReceivers={} memoryElement={} "
      "contention={}",
      bound.single_transfer, bound.dependency_chain, bound.send_bus, bound.receive_bus, bound.shared_receivers,
      bound.memory_element, bound.contention);
}

int report_snapshot_bounds(const std::string& path) {
  // The fclose deleter closes the file on every return path. A failed fopen gives null, and the
  // run exits 1 before printing anything.
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) {
    fmt::print(stderr, "Error: cannot open {}\n", path);
    return 1;
  }
  // An unreadable snapshot fails the whole run with status 1, unlike a single phase that fails,
  // which only gets an error line.
  const auto snapshot = read_snapshot(file.get());
  if (!snapshot) {
    fmt::print(stderr, "Error: cannot read {}\n", path);
    return 1;
  }
  for (const ExchangeScheduleProblem& problem : snapshot->phases) {
    const auto phase = schedule_exchange_problem(snapshot->tile_count, problem);
    const auto bound = problem_lower_bound(snapshot->tile_count, problem);
    // Both are attempted for every phase. The message comes from the scheduler if it failed,
    // otherwise from the bound. The overall exit status stays 0.
    if (!phase || !bound) {
      fmt::print("phase={} error=\"{}\"\n", problem.phase, (phase ? bound.error() : phase.error()).message());
      continue;
    }
    const std::uint32_t latency = bound->cycles();
    fmt::print(
        "phase={} transfers={} horizonCycles={} endpointLowerBoundCycles={} latencyLowerBoundCycles={} "
        "latencyGapCycles={} {}\n",
        problem.phase, problem.transfers.size(), phase->horizon_cycles, phase->endpoint_lower_bound_cycles, latency,
        phase->horizon_cycles > latency ? phase->horizon_cycles - latency : 0, terms_text(*bound));
  }
  return 0;
}

int report_best_orders(ploverkit_quality::PhaseFamily family, std::uint32_t phases, std::size_t max_transfers,
                       std::uint32_t first_seed) {
  // Each phase's topology is the first tile_count entries of this physical tile list, so generated
  // phases of 5 to 16 tiles take its leading tiles.
  const auto c600 = ipu_exchange::Topology::c600().physical();
  for (std::uint32_t seed = first_seed; seed < first_seed + phases; ++seed) {
    const auto generated = ploverkit_quality::generated_phase(family, seed, max_transfers);
    const auto phase = schedule_exchange_problem(generated.tile_count, generated.problem);
    // Unschedulable phases get an error line keyed by family and seed, and the bound and best
    // order are not computed for them.
    if (!phase) {
      fmt::print("family={} seed={} error=\"{}\"\n", family_name(family), seed, phase.error().message());
      continue;
    }
    // Built only after scheduling succeeded. The bound and the exhaustive best order then share
    // the same topology, pending transfers and receive configuration.
    const auto topology = *ipu_exchange::Topology::create({c600.begin(), c600.begin() + generated.tile_count});
    const auto transfers = *pending_from_problem(generated.problem, generated.tile_count);
    const auto receive = *receive_configuration(transfers, generated.tile_count);
    const auto bound = phase_lower_bound(topology, transfers, receive, generated.tile_count);
    const auto best = ploverkit_quality::best_order(topology, transfers, receive, generated.tile_count);
    if (!bound || !best) {
      fmt::print("family={} seed={} error=\"{}\"\n", family_name(family), seed,
                 (bound ? best.error() : bound.error()).message());
      continue;
    }
    fmt::print(
        "family={} seed={} transfers={} orders={} failedOrders={} horizonCycles={} bestOrderCycles={} "
        "latencyLowerBoundCycles={} endpointLowerBoundCycles={} {}\n",
        family_name(family), seed, transfers.size(), best->orders, best->failed_orders, phase->horizon_cycles,
        best->horizon_cycles, bound->cycles(), bound->endpoint_work, terms_text(*bound));
  }
  return 0;
}

// Turns ranks into an order with ranked_order and places it the way the scheduler places its
// candidates. It prints one line, carrying either the horizon or the error.
void report_order(const ExchangeScheduleProblem& problem, std::string_view name, const ipu_exchange::Topology& topology,
                  std::span<const PendingTransfer> transfers, const ReceiveConfiguration& receive,
                  std::uint16_t tile_count, std::span<const std::uint64_t> ranks) {
  const auto order = ploverkit_quality::ranked_order(transfers, tile_count, ranks);
  const auto schedule = place_schedule_order(topology, transfers, receive, tile_count, order, false);
  if (!schedule) {
    fmt::print("phase={} order={} error=\"{}\"\n", problem.phase, name, schedule.error().message());
    return;
  }
  fmt::print("phase={} order={} horizonCycles={}\n", problem.phase, name, schedule->horizon_cycles);
}

// Opens and reads the snapshot like report_snapshot_bounds. The topology is built once, since
// every phase shares the snapshot's tile count.
int report_simple_orders(const std::string& path, std::uint32_t random_orders) {
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) {
    fmt::print(stderr, "Error: cannot open {}\n", path);
    return 1;
  }
  const auto snapshot = read_snapshot(file.get());
  if (!snapshot) {
    fmt::print(stderr, "Error: cannot read {}\n", path);
    return 1;
  }
  const std::uint16_t tile_count = snapshot->tile_count;
  const auto c600 = ipu_exchange::Topology::c600().physical();
  const auto topology = *ipu_exchange::Topology::create({c600.begin(), c600.begin() + tile_count});
  for (const ExchangeScheduleProblem& problem : snapshot->phases) {
    const auto transfers = pending_from_problem(problem, tile_count);
    // A phase that cannot be converted gets one error line and no order lines, so it adds fewer
    // than 2 + random_orders lines.
    if (!transfers) {
      fmt::print("phase={} error=\"{}\"\n", problem.phase, transfers.error().message());
      continue;
    }
    const auto receive = *receive_configuration(*transfers, tile_count);
    std::vector<std::uint64_t> ranks(transfers->size());
    for (std::size_t index = 0; index < ranks.size(); ++index) {
      // The input order: each transfer ranks by its own index.
      ranks[index] = index;
    }
    report_order(problem, "input", topology, *transfers, receive, tile_count, ranks);
    for (std::size_t index = 0; index < ranks.size(); ++index) {
      // More words give a smaller rank, e.g. 600 words rank 4294966695 and 10 words rank
      // 4294967285. Equal payloads get equal ranks.
      ranks[index] = std::numeric_limits<std::uint32_t>::max() - (*transfers)[index].words;
    }
    report_order(problem, "largest-first", topology, *transfers, receive, tile_count, ranks);
    // Seeded by the phase number, so a phase's random orders repeat from run to run. Each phase
    // starts a fresh sequence.
    std::mt19937_64 rng(problem.phase);
    for (std::uint32_t k = 0; k < random_orders; ++k) {
      for (std::uint64_t& rank : ranks) {
        rank = rng();
      }
      report_order(problem, fmt::format("random-{}", k), topology, *transfers, receive, tile_count, ranks);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Quality figures of the exchange scheduler: lower bounds and best orders"};
  // Exactly one subcommand must be given; main relies on this to fall through to best-order.
  app.require_subcommand(1);

  // Shared by bound and try-orders; only one of them is ever parsed.
  std::string snapshot_path;
  CLI::App* bound = app.add_subcommand("bound", "Horizon and lower bounds of every phase of a snapshot");
  bound->add_option("snapshot", snapshot_path, "Exchange-schedule snapshot (JSON)")->required();

  std::string family_text;
  std::uint32_t phases = 200;
  std::size_t max_transfers = 7;
  std::uint32_t seed = 0;
  CLI::App* best = app.add_subcommand("best-order", "Best order of generated tiny phases against the scheduler");
  best->add_option("--family", family_text, "point-to-point, multicast, paired, repeat, loopback or hazards")
      ->required();
  best->add_option("--phases", phases, "Phases to generate")->capture_default_str();
  // Every order is tried, so the cap of 8 keeps a phase to at most 8! = 40320 orders.
  best->add_option("--max-transfers", max_transfers, "Most transfers a phase (every order is tried)")
      ->check(CLI::Range(1, 8))
      ->capture_default_str();
  best->add_option("--seed", seed, "Seed of the first phase")->capture_default_str();

  std::uint32_t random_orders = 3;
  CLI::App* orders = app.add_subcommand("try-orders", "Horizons of simple orders of every phase of a snapshot");
  orders->add_option("snapshot", snapshot_path, "Exchange-schedule snapshot (JSON)")->required();
  orders->add_option("--random", random_orders, "Random orders per phase")->capture_default_str();

  // On a parse error or a help request, CLI11_PARSE returns from main with CLI11's own exit code.
  CLI11_PARSE(app, argc, argv);
  if (bound->parsed()) {
    return report_snapshot_bounds(snapshot_path);
  }
  if (orders->parsed()) {
    return report_simple_orders(snapshot_path, random_orders);
  }
  // Reaching this line means best-order was the subcommand given. Its family text is checked here
  // rather than during parsing, so an unknown name exits with status 2.
  const auto family = ploverkit_quality::family_named(family_text);
  if (!family) {
    fmt::print(stderr, "Error: unknown family {}\n", family_text);
    return 2;
  }
  return report_best_orders(*family, phases, max_transfers, seed);
}
