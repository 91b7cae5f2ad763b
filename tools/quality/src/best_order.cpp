/*
 * Finds the order of a phase's transfers with the shortest horizon by trying every order that
 * keeps the memory dependencies, depth first, and materialising each complete one. Dependencies
 * from memory_dependencies become successor lists plus a count of unplaced predecessors per
 * transfer, and a transfer may come next only while its count is zero. materialize runs with
 * deferred alignment checks first and repeats with checks at every placement only when the
 * instruction-alignment schedule error is the cause. ranked_order walks the same graph once,
 * taking ready transfers from a min-heap of (rank, index).
 */
#include "ploverkit_quality/best_order.hpp"

#include <functional>
#include <optional>
#include <queue>
#include <tuple>
#include <utility>

#include "ipu_codegen/exchange/memory_dependencies.hpp"
#include "ipu_codegen/exchange/order_materialization.hpp"
#include "ipu_exchange/exchange_error.hpp"

namespace ploverkit_quality {
namespace {

using ipu_codegen::exchange::ExchangeLoweringError;
using ipu_codegen::exchange::MaterializedSchedule;

std::expected<MaterializedSchedule, ExchangeLoweringError> materialize(
    const ipu_exchange::Topology& topology, std::span<const ipu_codegen::exchange::PendingTransfer> transfers,
    const ipu_codegen::exchange::ReceiveConfiguration& receive, std::uint16_t tile_count,
    std::span<const std::uint32_t> order) {
  auto deferred = materialize_schedule_order(topology, transfers, receive, tile_count, order, false);
  if (deferred) {
    return deferred;
  }
  const auto exchange_error = deferred.error().exchange_error();
  // Any other failure, including one that carries no exchange error, is returned as it is; only
  // the instruction-alignment reason earns the second, stricter materialisation.
  if (!exchange_error || !exchange_error->is_schedule(ipu_exchange::reason::sendpicp_instruction_alignment)) {
    return deferred;
  }
  return materialize_schedule_order(topology, transfers, receive, tile_count, order, true);
}

// Depth-first over the orders: a transfer may come next once every
// predecessor is placed.
class OrderSearch {
 public:
  OrderSearch(const ipu_exchange::Topology& topology, std::span<const ipu_codegen::exchange::PendingTransfer> transfers,
              const ipu_codegen::exchange::ReceiveConfiguration& receive, std::uint16_t tile_count)
      : topology_(topology),
        transfers_(transfers),
        receive_(receive),
        tile_count_(tile_count),
        waiting_(transfers.size(), 0),
        successors_(transfers.size()),
        placed_(transfers.size(), false) {
    for (const auto& pair : ipu_codegen::exchange::memory_dependencies(transfers, tile_count)) {
      successors_[pair.earlier].push_back(pair.later);
      ++waiting_[pair.later];
    }
  }

  std::expected<BestOrder, ExchangeLoweringError> run() {
    extend();
    // Fails only when at least one complete order was tried and every one failed, and in that case
    // last_error_ has been set. When no complete order exists, orders stays 0 and the default
    // BestOrder, with an empty order and horizon 0, is returned.
    if (best_.orders == best_.failed_orders && best_.orders > 0) {
      return std::unexpected(*last_error_);
    }
    return best_;
  }

 private:
  void extend() {
    if (order_.size() == transfers_.size()) {
      evaluate();
      return;
    }
    // Candidates are tried in index order, so complete orders come in lexicographic order. Each
    // step below is undone after the recursive call, which restores waiting_, order_ and placed_
    // for the next candidate.
    for (std::uint32_t next = 0; next < transfers_.size(); ++next) {
      if (placed_[next] || waiting_[next] != 0) {
        continue;
      }
      placed_[next] = true;
      order_.push_back(next);
      // Placing a transfer releases its successors. A successor becomes eligible deeper in the
      // recursion once its last predecessor is placed.
      for (const std::uint32_t successor : successors_[next]) {
        --waiting_[successor];
      }
      extend();
      for (const std::uint32_t successor : successors_[next]) {
        ++waiting_[successor];
      }
      order_.pop_back();
      placed_[next] = false;
    }
  }

  void evaluate() {
    ++best_.orders;
    auto schedule = materialize(topology_, transfers_, receive_, tile_count_, order_);
    if (!schedule) {
      ++best_.failed_orders;
      last_error_ = std::move(schedule).error();
      return;
    }
    // The first order that materialises is always kept. After that only a strictly smaller horizon
    // replaces it, so among equal horizons the lexicographically earliest order wins.
    const bool first = best_.orders - best_.failed_orders == 1;
    if (first || schedule->horizon_cycles < best_.horizon_cycles) {
      best_.horizon_cycles = schedule->horizon_cycles;
      best_.order = order_;
    }
  }

  const ipu_exchange::Topology& topology_;
  std::span<const ipu_codegen::exchange::PendingTransfer> transfers_;
  const ipu_codegen::exchange::ReceiveConfiguration& receive_;
  std::uint16_t tile_count_;
  // For each transfer, how many of its predecessors are not yet placed; zero means it may come
  // next.
  std::vector<std::size_t> waiting_;
  std::vector<std::vector<std::uint32_t>> successors_;
  std::vector<bool> placed_;
  std::vector<std::uint32_t> order_;
  BestOrder best_;
  std::optional<ExchangeLoweringError> last_error_;
};

}  // namespace

std::expected<BestOrder, ExchangeLoweringError> best_order(
    const ipu_exchange::Topology& topology, std::span<const ipu_codegen::exchange::PendingTransfer> transfers,
    const ipu_codegen::exchange::ReceiveConfiguration& receive, std::uint16_t tile_count) {
  return OrderSearch(topology, transfers, receive, tile_count).run();
}

std::vector<std::uint32_t> ranked_order(std::span<const ipu_codegen::exchange::PendingTransfer> transfers,
                                        std::uint16_t tile_count, std::span<const std::uint64_t> ranks) {
  // ranks is indexed by transfer, so it needs one entry for each transfer.
  std::vector<std::size_t> waiting(transfers.size(), 0);
  std::vector<std::vector<std::uint32_t>> successors(transfers.size());
  for (const auto& pair : ipu_codegen::exchange::memory_dependencies(transfers, tile_count)) {
    successors[pair.earlier].push_back(pair.later);
    ++waiting[pair.later];
  }
  using Entry = std::tuple<std::uint64_t, std::uint32_t>;
  // std::greater turns the heap into a min-heap on (rank, index), and tuple comparison breaks rank
  // ties by the smaller index. For example, independent transfers ranked {5, 2, 2} come out as 1,
  // 2, 0.
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> ready;
  for (std::uint32_t index = 0; index < transfers.size(); ++index) {
    if (waiting[index] == 0) {
      ready.emplace(ranks[index], index);
    }
  }
  std::vector<std::uint32_t> order;
  order.reserve(transfers.size());
  // A transfer enters the heap only when its waiting count reaches zero. Transfers that never
  // reach zero are left out, so the order can be shorter than transfers.
  while (!ready.empty()) {
    const std::uint32_t next = std::get<1>(ready.top());
    ready.pop();
    order.push_back(next);
    for (const std::uint32_t successor : successors[next]) {
      if (--waiting[successor] == 0) {
        ready.emplace(ranks[successor], successor);
      }
    }
  }
  return order;
}

}  // namespace ploverkit_quality
