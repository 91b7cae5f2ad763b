/*
 * Keeps a single process-wide log receiver: set_receiver stores it and flags whether it is
 * callable, and dispatch forwards events only while that flag is set.
 */
#include "ipu_exchange/log.hpp"

namespace ipu_exchange::log {
namespace {

std::atomic<bool> installed{false};

Receiver& receiver_slot() {
  static Receiver receiver;
  return receiver;
}

}  // namespace

void set_receiver(Receiver receiver) {
  receiver_slot() = std::move(receiver);
  installed.store(static_cast<bool>(receiver_slot()), std::memory_order_release);
}

bool enabled() { return installed.load(std::memory_order_relaxed); }

void dispatch(const Event& event) {
  if (enabled()) {
    receiver_slot()(event);
  }
}

}  // namespace ipu_exchange::log
