/*
 * Puts the process-wide state that tests share back to its starting values by calling each
 * module's own reset in turn. The settings are thawed before they are assigned, and assigned
 * before progress_end, whose printing depends on them.
 */
#include "support/process_state.h"

#include "delta/checksum.h"
#include "exclude/exclude.h"
#include "flist/flist.h"
#include "flist/hlink.h"
#include "flist/uidlist.h"
#include "io/channel.h"
#include "report/report.h"
#include "run/cleanup.h"
#include "run/outcome.h"
#include "run/settings.h"
#include "run/stats.h"
#include "transfer/beneath.h"
#include "transfer/receiver.h"

namespace kavit_test {

void reset_process_state() {
  using namespace kavit;
  settings_thaw();
  opt = settings{};
  stats = transfer_stats{};
  progress_end();  // with the settings reset it prints nothing
  io_reset_state();
  proto.strong_sum_length = SUM_LENGTH;
  proto.io_error = 0;
  reset_uid_lists();
  reset_hard_links();
  free_exclude_list(&exclude_list);
  reset_receiver_state();
  reset_file_failures();
  cleanup_clear();
  beneath_clear_root();
  beneath_force_fallback(false);
}

}  // namespace kavit_test
