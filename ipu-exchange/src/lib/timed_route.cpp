#include "ipu_exchange/timed_route.hpp"

namespace ipu_exchange {

TimedRoute::TimedRoute(const ExchangeRoute& route) : route_(route), sender_(sender_row_timing(route.sender_row, 0)) {
  receivers_.reserve(route.receiver_rows.size());
  for (const ExchangeRow& row : route.receiver_rows) {
    receivers_.push_back(receive_row_timing(row, 0));
  }
}

std::expected<SenderRowTiming, ExchangeError> TimedRoute::sender_at(std::uint32_t offset) const {
  if (!sender_) {
    // Read the row again: at a nonzero offset the walk may overflow before
    // it finds the fault that it found at 0.
    return sender_row_timing(route_.sender_row, offset);
  }
  // The walk's cursor only grows, so it overflows exactly when its last
  // value, the row's end, does.
  SenderRowTiming moved;
  if (__builtin_add_overflow(sender_->end, offset, &moved.end)) {
    return std::unexpected(ExchangeError::schedule(reason::sender_event_horizon_overflow));
  }
  moved.payload_start = sender_->payload_start + offset;
  moved.payload_end = sender_->payload_end + offset;
  return moved;
}

const ReceiveWindowShape& TimedRoute::receiver_shape(std::size_t i, std::uint32_t items) const {
  if (shape_items_ != items) {
    shapes_.clear();
    shapes_.reserve(receivers_.size());
    for (const std::expected<ReceiveRowTiming, ExchangeError>& timing : receivers_) {
      shapes_.push_back(timing ? receive_window_shape(*timing, items) : ReceiveWindowShape{});
    }
    shape_items_ = items;
  }
  return shapes_[i];
}

}  // namespace ipu_exchange
