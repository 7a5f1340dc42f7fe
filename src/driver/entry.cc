#include "driver/entry.h"

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cli/options.h"
#include "daemon/daemon.h"
#include "driver/roles.h"
#include "io/channel.h"
#include "run/cleanup.h"
#include "run/stats.h"
#include "support/log.h"
#include "support/util.h"

namespace kavit {

namespace {

char* keep(const char* text) {
  char* copy = strdup(text);
  if (copy == nullptr) out_of_memory("do_cmd");
  return copy;
}

// A standard descriptor that is closed at start is opened on /dev/null.
// Otherwise the next pipe or file takes its number, and messages meant for
// the terminal would land in the channel to the peer or in a received file
// (and a failed write to a closed standard error would end the transfer).
void open_missing_standard_descriptors() {
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd < 0) return;  // no /dev/null (a bare chroot): run as before
    if (null_fd != fd) {
      dup2(null_fd, fd);
      close(null_fd);
    }
  }
}

[[noreturn]] void usage_error() {
  print_usage(MSG_ERROR);
  cleanup_and_exit(1);
}

const char* or_empty(const char* text) { return text != nullptr ? text : ""; }

// In a child about to become the peer: standard input from to_child[0],
// standard output to from_child[1], every other pipe end closed.  The two ends
// are first moved above 2 so that no dup2 can overwrite the other end when
// the process started with a standard descriptor closed.
void attach_pipes(int to_child[2], int from_child[2]) {
  int in = fcntl(to_child[0], F_DUPFD, 3);
  int out = fcntl(from_child[1], F_DUPFD, 3);
  if (in < 0 || out < 0 || close(to_child[0]) != 0 || close(to_child[1]) != 0 ||
      close(from_child[0]) != 0 || close(from_child[1]) != 0 || dup2(in, 0) < 0 ||
      dup2(out, 1) < 0 || close(in) != 0 || close(out) != 0) {
    log_message(MSG_ERROR, "Failed to dup/close : %s\n", strerror(errno));
    cleanup_and_exit(1);
  }
}

// Parent side of both spawns: closes the child's ends, hands out its own.
void keep_parent_ends(int to_child[2], int from_child[2], int* in_fd, int* out_fd) {
  if (close(from_child[1]) != 0 || close(to_child[0]) != 0) {
    log_message(MSG_ERROR, "Failed to close : %s\n", strerror(errno));
    cleanup_and_exit(1);
  }
  *in_fd = from_child[0];
  *out_fd = to_child[1];
}

// Makes the two pipes and forks; a failure of either ends the process.
pid_t fork_with_pipes(int to_child[2], int from_child[2]) {
  if (pipe(to_child) != 0 || pipe(from_child) != 0) {
    log_message(MSG_ERROR, "pipe: %s\n", strerror(errno));
    cleanup_and_exit(1);
  }
  pid_t pid = fork_child();
  if (pid < 0) {
    log_message(MSG_ERROR, "fork: %s\n", strerror(errno));
    cleanup_and_exit(1);
  }
  return pid;
}

}  // namespace

int kavit_main(int argc, char** argv) {
  open_missing_standard_descriptors();
  // Signals end the process at its next wait, never inside a handler
  // (which could interrupt malloc, stdio or a lock a writer thread holds).
  defer_signals(true);
  ending_hooks.log_error = [](const char* text) { log_message(MSG_ERROR, "%s", text); };

  opt.start_time = time(nullptr);
  opt.is_root = getuid() == 0;
  opt.no_openat2 = getenv("KAVIT_NO_OPENAT2") != nullptr;
  opt.no_lookahead = getenv("KAVIT_NO_LOOKAHEAD") != nullptr;
  stats = transfer_stats{};

  if (argc < 2) usage_error();

  opt.saved_umask = umask(0);

  // A stand-alone daemon's command-line errors go to the terminal it was
  // started from; under a super-server standard error may be the client's
  // connection, so they go to the log as the daemon's other messages do.
  struct stat in_st;
  log_start_on_stderr(!(fstat(STDIN_FILENO, &in_st) == 0 && S_ISSOCK(in_st.st_mode)));
  if (!parse_command_line(argc, argv)) return 1;
  io_set_timeout(opt.timeout);

  argc -= optind;
  argv += optind;
  optind = 0;

  // SIGCHLD gets its default disposition, even when the program was started
  // with it ignored (an ignored disposition survives exec): ignoring it would
  // make the system reap children by itself, and every wait for a child's
  // exit code would then find nothing.  It is set here, before any child is
  // started, because a child that ended while SIGCHLD was ignored is gone.
  signal(SIGCHLD, SIG_DFL);
  if (opt.daemon) {
    defer_signals(false);  // a failed write to a client reports itself
    return daemon_main(server_entry);
  }

  if (argc < 1) usage_error();

  if (opt.dry_run && opt.verbose < 1) opt.verbose = 1;

  if (opt.is_server) server_entry(0, 1, argc, argv);

  return client_entry(argc, argv);
}

char* find_host_separator(char* text) {
  // An IPv6 address in brackets, after an optional "USER@": the separator
  // is the ':' that follows the closing bracket.
  char* host = text;
  char* first = strpbrk(text, "@:/[");
  if (first != nullptr && *first == '@') host = first + 1;
  if (*host == '[') {
    char* close = strchr(host, ']');
    if (close != nullptr && close[1] == ':' && memchr(text, '/', close - text) == nullptr) {
      return close + 1;
    }
  }
  char* colon = strchr(text, ':');
  if (colon == nullptr) return nullptr;
  char* slash = strchr(text, '/');
  if (slash != nullptr && slash < colon) return nullptr;
  return colon;
}

int client_entry(int argc, char** argv) {
  char* host = nullptr;
  char* user = nullptr;
  char* path = nullptr;

  char* p = find_host_separator(argv[0]);
  if (p != nullptr) {
    if (p[1] == ':') {
      *p = '\0';
      return daemon_client(argv[0], p + 2, argc - 1, argv + 1, client_run);
    }
    if (argc < 2) usage_error();
    opt.is_sender = 0;
    *p = '\0';
    host = argv[0];
    path = p + 1;
    argc--;
    argv++;
  } else {
    opt.is_sender = 1;
    char* last = argv[argc - 1];
    p = find_host_separator(last);
    if (p != nullptr && p[1] == ':') {
      *p = '\0';
      return daemon_client(last, p + 2, argc - 1, argv, client_run);
    }
    if (p == nullptr) opt.local_transfer = 1;
    if (argc < 2) usage_error();
    if (opt.local_transfer) {
      path = last;
    } else {
      *p = '\0';
      host = last;
      path = p + 1;
    }
    argc--;
  }

  if (host != nullptr) {
    if (char* at = strchr(host, '@')) {
      *at = '\0';
      user = host;
      host = at + 1;
    }
    // [ADDR]:PATH: the remote shell gets the address without its brackets.
    size_t len = strlen(host);
    if (len >= 2 && host[0] == '[' && host[len - 1] == ']') {
      host[len - 1] = '\0';
      host++;
    }
  }

  if (opt.verbose >= 4) {
    log_message(MSG_INFO, "cmd=%s machine=%s user=%s path=%s\n", or_empty(opt.rsh), or_empty(host),
                or_empty(user), or_empty(path));
  }

  if (!opt.is_sender && argc != 1) usage_error();

  int in_fd = -1;
  int out_fd = -1;
  pid_t pid = do_cmd(opt.rsh, host, user, path, &in_fd, &out_fd);
  int status = client_run(in_fd, out_fd, pid, argc, argv);

  fflush(stdout);
  fflush(stderr);
  return status;
}

std::vector<char*> build_remote_command(const char* cmd, const char* machine, const char* user,
                                        const char* path) {
  std::vector<char*> args;
  if (!opt.local_transfer) {
    if (cmd == nullptr) cmd = getenv("KAVIT_RSH");
    if (cmd == nullptr) cmd = "rsh";
    char* words = keep(cmd);
    for (char* w = strtok(words, " "); w != nullptr; w = strtok(nullptr, " "))
      args.push_back(keep(w));
    free(words);
    if (args.empty()) {
      log_message(MSG_ERROR, "remote shell command is empty\n");
      cleanup_and_exit(1);
    }
    // A host that begins with "-" would be read by the remote shell as one of
    // its own options (some of which run commands): refused.
    if (machine == nullptr || machine[0] == '\0' || machine[0] == '-') {
      log_message(MSG_ERROR, "invalid host name \"%s\"\n", or_empty(machine));
      cleanup_and_exit(1);
    }
    if (user != nullptr) {
      args.push_back(keep("-l"));
      args.push_back(keep(user));
    }
    args.push_back(keep(machine));
    args.push_back(keep(opt.kavit_path));
    std::vector<char*> server_args = build_server_args();
    args.insert(args.end(), server_args.begin(), server_args.end());
  }
  args.push_back(keep("."));
  if (path != nullptr && path[0] != '\0') args.push_back(keep(path));
  args.push_back(nullptr);
  return args;
}

pid_t do_cmd(const char* cmd, const char* machine, const char* user, const char* path, int* in_fd,
             int* out_fd) {
  std::vector<char*> args = build_remote_command(cmd, machine, user, path);
  if (opt.verbose >= 4) {
    log_message(MSG_INFO, "cmd=");
    for (char* arg : args) {
      if (arg != nullptr) log_message(MSG_INFO, "%s ", arg);
    }
    log_message(MSG_INFO, "\n");
  }
  // The local child runs on the vector (it never comes back here); this
  // process is done with it once the child exists.
  int count = static_cast<int>(args.size()) - 1;
  pid_t pid = opt.local_transfer ? spawn_local_child(count, args.data(), in_fd, out_fd)
                                 : spawn_piped_child(args.data(), in_fd, out_fd);
  free_command(&args);
  return pid;
}

void free_command(std::vector<char*>* args) {
  for (char* arg : *args) free(arg);
  args->clear();
}

pid_t spawn_piped_child(char** command, int* in_fd, int* out_fd) {
  int to_child[2];
  int from_child[2];
  pid_t pid = fork_with_pipes(to_child, from_child);
  if (pid == 0) {
    attach_pipes(to_child, from_child);
    umask(opt.saved_umask);
    execvp(command[0], command);
    log_message(MSG_ERROR, "Failed to exec %s : %s\n", command[0], strerror(errno));
    cleanup_and_exit(1);
  }

  keep_parent_ends(to_child, from_child, in_fd, out_fd);
  set_nonblocking(*in_fd);
  set_nonblocking(*out_fd);
  return pid;
}

pid_t spawn_local_child(int argc, char** argv, int* in_fd, int* out_fd) {
  int to_child[2];
  int from_child[2];
  pid_t pid = fork_with_pipes(to_child, from_child);
  if (pid == 0) {
    opt.is_sender = !opt.is_sender;
    opt.is_server = 1;
    attach_pipes(to_child, from_child);
    server_entry(0, 1, argc, argv);
  }

  keep_parent_ends(to_child, from_child, in_fd, out_fd);
  return pid;
}

}  // namespace kavit
