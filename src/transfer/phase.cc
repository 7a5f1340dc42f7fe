/*
 * Moves each side to full-length strong sums for the second phase, and decides whether a failed
 * file is requested again or counted as failed.
 */
#include "transfer/phase.h"

#include "delta/checksum.h"
#include "io/channel.h"
#include "run/outcome.h"
#include "run/settings.h"
#include "support/log.h"

namespace kavit {

void begin_generator_phase2() {
  proto.strong_sum_length = SUM_LENGTH;
  // Frozen settings are thawed for this one write, then frozen again only if they were before.
  bool was_frozen = settings_thaw();
  opt.ignore_times = 1;
  if (was_frozen) settings_freeze();
  io_set_timeout(0);
}

void begin_sender_phase2() { proto.strong_sum_length = SUM_LENGTH; }

void begin_receiver_phase2() { proto.strong_sum_length = SUM_LENGTH; }

void receiver_failed_check(const char* name, int index, int verified, bool phase2,
                           void (*redo)(int index)) {
  if (phase2) {
    // A refused layout has said why already.
    if (verified == 0) {
      log_message(MSG_ERROR, "ERROR: file corruption in %s. File changed during transfer?\n", name);
    }
    // Counted for verified -1 too, though only 0 logs here.
    note_file_failure();
    return;
  }
  if (opt.verbose > 1) log_message(MSG_INFO, "redoing %s(%d)\n", name, index);
  if (redo) redo(index);
}

}  // namespace kavit
