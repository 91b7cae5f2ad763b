/*
 * Maps each exchange activity kind to its display name; a value outside the three named kinds gets
 * an empty view.
 */
#include "ipu_codegen/exchange/activity.hpp"

namespace ipu_codegen::exchange {

std::string_view activity_kind_name(ExchangeActivityKind kind) {
  switch (kind) {
    case ExchangeActivityKind::Send:
      return "Send";
    case ExchangeActivityKind::Receive:
      return "Receive";
    case ExchangeActivityKind::PartnerBusy:
      return "PartnerBusy";
  }
  return {};
}

}  // namespace ipu_codegen::exchange
