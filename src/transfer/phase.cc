#include "transfer/phase.h"

#include "delta/checksum.h"
#include "io/channel.h"
#include "run/settings.h"

namespace kavit {

void begin_generator_phase2() {
  proto.strong_sum_length = SUM_LENGTH;
  bool was_frozen = settings_thaw();
  opt.ignore_times = 1;
  if (was_frozen) settings_freeze();
  io_set_timeout(0);
}

void begin_sender_phase2() { proto.strong_sum_length = SUM_LENGTH; }

void begin_receiver_phase2() { proto.strong_sum_length = SUM_LENGTH; }

}  // namespace kavit
