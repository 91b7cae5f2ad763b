/*
 * Defines PrintTo overloads in the exchange namespace, where GoogleTest finds them by
 * argument-dependent lookup. They cover the lowering error, the memory element and the memory
 * dependency.
 */
#pragma once
// Readable GoogleTest output for the scheduler's records in failed checks.
#include <ostream>

#include "ipu_codegen/exchange/lowering_error.hpp"
#include "ipu_codegen/exchange/memory_dependencies.hpp"
#include "ipu_codegen/exchange/memory_element.hpp"

namespace ipu_codegen::exchange {

inline void PrintTo(const ExchangeLoweringError& error, std::ostream* out) { *out << error.message(); }

// Prints, for example, (high, 3): the region flag as a word, then the index.
inline void PrintTo(const ExchangeMemoryElement& element, std::ostream* out) {
  *out << '(' << (element.high_region ? "high" : "low") << ", " << element.index << ')';
}

inline void PrintTo(const MemoryDependency& dependency, std::ostream* out) {
  *out << '(' << dependency.earlier << ", " << dependency.later << ')';
}

}  // namespace ipu_codegen::exchange
