/*
 * Checks that each listed lowering error, whether its own variant or a wrapped builder
 * ExchangeError or StorageError, renders one fixed message, keeps its payload and compares by it.
 * It also checks that IPU_TRY and IPU_TRY_ASSIGN carry a builder failure into a function that
 * returns ExchangeLoweringError without changing it.
 */
#include "ipu_codegen/exchange/lowering_error.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <vector>

#include "exchange_printers.hpp"
#include "ipu_exchange/try.hpp"

namespace ipu_codegen::exchange {
namespace {

using ipu_exchange::ExchangeError;

// The error field is brace-initialised from plain ExchangeError and StorageError values as well,
// so the list below also exercises ExchangeLoweringError's implicit converting constructors.
struct MessageCase {
  ExchangeLoweringError error;
  std::string message;
};

// Wrapped builder and storage errors must print exactly as they do alone, while invalid_snapshot
// and invariant put a fixed prefix in front of their caller-supplied text.
TEST(ExchangeLoweringError, EveryVariantHasItsFixedMessage) {
  const std::vector<MessageCase> cases = {
      // The builder's message alone, without a prefix.
      {ExchangeError::count(4149), "exchange count 4149 is outside 1..=4148"},
      {ExchangeError::tile(6), "logical tile 6 is out of range"},
      {StorageError::overflow(), "tensor storage size overflowed"},
      {ExchangeLoweringError::unplaced_shard(), "exchange refers to an unplaced shard"},
      {ExchangeLoweringError::invalid_destination(), "exchange destination is not writable"},
      {ExchangeLoweringError::unaligned_payload(), "exchange payload is not a nonempty whole number of words"},
      {ExchangeLoweringError::size_mismatch(), "exchange source and destination byte counts differ"},
      {ExchangeLoweringError::overflow(), "exchange address arithmetic overflowed"},
      {ExchangeLoweringError::incompatible_repeat_rows(), "structured-repeat exchange rows have incompatible shapes"},
      {ExchangeLoweringError::diagnostic_tile(12), "exchange diagnostic refers to missing tile 12"},
      {ExchangeLoweringError::invalid_snapshot("duplicate phase 4"),
       "invalid exchange-schedule snapshot: duplicate phase 4"},
      {ExchangeLoweringError::invariant("phase 3 row horizon 10 differs from scheduled horizon 12"),
       "exchange-schedule invariant failed: phase 3 row horizon 10 differs from scheduled horizon 12"},
  };
  for (const MessageCase& c : cases) {
    // The expected message labels any failure, so a mismatch can be traced to its case in the
    // list.
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.message(), c.message);
  }
}

TEST(StorageError, EveryVariantHasItsFixedMessage) {
  const std::vector<std::pair<StorageError, std::string>> cases = {
      {StorageError::wrong_shard(), "view does not refer to the supplied shard"},
      {StorageError::invalid_view(), "view extents are not a valid subset of the shard"},
      {StorageError::matrix_rank(), "matrix storage requires a tensor of rank at least two"},
      {StorageError::amp_block(AmpOrder::Left), "AMP Left storage dimensions are incompatible with its block shape"},
      {StorageError::amp_block(AmpOrder::TransposedLeft),
       "AMP TransposedLeft storage dimensions are incompatible with its block shape"},
      {StorageError::amp_block(AmpOrder::TransposedRight),
       "AMP TransposedRight storage dimensions are incompatible with its block shape"},
      {StorageError::amp_block(AmpOrder::Output),
       "AMP Output storage dimensions are incompatible with its block shape"},
      {StorageError::block_major({BlockMajorOrder::Kind::Matrix, 2, 4}),
       "block-major Matrix { row_block: 2, column_block: 4 } storage dimensions are incompatible with its block "
       "shape"},
      {StorageError::block_major({BlockMajorOrder::Kind::TransposedMatrix, 16, 65535}),
       "block-major TransposedMatrix { row_block: 16, column_block: 65535 } storage dimensions are incompatible "
       "with its block shape"},
      {StorageError::overflow(), "tensor storage size overflowed"},
  };
  // Each storage error is checked twice: once on its own, and once after being wrapped.
  for (const auto& [error, message] : cases) {
    SCOPED_TRACE(message);
    EXPECT_EQ(error.message(), message);
    // Wrapped as the Storage variant, the message stays the storage error's own.
    EXPECT_EQ(ExchangeLoweringError(error).message(), message);
  }
}

TEST(ExchangeLoweringError, CarriesItsDataAndComparesByIt) {
  // The address is an arbitrary payload; only its value matters for the equality checks below.
  const ExchangeLoweringError exchange = ExchangeError::address(0x4c006);
  EXPECT_EQ(exchange.kind(), ExchangeLoweringError::Kind::Exchange);
  EXPECT_EQ(exchange.exchange_error(), ExchangeError::address(0x4c006));
  EXPECT_EQ(exchange.storage_error(), std::nullopt);
  // The two errors differ only in the address they carry, so equality must compare the payload and
  // not just the kind.
  EXPECT_NE(exchange, ExchangeLoweringError(ExchangeError::address(0x4c008)));

  const auto snapshot = ExchangeLoweringError::invalid_snapshot("duplicate phase 4");
  EXPECT_EQ(snapshot.text(), "duplicate phase 4");
  EXPECT_EQ(snapshot, ExchangeLoweringError::invalid_snapshot("duplicate phase 4"));
  // Same text, different variant: the prefix differs, so the errors differ.
  EXPECT_NE(snapshot, ExchangeLoweringError::invariant("duplicate phase 4"));

  // tile() holds a value only for diagnostic_tile; other variants such as overflow return nullopt.
  EXPECT_EQ(ExchangeLoweringError::diagnostic_tile(12).tile(), std::uint16_t{12});
  EXPECT_EQ(ExchangeLoweringError::overflow().tile(), std::nullopt);
  EXPECT_EQ(ExchangeLoweringError(StorageError::matrix_rank()).storage_error(), StorageError::matrix_rank());
}

// Returns 7 on success and a count error on failure, giving the TRY macros both an ExchangeError
// and a value to pass through.
std::expected<std::uint32_t, ExchangeError> builder_step(bool fail) {
  if (fail) {
    return std::unexpected(ExchangeError::count(4149));
  }
  return 7;
}

// The first IPU_TRY drops the value and returns early on error, so when fail is set the second
// call never runs. On success, 7 + 1 gives 8. On failure, the test below requires the returned
// error to equal the Exchange variant built from the same builder error.
std::expected<std::uint32_t, ExchangeLoweringError> scheduler_step(bool fail) {
  IPU_TRY(builder_step(fail));
  IPU_TRY_ASSIGN(const std::uint32_t value, builder_step(fail));
  return value + 1;
}

TEST(ExchangeLoweringError, BuilderErrorsPassThroughTryUnchanged) {
  EXPECT_EQ(scheduler_step(false), 8u);
  const auto failed = scheduler_step(true);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), ExchangeLoweringError(ExchangeError::count(4149)));
  EXPECT_EQ(failed.error().message(), "exchange count 4149 is outside 1..=4148");
}

}  // namespace
}  // namespace ipu_codegen::exchange
