#pragma once
// Process-wide settings: one field per long option, plus the role values the
// entry point and the daemon set.  Written by parse_command_line and the few
// places that own a change; read everywhere.  The parser is cli/options.cc.
// Tests reset with opt = settings{} and settings_thaw().
//
// Every write after parsing, and why (a forked process inherits the values
// of the moment it was forked):
//   kavit_main (driver/entry.cc), before parsing: start_time, is_root (for
//     -a, which reads it), saved_umask (the umask becomes 0), no_openat2
//     and no_lookahead from the environment.
//   kavit_main, after parsing: verbose rises to 1 under --dry-run, so that
//     a dry run lists what it would do.
//   client_entry (driver/entry.cc): is_sender and local_transfer, from the
//     shape of the path arguments.
//   spawn_local_child (driver/entry.cc), in the child: is_sender inverted,
//     is_server set; the child is the local copy's server.
//   fix_temp_dir (transfer/receiver.cc): temp_dir made absolute once, before
//     the receiver changes directory under it.
//   begin_generator_phase2 (transfer/phase.cc): ignore_times, so that every
//     file asked for again is sent whatever its size and time.
//   the daemon (daemon/daemon.cc): config made absolute before it leaves
//     the start directory; for a connection's module, read_only, is_root
//     after the identity change, is_server around parsing the client's
//     option lines (which are parsed like a command line), and verbose
//     capped at 1 afterwards.
// --timeout is handed to the channel (io_set_timeout) right after parsing;
// the channel's copy is the one that counts from then on.

#include <sys/types.h>

#include <ctime>

namespace kavit {

// The release number lives in one place, project(kavit VERSION ...) in
// CMakeLists.txt, which passes it to every compile as KAVIT_VERSION_STRING
// (and into the manual pages).
#ifndef KAVIT_VERSION_STRING
#error "KAVIT_VERSION_STRING comes from the build: configure with CMake"
#endif
constexpr const char* KAVIT_VERSION = KAVIT_VERSION_STRING;
constexpr int DEFAULT_BLOCK_SIZE = 700;

struct settings {
  int verbose = 0;
  int checksum = 0;
  int recursive = 0;
  int relative = 0;
  int backup = 0;
  int update = 0;
  int links = 0;
  int copy_links = 0;
  int safe_links = 0;
  int hard_links = 0;
  int perms = 0;
  int owner = 0;
  int group = 0;
  int devices = 0;
  int times = 0;
  int sparse = 0;
  int dry_run = 0;
  int whole_file = 0;
  int one_file_system = 0;
  int block_size = DEFAULT_BLOCK_SIZE;
  const char* rsh = nullptr;
  const char* kavit_path = "kavit";
  int cvs_exclude = 0;
  int delete_mode = 0;  // --delete
  int partial = 0;
  int force = 0;
  int numeric_ids = 0;
  int timeout = 0;
  int ignore_times = 0;
  const char* temp_dir = nullptr;
  int compress = 0;
  const char* suffix = "~";
  int daemon = 0;
  const char* config = "/etc/kavitd.conf";
  int port = 873;
  int no_detach = 0;  // --no-detach: the stand-alone daemon stays in the foreground
  int stats = 0;
  int progress = 0;
  int is_server = 0;
  int is_sender = 0;

  // Not options: set by the entry point (or the daemon) around parsing.
  int is_root = 0;
  int local_transfer = 0;
  mode_t saved_umask = 022;
  time_t start_time = 0;
  int read_only = 0;
  // KAVIT_NO_OPENAT2 in the environment: received paths are resolved by
  // the component walk alone (for kernels or sandboxes where openat2
  // misbehaves, and for tests of the walk).
  int no_openat2 = 0;
  // KAVIT_NO_LOOKAHEAD in the environment: the generator examines every
  // destination path itself, none ahead while the list arrives (tests that
  // compare the two; a tool for ruling it out).
  int no_lookahead = 0;

  bool operator==(const settings&) const = default;
};

extern settings opt;

// The settings are frozen once the role starts its protocol (start_protocol),
// after every write listed above that comes before it, and before any helper
// thread exists.  The writers after that point (fix_temp_dir,
// begin_generator_phase2) thaw them around their write:
//   bool was_frozen = settings_thaw();  ...write...
//   if (was_frozen) settings_freeze();
// In builds without NDEBUG, freezing keeps a copy, and settings_check_frozen
// (run by settings_thaw and when a process forks or ends) stops the process
// with a message when opt differs from it: a write nobody lists.  Tests
// start unfrozen (reset_process_state thaws).
void settings_freeze();
// Returns whether the settings were frozen.
bool settings_thaw();
bool settings_frozen();
void settings_check_frozen();

}  // namespace kavit
