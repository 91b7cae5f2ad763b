/*
 * Turns a StorageError into readable text. message switches on the error kind: most kinds return a
 * fixed sentence, while AmpBlock and BlockMajor format the payload held in the data_ variant. Two
 * helpers map AmpOrder and BlockMajorOrder::Kind enumerators to their spelled names. The
 * block-major text also adds the order's row and column block sizes.
 */
#include "ipu_codegen/exchange/storage_error.hpp"

#include <fmt/format.h>

#include <string_view>

namespace ipu_codegen::exchange {
namespace {

std::string_view amp_order_name(AmpOrder role) {
  switch (role) {
    case AmpOrder::Left:
      return "Left";
    case AmpOrder::TransposedLeft:
      return "TransposedLeft";
    case AmpOrder::TransposedRight:
      return "TransposedRight";
    case AmpOrder::Output:
      return "Output";
  }
  // Reached only for a value outside the listed enumerators, which then gives an empty name rather
  // than failing.
  return {};
}

std::string_view block_major_kind_name(BlockMajorOrder::Kind kind) {
  switch (kind) {
    case BlockMajorOrder::Kind::Matrix:
      return "Matrix";
    case BlockMajorOrder::Kind::TransposedMatrix:
      return "TransposedMatrix";
  }
  return {};
}

// The order in its debug notation: the variant name with its fields in braces.
std::string block_major_order_text(const BlockMajorOrder& order) {
  return fmt::format("{} {{ row_block: {}, column_block: {} }}", block_major_kind_name(order.kind), order.row_block,
                     order.column_block);
}

}  // namespace

std::string StorageError::message() const {
  switch (kind_) {
    case Kind::WrongShard:
      return "view does not refer to the supplied shard";
    case Kind::InvalidView:
      return "view extents are not a valid subset of the shard";
    case Kind::MatrixRank:
      return "matrix storage requires a tensor of rank at least two";
    case Kind::AmpBlock:
      return fmt::format("AMP {} storage dimensions are incompatible with its block shape",
                         amp_order_name(std::get<AmpOrder>(data_)));
    case Kind::BlockMajor:
      return fmt::format("block-major {} storage dimensions are incompatible with its block shape",
                         block_major_order_text(std::get<BlockMajorOrder>(data_)));
    case Kind::Overflow:
      return "tensor storage size overflowed";
  }
  // Reached only for a kind not listed above, in which case the message is empty.
  return {};
}

}  // namespace ipu_codegen::exchange
