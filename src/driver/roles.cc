#include "driver/roles.h"

#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "delta/checksum.h"
#include "exclude/exclude.h"
#include "flist/build.h"
#include "flist/flist.h"
#include "flist/hlink.h"
#include "io/channel.h"
#include "io/multiplex.h"
#include "report/report.h"
#include "run/cleanup.h"
#include "run/outcome.h"
#include "run/settings.h"
#include "run/stats.h"
#include "support/log.h"
#include "support/util.h"
#include "transfer/beneath.h"
#include "transfer/fsops.h"
#include "transfer/generator.h"
#include "transfer/lookahead.h"
#include "transfer/receiver.h"
#include "transfer/sender.h"

namespace kavit {

namespace {

// The transfer's file list lives until the process ends, which it does from
// deep inside the run (cleanup_and_exit) as often as by returning: it stays
// reachable from here, so that the memory checker sees it in use, not lost.
file_list* run_list = nullptr;

file_list* keep_for_the_run(file_list* list) {
  run_list = list;
  return list;
}

void make_channel_nonblocking(int in_fd, int out_fd) {
  set_nonblocking(out_fd);
  if (in_fd != out_fd) set_nonblocking(in_fd);
}

// The first steps on a new channel: the version and the seed, then what the
// peer's version decides for the block checksums.
void start_protocol(int in_fd, int out_fd) {
  settings_freeze();  // no helper thread exists yet; later writes are listed in run/settings.h
  exchange_versions(out_fd, in_fd, opt.is_server);
  if (opt.verbose >= 3) {
    log_message(MSG_INFO, "local_version=%d remote_version=%d\n", PROTOCOL_VERSION,
                proto.remote_version);
  }
  set_strong_sum_length();
}

// A process that waits for a child must see its status: with SIGCHLD ignored
// the system reaps children itself and every wait reports nothing.
void keep_child_statuses() { signal(SIGCHLD, SIG_DFL); }

// The part of arg after the directory prefix dir ("dir/x" -> "x"), or arg
// itself when it does not begin with dir.
char* strip_directory_prefix(char* arg, const char* dir, bool one_slash_only) {
  size_t len = strlen(dir);
  if (strcmp(dir, "/") == 0) len = 0;
  if (strncmp(arg, dir, len) != 0) return arg;
  char* rest = arg + len;
  if (one_slash_only) {
    if (*rest == '/') rest++;
  } else if (*rest == '/') {
    rest++;
  } else if (*rest != '\0' && len > 0) {
    return arg;  // "dirx" does not begin with the directory "dir"
  }
  return rest;
}

// Sends what is buffered and closes the channel before a wait for the
// child: a remote-shell command that is a wrapper (a pipe through a rate
// limiter around ssh) ends only when it has read to the end of its input.
// in_fd -1: already closed (do_recv closes it in the generator).
int release_channel_and_wait(int in_fd, int out_fd, pid_t child_pid) {
  flush_output();
  close(out_fd);
  if (in_fd != -1 && in_fd != out_fd) close(in_fd);
  return wait_for_child(child_pid);
}

}  // namespace

int client_run(int in_fd, int out_fd, pid_t child_pid, int argc, char** argv) {
  keep_child_statuses();
  start_protocol(in_fd, out_fd);

  if (opt.is_sender) {
    if (opt.cvs_exclude) add_cvs_excludes();
    if (opt.delete_mode) send_exclude_list(out_fd);
    file_list* flist = keep_for_the_run(send_file_list(out_fd, argc, argv));
    if (opt.verbose > 3) log_message(MSG_INFO, "file list sent\n");
    make_channel_nonblocking(in_fd, out_fd);
    int sent = send_files(flist, out_fd, in_fd);
    // A daemon that could not store every file says so before it closes.
    if (sent == 0 && peer_messages_expected(in_fd)) read_closing_messages(in_fd);
    int status = 0;
    if (child_pid != -1) {
      if (opt.verbose > 3) log_message(MSG_INFO, "client_run waiting on %d\n", child_pid);
      status = release_channel_and_wait(in_fd, out_fd, child_pid);
    }
    report_stats(-1);
    int code = combine_exit_codes(status, transfer_exit_code());
    if (sent != 0) code = combine_exit_codes(code, 1);
    cleanup_and_exit(code);
  }

  send_exclude_list(out_fd);
  // The list arrives in small pieces: read it in blocks.
  set_read_ahead_fd(in_fd);
  // The destination is examined while the list arrives.
  file_list* flist =
      keep_for_the_run(recv_file_list(in_fd, lookahead_start(argc > 0 ? argv[0] : nullptr)));
  if (!flist || flist->count == 0) {
    log_message(MSG_INFO, "client: nothing to do\n");
    int status = 0;
    if (child_pid != -1) status = release_channel_and_wait(in_fd, out_fd, child_pid);
    // A list left empty by a source that could not be read is no success.
    return combine_exit_codes(status, transfer_exit_code());
  }
  char* local_name = get_local_name(flist, argc > 0 ? argv[0] : nullptr);
  int status = do_recv(in_fd, out_fd, flist, local_name);
  if (child_pid != -1) {
    if (opt.verbose > 3) log_message(MSG_INFO, "client_run2 waiting on %d\n", child_pid);
    int read_fd = in_fd == out_fd ? in_fd : -1;
    status = combine_exit_codes(status, release_channel_and_wait(read_fd, out_fd, child_pid));
  }
  return status;
}

void server_entry(int in_fd, int out_fd, int argc, char** argv) {
  keep_child_statuses();
  make_channel_nonblocking(in_fd, out_fd);
  start_protocol(in_fd, out_fd);
  if (opt.is_sender) {
    recv_exclude_list(in_fd);
    if (opt.cvs_exclude) add_cvs_excludes();
    server_sender(in_fd, out_fd, argc, argv);
  }
  server_recv(in_fd, out_fd, argc, argv);
}

void server_sender(int in_fd, int out_fd, int argc, char** argv) {
  if (argc < 1) {
    log_message(MSG_ERROR, "server_sender: no directory given\n");
    cleanup_and_exit(1);
  }
  const char* dir = argv[0];
  if (opt.verbose > 2) log_message(MSG_INFO, "server_sender starting pid=%d\n", (int)getpid());
  if (!opt.relative && !push_dir(dir, 0)) {
    log_message(MSG_ERROR, "push_dir %s: %s (3)\n", dir, strerror(errno));
    cleanup_and_exit(1);
  }
  argc--;
  argv++;
  if (strcmp(dir, ".") != 0) {
    for (int i = 0; i < argc; i++) argv[i] = strip_directory_prefix(argv[i], dir, false);
  }
  static char dot[] = ".";
  static char* dot_args[] = {dot, nullptr};
  if (argc == 0 && opt.recursive) {
    argc = 1;
    argv = dot_args;
  }
  make_channel_nonblocking(in_fd, out_fd);
  file_list* flist = keep_for_the_run(send_file_list(out_fd, argc, argv));
  if (!flist || flist->count == 0) cleanup_and_exit(transfer_exit_code());
  int sent = send_files(flist, out_fd, in_fd);
  if (sent != 0) cleanup_and_exit(1);
  report_stats(out_fd);
  flush_output();
  cleanup_and_exit(transfer_exit_code());
}

void server_recv(int in_fd, int out_fd, int argc, char** argv) {
  if (opt.verbose > 2)
    log_message(MSG_INFO, "server_recv(%d) starting pid=%d\n", argc, (int)getpid());
  const char* dir = nullptr;
  if (argc > 0) {
    dir = argv[0];
    argc--;
    argv++;
    if (!opt.daemon && !push_dir(dir, 0)) {
      log_message(MSG_ERROR, "push_dir %s : %s (4)\n", dir, strerror(errno));
      cleanup_and_exit(1);
    }
  }
  set_read_ahead_fd(in_fd);  // the list arrives in small pieces: read it in blocks
  if (opt.delete_mode) recv_exclude_list(in_fd);
  char* arg = nullptr;
  if (argc > 0) {
    arg = argv[0];
    if (dir && strcmp(dir, ".") != 0) arg = strip_directory_prefix(arg, dir, true);
  }
  // The destination is examined while the list arrives.
  file_list* flist = keep_for_the_run(recv_file_list(in_fd, lookahead_start(arg)));
  if (!flist || flist->count == 0) {
    log_message(MSG_ERROR, "server_recv: nothing to do\n");
    cleanup_and_exit(1);
  }
  char* local_name = arg ? get_local_name(flist, arg) : nullptr;
  cleanup_and_exit(do_recv(in_fd, out_fd, flist, local_name));
}

int do_recv(int in_fd, int out_fd, file_list* flist, char* local_name) {
  keep_child_statuses();
  // Every received path is resolved beneath the destination directory, which
  // is now the current directory.  A single-file destination is the user's
  // own name and no received path is used with it.
  if (!local_name && beneath_set_root() != 0) {
    log_message(MSG_ERROR, "cannot open the destination directory : %s\n", strerror(errno));
    cleanup_and_exit(1);
  }
  lookahead_adopt(local_name != nullptr);
  if (opt.hard_links) init_hard_links(flist);

  int redo[2];
  if (pipe(redo) != 0) {
    log_message(MSG_ERROR, "pipe failed in do_recv\n");
    cleanup_and_exit(1);
  }
  flush_output();
  pid_t pid = fork_child();
  if (pid < 0) {
    log_message(MSG_ERROR, "fork: %s\n", strerror(errno));
    cleanup_and_exit(1);
  }
  if (pid == 0) {
    lookahead_forget();
    close(redo[0]);
    if (out_fd != in_fd) close(out_fd);
    set_nonblocking(in_fd);
    set_nonblocking(redo[1]);
    int code = recv_files(in_fd, flist, local_name, redo[1]);
    report_stats(in_fd);
    flush_output();
    log_flush(MSG_INFO);
    log_flush(MSG_ERROR);
    fflush(stdout);
    fflush(stderr);
    settings_check_frozen();  // this process ends without cleanup_and_exit
    _exit(code);
  }

  close(redo[1]);
  clear_read_ahead_fd();
  if (in_fd != out_fd) close(in_fd);
  set_nonblocking(out_fd);
  set_nonblocking(redo[0]);
  start_output_buffering(out_fd);
  generate_files(out_fd, flist, local_name, redo[0]);
  flush_output();
  int status = wait_for_child(pid);
  return combine_exit_codes(status, transfer_exit_code());
}

char* get_local_name(file_list* flist, char* name) {
  if (opt.verbose > 2)
    log_message(MSG_INFO, "get_local_name count=%d %s\n", flist->count, name ? name : "");
  if (!name) return nullptr;
  struct stat st;
  if (stat(name, &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      if (!push_dir(name, 0)) {
        log_message(MSG_ERROR, "push_dir %s : %s (1)\n", name, strerror(errno));
        cleanup_and_exit(1);
      }
      return nullptr;
    }
    if (flist->count > 1) {
      log_message(MSG_ERROR,
                  "ERROR: destination must be a directory when copying more than 1 file\n");
      cleanup_and_exit(1);
    }
    return name;
  }
  if (flist->count == 1) return name;
  if (fs_mkdir(name, 0777 & ~opt.saved_umask) != 0) {
    log_message(MSG_ERROR, "mkdir %s : %s (1)\n", name, strerror(errno));
    cleanup_and_exit(1);
  }
  if (opt.verbose > 0) log_message(MSG_INFO, "created directory %s\n", name);
  if (!push_dir(name, 0)) {
    log_message(MSG_ERROR, "push_dir %s : %s (2)\n", name, strerror(errno));
    cleanup_and_exit(1);
  }
  return nullptr;
}

}  // namespace kavit
