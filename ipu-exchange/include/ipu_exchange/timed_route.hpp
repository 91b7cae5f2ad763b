#pragma once
// TimedRoute: a route whose rows have been read into timings once.
//
// Placing one transfer asks for the timing of the same rows many times: the
// earliest-offset search, the timing at each candidate offset, the memory
// checks of the scheduler, the encodability trials and the placement itself.
// A row's timing does not depend on where it is placed (a sender row's
// timing at an offset is its timing at 0 moved by the offset; receive
// windows start from the receiver row timed at 0), so a TimedRoute times
// every row once and every later step reads the stored result. A row that
// cannot be timed keeps its error, returned at the point where the row would
// have been timed. The receiver rows of a multicast that differ only in
// their pointer's address are read once: the others take that reading with
// their own address put in.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "ipu_exchange/exchange_error.hpp"
#include "ipu_exchange/exchange_route.hpp"
#include "ipu_exchange/row_timing.hpp"

namespace ipu_exchange {

class TimedRoute {
 public:
  // Times every row of the route, which must outlive this object unchanged.
  explicit TimedRoute(const ExchangeRoute& route);
  TimedRoute(const TimedRoute&) = default;
  TimedRoute(TimedRoute&&) = default;
  TimedRoute& operator=(const TimedRoute&) = delete;
  TimedRoute& operator=(TimedRoute&&) = delete;
  // Hands its tables' storage on to the next route timed on this thread.
  ~TimedRoute();

  [[nodiscard]] const ExchangeRoute& route() const { return route_; }

  // Equals sender_row_timing(route().sender_row, offset), error included.
  [[nodiscard]] std::expected<SenderRowTiming, ExchangeError> sender_at(std::uint32_t offset) const;

  // Equals receive_row_timing(route().receiver_rows[i], 0), error included.
  [[nodiscard]] const std::expected<ReceiveRowTiming, ExchangeError>& receiver(std::size_t i) const {
    return receivers_[i];
  }

  // The window shape of receiver i taking `items` items, for a receiver
  // whose row was timed. Worked out for every timed receiver at the first
  // request with an item count and kept while requests use that count
  // (asked for every receiver at every step of a placement: the check of
  // the count stays inline).
  [[nodiscard]] const ReceiveWindowShape& receiver_shape(std::size_t i, std::uint32_t items) const {
    if (shape_items_ != items) {
      shape_receivers(items);
    }
    return shapes_[i];
  }

 private:
  // Where receiver i's results come from: the receiver `timed` (i itself
  // when its row was read) with the pointer field `field` put in.
  struct Reading {
    std::size_t timed = 0;
    std::uint32_t field = 0;
  };

  // Works out every timed receiver's shape for `items`.
  void shape_receivers(std::uint32_t items) const;

  const ExchangeRoute& route_;
  std::expected<SenderRowTiming, ExchangeError> sender_;  // at offset 0
  std::vector<std::expected<ReceiveRowTiming, ExchangeError>> receivers_;
  std::vector<Reading> readings_;  // empty when every receiver reads its own row
  // A cache behind const access: a TimedRoute serves one thread.
  mutable std::vector<ReceiveWindowShape> shapes_;
  mutable std::optional<std::uint32_t> shape_items_;
};

}  // namespace ipu_exchange
