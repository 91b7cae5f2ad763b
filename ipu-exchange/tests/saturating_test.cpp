// Saturating arithmetic at both ends of each width, and the type a call
// with mixed widths or a literal operand yields.
#include "ipu_exchange/saturating.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <type_traits>

namespace ipu_exchange {
namespace {

constexpr std::uint32_t max32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();

TEST(SaturatingTest, ClampsAtBothEndsOfEachWidth) {
  // 32 bits.
  EXPECT_EQ(saturating_add(std::uint32_t{2}, std::uint32_t{3}), 5u);
  EXPECT_EQ(saturating_add(max32 - 1, std::uint32_t{1}), max32);
  EXPECT_EQ(saturating_add(max32, std::uint32_t{1}), max32);
  EXPECT_EQ(saturating_add(max32, max32), max32);
  EXPECT_EQ(saturating_sub(std::uint32_t{5}, std::uint32_t{3}), 2u);
  EXPECT_EQ(saturating_sub(std::uint32_t{3}, std::uint32_t{3}), 0u);
  EXPECT_EQ(saturating_sub(std::uint32_t{3}, std::uint32_t{5}), 0u);
  EXPECT_EQ(saturating_mul(std::uint32_t{0}, max32), 0u);
  EXPECT_EQ(saturating_mul(std::uint32_t{0x10000}, std::uint32_t{0xFFFF}), 0xFFFF0000u);
  EXPECT_EQ(saturating_mul(std::uint32_t{0x10000}, std::uint32_t{0x10000}), max32);
  // 64 bits: the same edges, far above where 32 bits would clamp.
  EXPECT_EQ(saturating_add(std::uint64_t{max32}, std::uint64_t{1}), std::uint64_t{max32} + 1);
  EXPECT_EQ(saturating_add(max64, std::uint64_t{1}), max64);
  EXPECT_EQ(saturating_sub(std::uint64_t{1}, max64), 0u);
  EXPECT_EQ(saturating_mul(std::uint64_t{0x100000000}, std::uint64_t{0xFFFFFFFF}), 0xFFFFFFFF00000000u);
  EXPECT_EQ(saturating_mul(std::uint64_t{0x100000000}, std::uint64_t{0x100000000}), max64);
  EXPECT_EQ(saturating_mul(max64, std::uint64_t{1}), max64);
}

// The wider operand decides, and a literal takes the other operand's width:
// a 32-bit cycle plus 1 clamps at 32 bits, 64-bit work does not.
TEST(SaturatingTest, TheResultTakesTheWiderUnsignedOperandsType) {
  const std::uint32_t cycle = max32;
  const std::uint64_t work = max32;
  static_assert(std::is_same_v<decltype(saturating_add(cycle, 1)), std::uint32_t>);
  static_assert(std::is_same_v<decltype(saturating_mul(3, work)), std::uint64_t>);
  static_assert(std::is_same_v<decltype(saturating_sub(work, cycle)), std::uint64_t>);
  static_assert(std::is_same_v<decltype(saturating_add(cycle, work)), std::uint64_t>);
  EXPECT_EQ(saturating_add(cycle, 1), max32);
  EXPECT_EQ(saturating_add(work, 1), std::uint64_t{max32} + 1);
  EXPECT_EQ(saturating_mul(3, work), 3 * std::uint64_t{max32});
  EXPECT_EQ(saturating_sub(std::uint64_t{5}, std::uint32_t{7}), 0u);
  EXPECT_EQ(saturating_add(cycle, work), 2 * std::uint64_t{max32});
}

}  // namespace
}  // namespace ipu_exchange
