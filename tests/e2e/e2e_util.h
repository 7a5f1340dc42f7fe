#pragma once
// Helpers of the end-to-end suite: temporary trees, running the built binary
// with a bounded wait, snapshotting and comparing trees, a private OpenSSH
// server on 127.0.0.1, and an independent MD4 for the scripted peers.
//
// Everything here is written from the outside: nothing calls into the
// program's own modules, so that a mistake in them cannot hide itself.

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace e2e {

// ---------------------------------------------------------------------------
// Files and trees.

inline std::string tmp_base() {
  const char* t = getenv("TMPDIR");
  return (t && *t) ? t : "/tmp";
}

// Removes a tree without following symlinks.  Best effort.
inline void remove_tree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    chmod(path.c_str(), 0700);
    if (DIR* d = opendir(path.c_str())) {
      std::vector<std::string> names;
      while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
      }
      closedir(d);
      for (auto& n : names) remove_tree(path + "/" + n);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

// A fresh directory under $TMPDIR (or /tmp), removed with its contents at the
// end of the scope.  The path holds no spaces (the remote shell splits at them).
struct temp_dir {
  std::string path;
  temp_dir() {
    std::string tmpl = tmp_base() + "/kavit-e2e.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (mkdtemp(buf.data())) path = buf.data();
  }
  ~temp_dir() {
    if (!path.empty() && getenv("KAVIT_E2E_KEEP") == nullptr) remove_tree(path);
  }
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  std::string operator/(const std::string& rel) const { return path + "/" + rel; }
};

inline void mkdirs(const std::string& path, mode_t mode = 0755) {
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    cur = path.substr(0, pos);
    if (!cur.empty()) mkdir(cur.c_str(), mode);
  }
}

inline std::string parent_of(const std::string& path) {
  size_t s = path.rfind('/');
  return s == std::string::npos ? "." : path.substr(0, s);
}

inline void set_mtime(const std::string& path, int64_t t) {
  struct timespec ts[2];
  ts[0].tv_sec = t;
  ts[0].tv_nsec = 0;
  ts[1] = ts[0];
  utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

// A fixed time in the past, so that "same size and time" is under the test's
// control and never depends on the clock.
constexpr int64_t kBaseTime = 1600000000;

inline bool write_file(const std::string& path, const std::string& content, mode_t mode = 0644,
                       int64_t mtime = kBaseTime) {
  mkdirs(parent_of(path));
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = write(fd, content.data() + off, content.size() - off);
    if (n <= 0) {
      close(fd);
      return false;
    }
    off += n;
  }
  close(fd);
  chmod(path.c_str(), mode);
  if (mtime) set_mtime(path, mtime);
  return true;
}

inline std::string read_file(const std::string& path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return out;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, n);
  close(fd);
  return out;
}

inline bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

inline bool make_symlink(const std::string& target, const std::string& path,
                         int64_t mtime = kBaseTime) {
  mkdirs(parent_of(path));
  if (symlink(target.c_str(), path.c_str()) != 0) return false;
  if (mtime) set_mtime(path, mtime);
  return true;
}

inline void make_dir(const std::string& path, mode_t mode = 0755, int64_t mtime = kBaseTime) {
  mkdirs(path);
  chmod(path.c_str(), mode);
  if (mtime) set_mtime(path, mtime);
}

// Deterministic pseudo-random bytes (xorshift), so that deltas are real.
inline std::string random_bytes(size_t n, uint64_t seed) {
  std::string s(n, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < n; i++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// Readable text lines, compressible (for -z rows).
inline std::string text_bytes(size_t n, uint64_t seed) {
  static const char* words[] = {"alpha ", "beta ",  "gamma ", "delta ", "kavit ",
                                "sync ",  "block ", "tree\n", "file ",  "list "};
  std::string s;
  uint64_t x = seed + 7;
  while (s.size() < n) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    s += words[(x >> 33) % 10];
  }
  s.resize(n);
  return s;
}

// ---------------------------------------------------------------------------
// Snapshots and comparison.

struct node {
  char type = '?';  // f d l c b p s
  mode_t perm = 0;  // permission bits (07777)
  int64_t size = 0;
  uint64_t hash = 0;  // content hash of a regular file
  int64_t mtime = 0;
  std::string link;
  uid_t uid = 0;
  gid_t gid = 0;
  dev_t rdev = 0;
  ino_t ino = 0;
  int64_t blocks = 0;
};

using tree = std::map<std::string, node>;

inline uint64_t fnv_hash_file(const std::string& path) {
  uint64_t h = 1469598103934665603ull;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return 0;
  static char buf[1 << 16];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) {
    for (ssize_t i = 0; i < n; i++) h = (h ^ static_cast<unsigned char>(buf[i])) * 1099511628211ull;
  }
  close(fd);
  return h;
}

inline char type_of(mode_t m) {
  if (S_ISREG(m)) return 'f';
  if (S_ISDIR(m)) return 'd';
  if (S_ISLNK(m)) return 'l';
  if (S_ISCHR(m)) return 'c';
  if (S_ISBLK(m)) return 'b';
  if (S_ISFIFO(m)) return 'p';
  if (S_ISSOCK(m)) return 's';
  return '?';
}

inline void snapshot_into(const std::string& root, const std::string& rel, tree* out) {
  std::string full = rel.empty() ? root : root + "/" + rel;
  struct stat st;
  if (lstat(full.c_str(), &st) != 0) return;
  node n;
  n.type = type_of(st.st_mode);
  n.perm = st.st_mode & 07777;
  n.size = st.st_size;
  n.mtime = st.st_mtime;
  n.uid = st.st_uid;
  n.gid = st.st_gid;
  n.rdev = st.st_rdev;
  n.ino = st.st_ino;
  n.blocks = st.st_blocks;
  if (n.type == 'f') n.hash = fnv_hash_file(full);
  if (n.type == 'l') {
    char buf[4096];
    ssize_t l = readlink(full.c_str(), buf, sizeof buf);
    if (l >= 0) n.link.assign(buf, l);
  }
  (*out)[rel.empty() ? "." : rel] = n;
  if (n.type == 'd') {
    DIR* d = opendir(full.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
    }
    closedir(d);
    for (auto& name : names) snapshot_into(root, rel.empty() ? name : rel + "/" + name, out);
  }
}

// The whole tree under root, keyed by relative path ("." for the root).
inline tree snapshot(const std::string& root) {
  tree t;
  snapshot_into(root, "", &t);
  return t;
}

// What a comparison looks at beyond type, content, size and link targets.
enum compare_bits : unsigned {
  CMP_PERMS = 1,       // permission bits of everything but symlinks
  CMP_TIMES = 2,       // mtime of files and devices
  CMP_DIR_TIMES = 4,   // mtime of directories
  CMP_OWNER = 8,       // uid (symlinks included: set with lchown)
  CMP_GROUP = 16,      // gid
  CMP_HARDLINKS = 32,  // same inode partition on both sides
  CMP_DEVICES = 64,    // rdev of device files
};
constexpr unsigned CMP_ARCHIVE =
    CMP_PERMS | CMP_TIMES | CMP_DIR_TIMES | CMP_OWNER | CMP_GROUP | CMP_DEVICES;

inline std::string describe(const node& n) {
  char buf[256];
  snprintf(buf, sizeof buf, "%c perm=%04o size=%lld mtime=%lld uid=%u gid=%u", n.type,
           static_cast<unsigned>(n.perm), static_cast<long long>(n.size),
           static_cast<long long>(n.mtime), static_cast<unsigned>(n.uid),
           static_cast<unsigned>(n.gid));
  std::string s = buf;
  if (n.type == 'l') s += " -> " + n.link;
  return s;
}

// Differences between two snapshots, one line each; empty when they agree.
// Paths for which skip returns true are left out on both sides.
inline std::string compare_trees(const tree& a, const tree& b, unsigned bits,
                                 const std::function<bool(const std::string&)>& skip = {}) {
  std::string diff;
  auto note = [&](const std::string& path, const std::string& what) {
    diff += path + ": " + what + "\n";
  };
  std::map<ino_t, std::string> a_first, b_first;  // inode -> first path
  std::map<std::string, std::string> a_group, b_group;
  for (auto& [path, na] : a) {
    if (skip && skip(path)) continue;
    auto it = b.find(path);
    if (it == b.end()) {
      note(path, "missing on the destination (" + describe(na) + ")");
      continue;
    }
    const node& nb = it->second;
    if (na.type != nb.type) {
      note(path, "type " + describe(na) + " vs " + describe(nb));
      continue;
    }
    if (na.type == 'f' && (na.size != nb.size || na.hash != nb.hash))
      note(path, "content differs (size " + std::to_string(na.size) + " vs " +
                     std::to_string(nb.size) + ")");
    if (na.type == 'l' && na.link != nb.link) note(path, "link " + na.link + " vs " + nb.link);
    if ((bits & CMP_PERMS) && na.type != 'l' && na.perm != nb.perm)
      note(path, "perms " + describe(na) + " vs " + describe(nb));
    bool timed = na.type != 'l' && na.type != 'd';
    if (((bits & CMP_TIMES) && timed) || ((bits & CMP_DIR_TIMES) && na.type == 'd' && path != "."))
      if (na.mtime != nb.mtime) note(path, "mtime " + describe(na) + " vs " + describe(nb));
    if ((bits & CMP_OWNER) && na.uid != nb.uid)
      note(path, "owner " + describe(na) + " vs " + describe(nb));
    if ((bits & CMP_GROUP) && na.gid != nb.gid)
      note(path, "group " + describe(na) + " vs " + describe(nb));
    if ((bits & CMP_DEVICES) && (na.type == 'c' || na.type == 'b') && na.rdev != nb.rdev)
      note(path, "rdev differs");
    if ((bits & CMP_HARDLINKS) && na.type == 'f') {
      a_group[path] = a_first.emplace(na.ino, path).first->second;
      b_group[path] = b_first.emplace(nb.ino, path).first->second;
    }
  }
  for (auto& [path, nb] : b) {
    if (skip && skip(path)) continue;
    if (!a.count(path)) note(path, "extra on the destination (" + describe(nb) + ")");
  }
  for (auto& [path, g] : a_group) {
    if (b_group.count(path) && b_group[path] != g)
      note(path, "hard-link group differs: source groups it with " + g + ", destination with " +
                     b_group[path]);
  }
  return diff;
}

// ---------------------------------------------------------------------------
// Running programs.

struct run_result {
  int exit_code = -1;  // -1 when the process did not exit normally
  int signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
};

struct run_options {
  std::string cwd;
  int timeout_seconds = 30;
  std::string stdin_text;        // written to a file given as standard input
  std::vector<std::string> env;  // extra NAME=value entries
};

inline std::string join(const std::vector<std::string>& v, const char* sep = " ") {
  std::string s;
  for (size_t i = 0; i < v.size(); i++) {
    if (i) s += sep;
    s += v[i];
  }
  return s;
}

inline int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// The bounds below keep a hung peer from hanging the tests; they are not
// speed checks.  Under the sanitizers the program runs several times slower,
// and on a loaded 2-core machine slower still, so every bound stretches.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kDeadlineScale = 4;
#else
constexpr int kDeadlineScale = 1;
#endif

// Waits for pid with a bound (times kDeadlineScale); on time-out kills its process group (the child
// was made a group leader by us) and reaps it.  Returns the wait status.
inline int bounded_wait(pid_t pid, int timeout_seconds, bool* timed_out) {
  int status = 0;
  int64_t deadline = now_ms() + timeout_seconds * 1000LL * kDeadlineScale;
  *timed_out = false;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return 0;
    if (now_ms() > deadline) {
      *timed_out = true;
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return status;
    }
    usleep(2000);
  }
}

// Runs argv with its output captured in files; never waits unbounded.
inline run_result run(const std::vector<std::string>& argv, const run_options& o = {}) {
  run_result r;
  char out_tmpl[] = "/tmp/kavit-e2e-out.XXXXXX";
  char err_tmpl[] = "/tmp/kavit-e2e-err.XXXXXX";
  char in_tmpl[] = "/tmp/kavit-e2e-in.XXXXXX";
  int out_fd = mkstemp(out_tmpl);
  int err_fd = mkstemp(err_tmpl);
  int in_fd = mkstemp(in_tmpl);
  if (in_fd >= 0 && !o.stdin_text.empty()) {
    if (write(in_fd, o.stdin_text.data(), o.stdin_text.size()) < 0) {
    }
    lseek(in_fd, 0, SEEK_SET);
  }
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(in_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    for (int fd = 3; fd < 256; fd++) close(fd);
    signal(SIGPIPE, SIG_DFL);
    signal(SIGCHLD, SIG_DFL);
    if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) _exit(126);
    for (auto& e : o.env) putenv(strdup(e.c_str()));
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  if (pid > 0) setpgid(pid, pid);
  int status = pid > 0 ? bounded_wait(pid, o.timeout_seconds, &r.timed_out) : 0;
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  close(out_fd);
  close(err_fd);
  close(in_fd);
  r.out = read_file(out_tmpl);
  r.err = read_file(err_tmpl);
  unlink(out_tmpl);
  unlink(err_tmpl);
  unlink(in_tmpl);
  return r;
}

inline std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

// Runs a shell command line (for setup steps such as mounts).
inline run_result sh(const std::string& cmd, int timeout_seconds = 30) {
  return run({"/bin/sh", "-c", cmd}, run_options{"", timeout_seconds, "", {}});
}

inline std::string kavit_binary() { return KAVIT_BINARY; }

// A stand-in remote shell: drops "-l user" and the host and runs the rest here.
// The project's own script is used when present; otherwise an equivalent one
// is written into dir.
inline std::string fake_rsh(const std::string& dir) {
  std::string shared = std::string(KAVIT_TEST_DIR) + "/support/fake-rsh";
  if (access(shared.c_str(), X_OK) == 0) return shared;
  std::string path = dir + "/fake-rsh";
  if (!exists(path)) {
    write_file(path,
               "#!/bin/sh\n"
               "# Stand-in remote shell: [-l user] host command args...\n"
               "if [ \"$1\" = \"-l\" ]; then shift 2; fi\n"
               "shift\n"
               "exec \"$@\"\n",
               0755, 0);
  }
  return path;
}

// ---------------------------------------------------------------------------
// A private OpenSSH server on 127.0.0.1.

// The child side of a test server started with fork: its own process group,
// ended with the test, standard input and output on /dev/null, standard error
// to err_path, no other descriptor inherited; then runs args.  Never returns.
[[noreturn]] inline void exec_test_server(const std::vector<std::string>& args,
                                          const std::string& err_path) {
  setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  int null_fd = open("/dev/null", O_RDWR);
  int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(null_fd, 0);
  dup2(null_fd, 1);
  dup2(err_fd, 2);
  for (int fd = 3; fd < 256; fd++) close(fd);
  signal(SIGPIPE, SIG_DFL);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  _exit(127);
}

inline int free_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  int port = -1;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

inline const char* sshd_path() {
  static const char* candidates[] = {"/usr/sbin/sshd", "/usr/local/sbin/sshd", "/sbin/sshd"};
  for (const char* c : candidates)
    if (access(c, X_OK) == 0) return c;
  return nullptr;
}

// Whether a missing tool that scripts/install-deps.sh installs (sshd, groff,
// systemd-analyze, ...) fails the tests that need it instead of skipping
// them.  `make test` sets KAVIT_REQUIRE_TOOLS=1: it runs the install script
// first, so a missing tool there means a broken set-up, not a machine that
// cannot run those tests.
inline bool tools_required() {
  const char* v = getenv("KAVIT_REQUIRE_TOOLS");
  return v && *v && strcmp(v, "0") != 0;
}

// The full path of program on PATH, or "".
inline std::string find_program(const std::string& program) {
  const char* path = getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t colon = dirs.find(':', start);
    if (colon == std::string::npos) colon = dirs.size();
    std::string dir = dirs.substr(start, colon - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = colon + 1;
  }
  return "";
}

// Put at the top of a test that needs a tool: a failure under make test, a
// skip with the reason elsewhere.
#define KAVIT_NEED(found, what, package)                                                     \
  do {                                                                                       \
    if (!(found)) {                                                                          \
      if (tools_required())                                                                  \
        FAIL() << what << " not found (KAVIT_REQUIRE_TOOLS is set; scripts/install-deps.sh " \
               << "installs " << package << ")";                                             \
      GTEST_SKIP() << what << " not found: not tested (install " << package                  \
                   << ", or run make test)";                                                 \
    }                                                                                        \
  } while (0)
#define KAVIT_NEED_TOOL(program, package) \
  KAVIT_NEED(!find_program(program).empty(), program, package)
#define KAVIT_NEED_SSHD() KAVIT_NEED(sshd_path() != nullptr, "sshd", "openssh-server")

// An sshd child with its own host key and an authorised key made for the test;
// killed by its process id when the object goes.
struct sshd_server {
  pid_t pid = -1;
  int port = -1;
  std::string dir;
  std::string key;
  std::string log;

  // Starts the server; on failure returns false with the reason in why.
  bool start(const std::string& base, std::string* why) {
    if (!sshd_path()) {
      *why = "sshd not found";
      return false;
    }
    dir = base + "/ssh";
    mkdirs(dir, 0700);
    mkdir("/run/sshd", 0755);
    key = dir + "/user_key";
    for (const char* k : {"host_key", "user_key"}) {
      run_result r = run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir + "/" + k});
      if (r.exit_code != 0) {
        *why = "ssh-keygen failed: " + r.err;
        return false;
      }
    }
    if (!write_file(dir + "/authorized_keys", read_file(key + ".pub"), 0600, 0)) {
      *why = "cannot write authorized_keys";
      return false;
    }
    log = dir + "/sshd.log";
    for (int attempt = 0; attempt < 5; attempt++) {
      port = free_port();
      std::string conf = dir + "/sshd_config";
      // The far end runs under the same sanitizer settings as the test (ssh
      // passes no environment of its own).
      std::string set_env;
      for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
        const char* v = getenv(name);
        if (v && *v && !strpbrk(v, " \t\n\""))
          set_env += std::string("SetEnv ") + name + "=" + v + "\n";
      }
      write_file(conf,
                 "ListenAddress 127.0.0.1\n"
                 "Port " +
                     std::to_string(port) +
                     "\n"
                     "HostKey " +
                     dir +
                     "/host_key\n"
                     "AuthorizedKeysFile " +
                     dir +
                     "/authorized_keys\n"
                     "StrictModes no\nPermitRootLogin yes\nUsePAM no\n"
                     "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                     "PidFile " +
                     dir +
                     "/sshd.pid\n"
                     "LogLevel INFO\nMaxStartups 50\n" +
                     set_env,
                 0600, 0);
      int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      pid = fork();
      if (pid == 0) {
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(log_fd, 1);
        dup2(log_fd, 2);
        for (int fd = 3; fd < 256; fd++) close(fd);
        signal(SIGPIPE, SIG_DFL);
        signal(SIGCHLD, SIG_DFL);
        execl(sshd_path(), sshd_path(), "-D", "-e", "-f", conf.c_str(), (char*)nullptr);
        _exit(127);
      }
      close(log_fd);
      if (pid < 0) {
        *why = "fork failed";
        return false;
      }
      setpgid(pid, pid);
      int64_t deadline = now_ms() + 10000;
      bool up = false, died = false;
      while (now_ms() < deadline) {
        if (read_file(log).find("Server listening") != std::string::npos) {
          up = true;
          break;
        }
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) {
          died = true;
          break;
        }
        usleep(5000);
      }
      if (up) return true;
      if (!died) stop();
      pid = -1;
      *why = "sshd did not start: " + read_file(log);
    }
    return false;
  }

  // The -e value: words split at spaces, so no path here may hold one.
  std::string rsh() const {
    return "ssh -i " + key + " -p " + std::to_string(port) +
           " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes"
           " -o LogLevel=ERROR";
  }

  void stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      bool timed_out;
      bounded_wait(pid, 5, &timed_out);
      pid = -1;
    }
  }
  ~sshd_server() { stop(); }
};

// One sshd per test process (every test file shares it), started on first use and stopped at exit.
inline sshd_server* shared_sshd(std::string* why) {
  static std::unique_ptr<temp_dir> dir;
  static std::unique_ptr<sshd_server> server;
  static std::string failure;
  static bool tried = false;
  if (!tried) {
    tried = true;
    dir = std::make_unique<temp_dir>();
    server = std::make_unique<sshd_server>();
    if (!server->start(dir->path, &failure)) server.reset();
  }
  *why = failure;
  return server.get();
}

// ---------------------------------------------------------------------------
// MD4 (RFC 1320), written for the tests, with the stream convention of the
// protocol: a message whose length is a multiple of 64 bytes (the empty one
// included) is not padded and finished; its digest is the raw state.

struct md4 {
  uint32_t a = 0x67452301, b = 0xefcdab89, c = 0x98badcfe, d = 0x10325476;
  std::string pending;
  uint64_t total = 0;

  static uint32_t rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

  void block(const unsigned char* p) {
    uint32_t x[16];
    for (int i = 0; i < 16; i++)
      x[i] = p[4 * i] | (p[4 * i + 1] << 8) | (p[4 * i + 2] << 16) |
             (static_cast<uint32_t>(p[4 * i + 3]) << 24);
    uint32_t A = a, B = b, C = c, D = d;
    auto F = [](uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); };
    auto G = [](uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (x & z) | (y & z); };
    auto H = [](uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; };
    static const int r1[4] = {3, 7, 11, 19}, r2[4] = {3, 5, 9, 13}, r3[4] = {3, 9, 11, 15};
    static const int o2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
    static const int o3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    uint32_t* v[4] = {&A, &B, &C, &D};
    for (int i = 0; i < 16; i++) {
      uint32_t& w = *v[(16 - i) % 4];
      w = rotl(w + F(*v[(17 - i) % 4], *v[(18 - i) % 4], *v[(19 - i) % 4]) + x[i], r1[i % 4]);
    }
    for (int i = 0; i < 16; i++) {
      uint32_t& w = *v[(16 - i) % 4];
      w = rotl(w + G(*v[(17 - i) % 4], *v[(18 - i) % 4], *v[(19 - i) % 4]) + x[o2[i]] + 0x5a827999u,
               r2[i % 4]);
    }
    for (int i = 0; i < 16; i++) {
      uint32_t& w = *v[(16 - i) % 4];
      w = rotl(w + H(*v[(17 - i) % 4], *v[(18 - i) % 4], *v[(19 - i) % 4]) + x[o3[i]] + 0x6ed9eba1u,
               r3[i % 4]);
    }
    a += A;
    b += B;
    c += C;
    d += D;
  }

  void update(const std::string& s) {
    total += s.size();
    pending += s;
    size_t off = 0;
    while (pending.size() - off >= 64) {
      block(reinterpret_cast<const unsigned char*>(pending.data() + off));
      off += 64;
    }
    pending.erase(0, off);
  }

  std::string digest() {
    if (!pending.empty()) {
      uint64_t bits = total * 8;
      std::string tail = pending;
      tail += '\x80';
      while (tail.size() % 64 != 56) tail += '\0';
      for (int i = 0; i < 8; i++) tail += static_cast<char>(bits >> (8 * i));
      for (size_t off = 0; off < tail.size(); off += 64)
        block(reinterpret_cast<const unsigned char*>(tail.data() + off));
      pending.clear();
    }
    std::string out;
    for (uint32_t w : {a, b, c, d})
      for (int i = 0; i < 4; i++) out += static_cast<char>(w >> (8 * i));
    return out;
  }
};

inline std::string le32(int32_t v) {
  std::string s;
  uint32_t u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; i++) s += static_cast<char>(u >> (8 * i));
  return s;
}

// The whole-file checksum a sender appends: MD4 over the seed's 4 bytes
// (least significant first) followed by the data.
inline std::string file_checksum(int32_t seed, const std::string& data) {
  md4 m;
  m.update(le32(seed));
  m.update(data);
  return m.digest();
}

// The strong block checksum: MD4 of the block followed by the seed when the
// seed is not 0.
inline std::string block_checksum(int32_t seed, const std::string& block) {
  md4 m;
  m.update(block);
  if (seed != 0) m.update(le32(seed));
  return m.digest();
}

inline std::string hex(const std::string& s) {
  static const char* h = "0123456789abcdef";
  std::string o;
  for (unsigned char c : s) {
    o += h[c >> 4];
    o += h[c & 15];
  }
  return o;
}

}  // namespace e2e
