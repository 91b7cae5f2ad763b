#pragma once
// StorageError: the storage-layout error that the scheduler's error type
// carries in its Storage variant. It belongs to a compiler's lowering of
// tensor exchanges (shards, storage layouts); the bench never produces it, but
// the type and its messages are part of the scheduler's error surface.
#include <cstdint>
#include <string>
#include <variant>

namespace ipu_codegen::exchange {

// The role of an AMP operand whose storage does not fit its block shape.
enum class AmpOrder : std::uint8_t { Left, TransposedLeft, TransposedRight, Output };

// A block-major storage order with its block shape.
struct BlockMajorOrder {
  enum class Kind : std::uint8_t { Matrix, TransposedMatrix };

  Kind kind = Kind::Matrix;
  std::uint16_t row_block = 0;
  std::uint16_t column_block = 0;

  friend bool operator==(const BlockMajorOrder&, const BlockMajorOrder&) = default;
};

class StorageError {
 public:
  enum class Kind : std::uint8_t { WrongShard, InvalidView, MatrixRank, AmpBlock, BlockMajor, Overflow };

  static StorageError wrong_shard() { return StorageError(Kind::WrongShard, {}); }
  static StorageError invalid_view() { return StorageError(Kind::InvalidView, {}); }
  static StorageError matrix_rank() { return StorageError(Kind::MatrixRank, {}); }
  static StorageError amp_block(AmpOrder role) { return StorageError(Kind::AmpBlock, role); }
  static StorageError block_major(BlockMajorOrder order) { return StorageError(Kind::BlockMajor, order); }
  static StorageError overflow() { return StorageError(Kind::Overflow, {}); }

  [[nodiscard]] Kind kind() const { return kind_; }

  // The display form, for example
  // "block-major Matrix { row_block: 2, column_block: 4 } storage dimensions
  // are incompatible with its block shape".
  [[nodiscard]] std::string message() const;

  friend bool operator==(const StorageError&, const StorageError&) = default;

 private:
  using Data = std::variant<std::monostate, AmpOrder, BlockMajorOrder>;

  StorageError(Kind kind, Data data) : kind_(kind), data_(data) {}

  Kind kind_;
  Data data_;
};

}  // namespace ipu_codegen::exchange
