#pragma once
// The one way every process ends, and the state it needs to keep or remove a
// partly received file.  The ending runs steps that belong to the layers
// above this one (the channel's flush, the receiver's temporary file, the
// logger): each registers its step in ending_hooks when its state begins
// (the logger at the start of the process), so that nothing here calls
// upward.

#include <signal.h>
#include <sys/types.h>

namespace kavit {

struct file_entry;
struct map_window;
struct token_receiver;

// The file being received.  The texts are owned by the receiver; members are
// cleared as the receiver releases them so that a signal never frees twice.
struct cleanup_state {
  const char* temp_name = nullptr;  // none when no file is being received
  const char* final_name = nullptr;
  const file_entry* entry = nullptr;
  map_window* basis_window = nullptr;
  int basis_fd = -1;
  int temp_fd = -1;
  token_receiver* tokens = nullptr;  // holds what is rebuilt but not yet written
  int got_literal = 0;               // literal data for the current file has arrived
};

extern cleanup_state cleanup;

// The steps of the ending that the layers above give; a step not registered
// is skipped, as its state never began.
struct exit_hooks {
  // Runs first (cleanup_set_abort_hook: the receiver's writers stop there and
  // remove their temporary files).
  void (*abort)() = nullptr;
  // The channel's buffered output, registered when buffering starts.
  void (*flush_output)() = nullptr;
  // Keeps the registered partly received file under --partial, and removes a
  // registered temporary file: registered with the file (cleanup_register,
  // transfer/partial.h).
  void (*keep_partial_file)() = nullptr;
  void (*remove_file)(const char* path) = nullptr;
  // Logs an error text (the daemon's record of a signal), set by kavit_main
  // to the logger.  Without it the text goes to standard error, where a
  // client's error messages go.
  void (*log_error)(const char* text) = nullptr;
  // Runs after the channel's last flush, with the exit code
  // (cleanup_set_ending_hook).
  void (*report)(int code) = nullptr;
  // Ends an open progress line, so that the shell's prompt or the next
  // message starts a line of its own; set by the progress line itself.
  void (*end_progress_line)() = nullptr;
  // When set, cleanup_and_exit calls it first, with the code, and it must
  // not return (it throws or jumps).  For fuzz targets, so that one process
  // runs many inputs through code whose faults end the process; never set
  // in kavit.
  void (*fatal)(int code) = nullptr;
};

extern exit_hooks ending_hooks;

// Flushes the channel, keeps (--partial) or removes the registered temporary
// file, signals recorded children when code != 0, and exits with code.
[[noreturn]] void cleanup_and_exit(int code);

// The file steps of the ending, at once: the receiver's writers stop, a
// partly received file is kept (--partial) or removed.  Called by a fatal
// path before its message, which may wait on a standard error that nobody
// reads; cleanup_and_exit then finds them done.  Runs once per process.
void settle_received_files();

// Sets the record; the receiver's cleanup_register (transfer/partial.h)
// registers its steps and calls this.
void cleanup_set_file(const char* temp_name, const char* final_name, const file_entry* entry,
                      map_window* window, int basis_fd, int temp_fd);
// Forgets the temporary name and clears the got-literal flag.
void cleanup_clear();

// Every process takes signals late: the handlers of SIGINT, SIGHUP,
// SIGTERM, SIGUSR1 and SIGALRM only record the signal, and every wait of the
// channel (and of a child's exit) calls check_pending_signal, which ends the
// process through the normal cleanup with code 1.  So an interrupted transfer
// still removes its temporary file, and no handler ever runs inside malloc,
// stdio, syslog or a lock held by another thread.  With pipe_ends, SIGPIPE is
// recorded the same way (a client ends with code 1, quietly, when a pipe to
// its peer breaks); otherwise it is ignored and the failed write reports
// itself (the daemon).  Threads other than the main one block these signals.
extern volatile sig_atomic_t pending_signal;
void defer_signals(bool pipe_ends);
// Ends the process with code 1 when a recorded signal is pending.  SIGALRM
// is the daemon's handshake deadline.  Only the daemon's processes log the
// signal.
void check_pending_signal();
// Between hold_signals and release_signals (they nest), check_pending_signal
// leaves a recorded signal for the first wait after the stretch: for code
// that must not be cut by the ending, such as a file changing hands.
void hold_signals();
void release_signals();

// Sets ending_hooks.abort, which runs first in cleanup_and_exit.
void cleanup_set_abort_hook(void (*fn)());

// fn runs in cleanup_and_exit after the channel's last flush, with the exit
// code (a daemon's receiving connection tells its client why it failed).
void cleanup_set_ending_hook(void (*fn)(int code));

// fork() that records children in the process's child table.
pid_t fork_child();
void signal_children(int sig);

}  // namespace kavit
