#include "ipu_codegen/exchange/order/transfer_graph.hpp"

namespace ipu_codegen::exchange::order {

std::vector<std::uint64_t> transfer_positions(std::span<const std::uint32_t> current_order,
                                              std::size_t transfer_count) {
  std::vector<std::uint64_t> positions(transfer_count, absent_position);
  for (std::size_t position = 0; position < current_order.size(); ++position) {
    const std::uint32_t transfer = current_order[position];
    if (transfer < transfer_count) {
      positions[transfer] = position;
    }
  }
  return positions;
}

TransferGraph::TransferGraph(const MemoryDependencies& dependencies, std::size_t transfer_count)
    : offsets_(transfer_count + 1, 0), in_degrees_(transfer_count, 0) {
  // The set is sorted by earlier, then later, so a counting pass followed by
  // one fill in set order gives every successor list ascending.
  for (const MemoryDependency& dependency : dependencies) {
    ++offsets_[dependency.earlier + 1];
    ++in_degrees_[dependency.later];
  }
  for (std::size_t transfer = 0; transfer < transfer_count; ++transfer) {
    offsets_[transfer + 1] += offsets_[transfer];
  }
  successors_.resize(dependencies.size());
  std::vector<std::uint32_t> next(offsets_.begin(), offsets_.end() - 1);
  for (const MemoryDependency& dependency : dependencies) {
    successors_[next[dependency.earlier]++] = dependency.later;
  }
}

}  // namespace ipu_codegen::exchange::order
