#include "driver/cleanup.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "delta/map_window.h"
#include "delta/token.h"
#include "driver/options.h"
#include "driver/stats.h"
#include "io/channel.h"
#include "support/log.h"
#include "transfer/fsops.h"

namespace kavit {

cleanup_state cleanup;

namespace {

constexpr int MAX_CHILDREN = 10;
pid_t child_pids[MAX_CHILDREN];
int child_count = 0;

// Set once cleanup_and_exit has begun.  A second entry (a signal, or a fatal
// error inside the flush) skips the steps that are already under way, so
// nothing is flushed, moved or released twice and the ending cannot recurse.
int exiting = 0;

void (*abort_hook)() = nullptr;

// Step 2 of the ending: keeps a partly received file under --partial.
void keep_partial_file() {
  const char* temp_name = cleanup.temp_name;
  cleanup.temp_name = nullptr;
  if (cleanup.basis_window != nullptr) {
    map_window* window = cleanup.basis_window;
    cleanup.basis_window = nullptr;
    unmap_window(window);
  }
  if (cleanup.basis_fd != -1) {
    int fd = cleanup.basis_fd;
    cleanup.basis_fd = -1;
    close(fd);
  }
  if (cleanup.temp_fd != -1) {
    int fd = cleanup.temp_fd;
    cleanup.temp_fd = -1;
    flush_partial_output(fd);
    close(fd);
  }
  move_into_place(cleanup.final_name, temp_name, cleanup.entry);
}

void record_signal(int sig) { pending_signal = sig; }

}  // namespace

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

int signals_held_count = 0;

void hold_signals() { signals_held_count++; }
void release_signals() { signals_held_count--; }

void check_pending_signal() {
  int sig = pending_signal;
  if (sig == 0 || exiting) return;  // the ending already under way goes on
  if (signals_held_count > 0) return;  // taken at the first wait after the stretch
  pending_signal = 0;
  // A daemon logs why a connection ended; a client stops quietly, as the
  // user who pressed the key knows why.
  if (sig == SIGALRM) {
    log_message(MSG_ERROR, "connection handshake timed out - closing\n");
  } else if (sig != SIGUSR1 && opt.daemon) {
    log_message(MSG_ERROR, "received signal %d - exiting\n", sig);
  }
  cleanup_and_exit(1);
}

void (*fatal_exit_hook)(int code) = nullptr;

void cleanup_and_exit(int code) {
  if (fatal_exit_hook != nullptr) fatal_exit_hook(code);
  signal(SIGUSR1, SIG_IGN);
  int first = !exiting;
  exiting = 1;

  if (first) {
    if (abort_hook != nullptr) abort_hook();
    progress_interrupted();
    if (cleanup.got_literal && cleanup.temp_name != nullptr && opt.partial) keep_partial_file();
    flush_output();
  }
  if (cleanup.temp_name != nullptr) {
    const char* temp_name = cleanup.temp_name;
    cleanup.temp_name = nullptr;
    fs_unlink(temp_name);
  }
  if (code != 0) signal_children(SIGUSR1);
  // A nested ending may come from inside exit itself (a signal while the
  // streams are flushed); exit must not run twice, so it leaves at once.
  if (!first) _exit(code);
  exit(code);
}

void cleanup_register(const char* temp_name, const char* final_name, const file_entry* entry,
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
}

void cleanup_set_abort_hook(void (*fn)()) { abort_hook = fn; }

pid_t fork_child() {
  // Text still in the stdio buffers would otherwise be written by both
  // processes (and into a pipe, once the child moves its descriptors).
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid > 0 && child_count < MAX_CHILDREN) child_pids[child_count++] = pid;
  return pid;
}

void signal_children(int sig) {
  pid_t self = getpid();
  for (int i = 0; i < child_count; i++) {
    if (child_pids[i] != self) kill(child_pids[i], sig);
  }
}

}  // namespace kavit
