// Points a multicast or paired receiver row at its destination buffer. The
// fabric model assembles receiver rows with a zero receive pointer; the
// first ordinary PIC pointer control of the row (or the PIC half of the
// first SENDPICP that sets one) takes the buffer address in words.
#pragma once

#include <cstdint>

#include "lib/support/exchange_error.hpp"
#include "lib/fabric/instruction.hpp"

namespace ipu_codegen::exchange {

// `address` must be a multiple of 4 not above 0xFFFFC, and the row must hold
// a pointer to patch; Address(address) otherwise. A SENDPICP first word in
// the last position has no payload word: "truncated SENDPICP payload".
ipu_exchange::ExchangeResult<void> patch_receive_address(ipu_exchange::Row& row, std::uint32_t address);

}  // namespace ipu_codegen::exchange
