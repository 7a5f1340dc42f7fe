#pragma once
// One reset for every piece of process-wide state, so that a test starts
// from what a freshly started process has.

namespace kavit_test {

// Settings, counters, the channel and its multiplexing, the strong-sum
// length and io_error, the owner and group name lists, the hard-link table,
// the exclude list, the receiver's delete list and redo queue, the
// failed-file count, the cleanup record, the progress line and the
// resolution root.  (Token streams, matchers and the file list's coders are
// records a test makes fresh: tests/support/streams.h.)  Leaves the
// working directory and the file system alone.
void reset_process_state();

}  // namespace kavit_test
