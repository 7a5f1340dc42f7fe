#include "run/protocol.h"

namespace kavit {

protocol_facts proto;

}  // namespace kavit
