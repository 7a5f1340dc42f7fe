#include "run/settings.h"

namespace kavit {

settings opt;

}  // namespace kavit
