#pragma once
// Early returns for std::expected. g++ 12 ships std::expected without its
// monadic members, so call chains stay flat with these two helpers instead of
// nested ifs:
//
//   IPU_TRY(schedule.append_sender_at(row, offset));
//   IPU_TRY_ASSIGN(const auto timing, sender_row_timing(row, offset));
//
// On failure the error is returned from the enclosing function, converted to
// its error type (ExchangeError converts implicitly into the scheduler's
// ExchangeLoweringError).
#include <expected>
#include <utility>

#define IPU_TRY_CONCAT_INNER(a, b) a##b
#define IPU_TRY_CONCAT(a, b) IPU_TRY_CONCAT_INNER(a, b)

#define IPU_TRY(expr)                                             \
  do {                                                            \
    auto&& ipu_try_result_ = (expr);                              \
    if (!ipu_try_result_.has_value()) {                           \
      return std::unexpected(std::move(ipu_try_result_).error()); \
    }                                                             \
  } while (false)

#define IPU_TRY_ASSIGN_IMPL(tmp, decl, expr)        \
  auto&& tmp = (expr);                              \
  if (!tmp.has_value()) {                           \
    return std::unexpected(std::move(tmp).error()); \
  }                                                 \
  decl = std::move(*tmp)

#define IPU_TRY_ASSIGN(decl, expr) IPU_TRY_ASSIGN_IMPL(IPU_TRY_CONCAT(ipu_try_value_, __LINE__), decl, expr)
