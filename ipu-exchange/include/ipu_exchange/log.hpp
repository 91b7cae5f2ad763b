#pragma once
// A minimal structured-logging facade: events with a level, a target, a fixed
// message and named fields. Nothing is formatted unless a receiver is
// installed, so emitting costs one relaxed atomic load when nobody listens.
// The bench installs no receiver; tests install a capturing one.
#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ipu_exchange::log {

enum class Level : unsigned char { Error, Warn, Info, Debug, Trace };

struct Field {
  std::string_view name;
  std::string value;  // already formatted
};

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::vector<Field> fields;
};

using Receiver = std::function<void(const Event&)>;

// Installs the receiver of all later events; an empty function removes it.
void set_receiver(Receiver receiver);

// True when a receiver is installed.
[[nodiscard]] bool enabled();

// Hands a finished event to the receiver, if any.
void dispatch(const Event& event);

// Emits an event whose fields are built by make_fields() only when a receiver
// is installed: log::emit(Level::Debug, "ipu_exchange", "message", [&] {
//   return std::vector<Field>{{"count", fmt::to_string(count)}}; });
template <class MakeFields>
void emit(Level level, std::string_view target, std::string_view message, MakeFields&& make_fields) {
  if (!enabled()) {
    return;
  }
  dispatch(Event{level, target, message, std::forward<MakeFields>(make_fields)()});
}

// Installs a receiver for the lifetime of the guard and restores "none" after.
class ScopedReceiver {
 public:
  explicit ScopedReceiver(Receiver receiver) { set_receiver(std::move(receiver)); }
  ~ScopedReceiver() { set_receiver({}); }
  ScopedReceiver(const ScopedReceiver&) = delete;
  ScopedReceiver& operator=(const ScopedReceiver&) = delete;
};

}  // namespace ipu_exchange::log
