#include "run/cleanup.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "run/settings.h"

namespace kavit {

// The exit path's: the file being received when the process ends, and the
// steps the layers above give it.
cleanup_state cleanup;
exit_hooks ending_hooks;

namespace {

constexpr int MAX_CHILDREN = 10;

// The exit path's own: what the ending of the process has done and whom it
// signals.
struct ending_state {
  pid_t child_pids[MAX_CHILDREN] = {};
  int child_count = 0;
  // Set once cleanup_and_exit has begun.  A second entry (a signal, or a
  // fatal error inside the flush) skips the steps that are already under
  // way, so nothing is flushed, moved or released twice and the ending
  // cannot recurse.
  int exiting = 0;
  int signals_held = 0;   // hold_signals minus release_signals
  int files_settled = 0;  // settle_received_files has run
};
ending_state ending;

void log_error(const char* text) {
  if (ending_hooks.log_error != nullptr) {
    ending_hooks.log_error(text);
    return;
  }
  ssize_t ignored = write(STDERR_FILENO, text, strlen(text));
  (void)ignored;
}

void record_signal(int sig) { pending_signal = sig; }

}  // namespace

// Signal handler state: the handlers only record the signal here.
volatile sig_atomic_t pending_signal = 0;

void defer_signals(bool pipe_ends) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = record_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked wait returns and looks
  for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGUSR1, SIGALRM}) sigaction(sig, &action, nullptr);
  if (pipe_ends) {
    sigaction(SIGPIPE, &action, nullptr);
  } else {
    signal(SIGPIPE, SIG_IGN);
  }
}

void hold_signals() { ending.signals_held++; }
void release_signals() { ending.signals_held--; }

void check_pending_signal() {
  int sig = pending_signal;
  if (sig == 0 || ending.exiting) return;  // the ending already under way goes on
  if (ending.signals_held > 0) return;     // taken at the first wait after the stretch
  pending_signal = 0;
  settle_received_files();  // before any message, which may wait on its reader
  // A daemon logs why a connection ended; a client stops quietly, as the
  // user who pressed the key knows why.
  if (sig == SIGALRM) {
    log_error("connection handshake timed out - closing\n");
  } else if (sig != SIGUSR1 && opt.daemon) {
    char text[64];
    snprintf(text, sizeof text, "received signal %d - exiting\n", sig);
    log_error(text);
  }
  cleanup_and_exit(1);
}

void settle_received_files() {
  if (ending.files_settled) return;
  ending.files_settled = 1;
  if (ending_hooks.abort != nullptr) ending_hooks.abort();
  if (cleanup.got_literal && cleanup.temp_name != nullptr && opt.partial &&
      ending_hooks.keep_partial_file != nullptr) {
    ending_hooks.keep_partial_file();
  }
  if (cleanup.temp_name != nullptr) {
    const char* temp_name = cleanup.temp_name;
    cleanup.temp_name = nullptr;
    if (ending_hooks.remove_file != nullptr) ending_hooks.remove_file(temp_name);
  }
}

void cleanup_and_exit(int code) {
  if (ending_hooks.fatal != nullptr) {
    ending.files_settled = 0;  // the hook's caller runs the next input in this process
    ending_hooks.fatal(code);
  }
  signal(SIGUSR1, SIG_IGN);
  int first = !ending.exiting;
  ending.exiting = 1;

  // The received file first: the flush below may wait on a peer that is gone.
  if (first) {
    settings_check_frozen();
    settle_received_files();
    if (ending_hooks.end_progress_line != nullptr) ending_hooks.end_progress_line();
    if (ending_hooks.flush_output != nullptr) ending_hooks.flush_output();
    if (ending_hooks.report != nullptr) ending_hooks.report(code);
  }
  if (cleanup.temp_name != nullptr) {
    const char* temp_name = cleanup.temp_name;
    cleanup.temp_name = nullptr;
    if (ending_hooks.remove_file != nullptr) ending_hooks.remove_file(temp_name);
  }
  if (code != 0) signal_children(SIGUSR1);
  // A nested ending may come from inside exit itself (a signal while the
  // streams are flushed); exit must not run twice, so it leaves at once.
  if (!first) _exit(code);
  exit(code);
}

void cleanup_set_file(const char* temp_name, const char* final_name, const file_entry* entry,
                      map_window* window, int basis_fd, int temp_fd) {
  cleanup.final_name = final_name;
  cleanup.entry = entry;
  cleanup.basis_window = window;
  cleanup.basis_fd = basis_fd;
  cleanup.temp_fd = temp_fd;
  cleanup.got_literal = 0;
  cleanup.temp_name = temp_name;  // last: the state is whole once a name is set
}

void cleanup_clear() {
  cleanup.temp_name = nullptr;
  cleanup.got_literal = 0;
  cleanup.final_name = nullptr;
  cleanup.entry = nullptr;
  cleanup.basis_window = nullptr;
  cleanup.basis_fd = -1;
  cleanup.temp_fd = -1;
  cleanup.tokens = nullptr;
}

void cleanup_set_abort_hook(void (*fn)()) { ending_hooks.abort = fn; }

void cleanup_set_ending_hook(void (*fn)(int code)) { ending_hooks.report = fn; }

pid_t fork_child() {
  settings_check_frozen();
  // Text still in the stdio buffers would otherwise be written by both
  // processes (and into a pipe, once the child moves its descriptors).
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid > 0 && ending.child_count < MAX_CHILDREN) ending.child_pids[ending.child_count++] = pid;
  return pid;
}

void signal_children(int sig) {
  pid_t self = getpid();
  for (int i = 0; i < ending.child_count; i++) {
    if (ending.child_pids[i] != self) kill(ending.child_pids[i], sig);
  }
}

}  // namespace kavit
