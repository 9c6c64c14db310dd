// Names of the receive event kinds.
#include "lib/fabric/receive_event.hpp"

namespace ipu_exchange {

// Each enumerator maps to its own name; a byte outside 0..6 cast to the enum matches no case and
// falls through to "?".
std::string_view kind_name(ReceiveEventKind kind) {
  switch (kind) {
    case ReceiveEventKind::Source: return "Source";
    case ReceiveEventKind::Teardown: return "Teardown";
    case ReceiveEventKind::PairedSource: return "PairedSource";
    case ReceiveEventKind::PairedTeardown: return "PairedTeardown";
    case ReceiveEventKind::PairedPointer: return "PairedPointer";
    case ReceiveEventKind::Pointer: return "Pointer";
    case ReceiveEventKind::PairedFormat: return "PairedFormat";
  }
  return "?";
}

}  // namespace ipu_exchange
