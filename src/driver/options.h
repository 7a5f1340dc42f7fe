#pragma once
// Process-wide settings: one field per long option, plus the role values the
// entry point and the daemon set.  Written by parse_command_line and the few
// places that own a change; read everywhere.  Tests reset with opt = settings{}.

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
constexpr int PROTOCOL_VERSION = 19;
constexpr int MIN_PROTOCOL_VERSION = 11;
constexpr int MAX_PROTOCOL_VERSION = 30;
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
};

extern settings opt;

// Parses argv with getopt_long.  1 when the whole vector was read, 0 when an
// option was unknown or lacked its argument (getopt has printed why).  Ends the
// process itself for --help, --version and a misplaced --sender.  On return
// optind tells where the paths begin; the caller resets optind to 0 afterwards.
int parse_command_line(int argc, char** argv);

// Writes the help text through log_message with the given kind.
void print_usage(int kind);

// Appends the server option vector at args[*count], advancing *count.  The
// texts stay valid until the process ends.  args must have room for 32 more.
void build_server_args(char** args, int* count);

}  // namespace kavit
