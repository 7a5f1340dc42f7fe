// Daemon benchmark: the built kavit daemon on 127.0.0.1 against references
// measured in the same run.  Prints, for each figure, the ratio to its
// reference, the goal it is held to and whether it was met.
//
//  - listing handshakes (connect, greeting, "#list", close) per second, one
//    client at a time and 16 at once, against a minimal fork-per-connection
//    server written here that answers the same bytes and does nothing else;
//  - authenticated module handshakes (challenge, answer, "@KAVITD: OK");
//  - a burst of 300 simultaneous connects: the longest wait and the 99th
//    percentile of the time to the greeting;
//  - a 6-byte file pulled from the daemon, against the local copy of it
//    (medians of interleaved runs): what a connection costs besides the
//    transfer, the handshake's turns included;
//  - a 1 GiB file pulled from and pushed to the daemon, against the local
//    copy of the same file and against the same transfer over ssh
//    (aes128-gcm) to 127.0.0.1 (medians of five interleaved rounds).
//
// The 1 GiB file is made in a fresh folder under $TMPDIR (or /tmp) and
// removed at the end; with $KAVIT_BENCH_DIR set, the one the end-to-end
// benchmark keeps there (big/big.bin) is used when present.
//
//   daemon_bench [--skip-big] [--skip-ssh] [--seconds=N]

#include <sys/statvfs.h>

#include <algorithm>

#ifndef KAVIT_TEST_DIR
// Adjacent string literals are joined by the compiler, so KAVIT_SOURCE_DIR has to be a quoted
// literal. A build that defines KAVIT_TEST_DIR keeps its own value.
#define KAVIT_TEST_DIR KAVIT_SOURCE_DIR "/tests"
#endif
#include "../tests/e2e/daemon_util.h"
#include "figures.h"

namespace {

using namespace e2e;
using namespace bench;

constexpr int64_t kBigSize = 1LL << 30;
constexpr int kParallel = 16;
constexpr int kBurst = 300;
constexpr int kSmallRounds = 21;
constexpr int kBigRounds = 5;
// Set by --seconds before any worker is forked, since the workers read their inherited copy.
// bench_handshakes makes 6 measurements in each of 3 rounds, so the default gives about 18 seconds
// of rates.
double g_seconds = 1.0;  // length of each rate measurement

// ---------------------------------------------------------------------------
// The reference: accept, fork, send the greeting, read the client's two
// lines, send one listing line, close.  No configuration, no log, no checks.

void reference_connection(int fd) {
  static const char greeting[] = "@KAVITD: 19\n";
  static const char listing[] = "bench          \treference\n";
  if (write(fd, greeting, sizeof greeting - 1) < 0) _exit(1);
  char buf[512];
  int lines = 0;
  size_t have = 0;
  // The client's two lines may arrive in one read or in pieces, so newlines are counted until
  // there are two or the buffer is full. A client that closes early gets no listing.
  while (lines < 2 && have < sizeof buf) {
    ssize_t n = read(fd, buf + have, sizeof buf - have);
    if (n <= 0) _exit(1);
    // Only the n new bytes are scanned, starting at the old value of have. Advancing have first
    // would look past the data just read.
    for (ssize_t i = 0; i < n; i++) lines += buf[have + i] == '\n';
    have += n;
  }
  if (write(fd, listing, sizeof listing - 1) < 0) _exit(1);
  // Process exit closes the socket, which gives the client the end of file it waits for. _exit
  // also leaves alone any stdio output inherited unflushed from the benchmark, which would
  // otherwise be printed again.
  _exit(0);
}

// Returns the server's pid and stores its port, or returns -1. The socket is already listening
// before the fork, so a client may connect as soon as this returns, even if the child has not
// reached accept yet.
pid_t start_reference(int* port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // sin_port is still 0 here, so the kernel picks a free port and getsockname reads back which
  // one.
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, SOMAXCONN) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(s);
    return -1;
  }
  *port = ntohs(a.sin_port);
  pid_t pid = fork();
  if (pid == 0) {
    // The accept loop has no exit of its own; this has the kernel kill the server if the benchmark
    // dies before reaching stop_pid.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // With SIGCHLD ignored the kernel reaps the per-connection children itself, so no zombies pile
    // up over thousands of handshakes.
    signal(SIGCHLD, SIG_IGN);
    for (;;) {
      int c = accept(s, nullptr, nullptr);
      if (c < 0) continue;
      pid_t child = fork();
      if (child == 0) {
        close(s);
        reference_connection(c);
      }
      // The server has to drop its copy: while it stayed open, the child's exit would not end the
      // connection and the client would never see end of file.
      close(c);
    }
  }
  close(s);
  return pid;
}

// ---------------------------------------------------------------------------
// Clients.  Each returns false when the server did not answer as expected.

int connect_blocking(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends both lines at once without waiting for the greeting, then reads until the server closes,
// so the measured time covers the whole life of the connection. The reference and the daemon are
// both driven through this same function.
bool listing_handshake(int port) {
  int fd = connect_blocking(port);
  if (fd < 0) return false;
  static const char hello[] = "@KAVITD: 19\n#list\n";
  bool ok = send(fd, hello, sizeof hello - 1, MSG_NOSIGNAL) == sizeof hello - 1;
  char buf[4096];
  size_t have = 0;
  // Ends at end of file, on an error, or when the buffer is full, because a read of 0 bytes
  // returns 0.
  ssize_t n;
  while (ok && (n = read(fd, buf + have, sizeof buf - have)) > 0) have += n;
  close(fd);
  // The greeting is 12 bytes with its newline. More than 12 are required, so a server that greets
  // and then closes without a listing counts as a failure.
  return ok && have > 12 && memcmp(buf, "@KAVITD: 19\n", 12) == 0 && buf[have - 1] == '\n';
}

// The challenge is whatever follows kAuthLeader in the first reply; a reply without that prefix is
// a failure. The user and password have to match the secrets file and the "auth users" line that
// main writes.
bool auth_handshake(int port) {
  raw_client c;
  std::string line = first_reply(c, port, "auth");
  if (line.rfind(kAuthLeader, 0) != 0) return false;
  std::string challenge = line.substr(strlen(kAuthLeader));
  if (!c.send_all("bench " + auth_response("bench-password", challenge) + "\n")) return false;
  return c.read_line(&line) && line == "@KAVITD: OK";
}

// Handshakes per second of `one`, by `workers` processes for g_seconds.
double rate(const std::function<bool(int)>& one, int port, int workers) {
  // Each worker reports through this pipe with a single 16-byte write. That is below PIPE_BUF, so
  // records from parallel workers cannot mix.
  int p[2];
  if (pipe(p) != 0) return 0;
  double t0 = now_s();
  std::vector<pid_t> pids;
  for (int w = 0; w < workers; w++) {
    pid_t pid = fork();
    if (pid == 0) {
      close(p[0]);
      int64_t done = 0, bad = 0;
      // The deadline is checked only between handshakes, so a worker may run past it. That is why
      // the rate is divided by the measured time and not by g_seconds.
      double end = now_s() + g_seconds;
      while (now_s() < end) (one(port) ? done : bad)++;
      int64_t r[2] = {done, bad};
      if (write(p[1], r, sizeof r) < 0) _exit(1);
      _exit(0);
    }
    pids.push_back(pid);
  }
  // The parent's write end has to be closed before the loop below, or read would never report end
  // of file once the workers are gone.
  close(p[1]);
  int64_t done = 0, bad = 0, r[2];
  while (read(p[0], r, sizeof r) == sizeof r) {
    done += r[0];
    bad += r[1];
  }
  close(p[0]);
  for (pid_t pid : pids) waitpid(pid, nullptr, 0);
  double t = now_s() - t0;
  if (bad) {
    printf("  %lld handshakes failed\n", static_cast<long long>(bad));
    failed = true;
  }
  // Only good handshakes count: 500 done in 1.25 s give 400 per second, however many failed.
  return done / t;
}

// A burst: kBurst non-blocking connects at once, each sending its lines as
// soon as it is connected; times from the start to the greeting and to the
// close of each.
struct burst_result {
  // Seconds since the start of the burst. A connection that is greeted but then breaks off appears
  // in greeting and also in failures, so the two can add up to more than kBurst.
  std::vector<double> greeting, finished;
  int failures = 0;
};

burst_result burst(int port) {
  burst_result r;
  struct conn {
    int fd = -1;
    bool sent = false, greeted = false, done = false;
    std::string got;
  };
  std::vector<conn> cs(kBurst);
  double t0 = now_s();
  for (auto& c : cs) {
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A non-blocking connect normally returns -1 with EINPROGRESS, which means it is under way;
    // any other error is final.
    if (connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
      close(c.fd);
      c.fd = -1;
      c.done = true;
      r.failures++;
    }
  }
  int open = kBurst - r.failures;
  double give_up = t0 + 30;
  while (open > 0 && now_s() < give_up) {
    std::vector<pollfd> p;
    std::vector<conn*> who;
    for (auto& c : cs) {
      if (c.done) continue;
      // Writability signals that the connect has ended, well or badly, and the send then tells
      // which. After that only POLLIN is asked for, since a socket that stays writable would make
      // poll return at once every time.
      p.push_back({c.fd, static_cast<short>(c.sent ? POLLIN : POLLOUT), 0});
      // who[i] belongs to p[i]. The pointers stay valid because cs is never resized after its
      // construction.
      who.push_back(&c);
    }
    // The 100 ms limit brings the loop back to the give_up test even when no socket stirs.
    if (poll(p.data(), p.size(), 100) <= 0) continue;
    for (size_t i = 0; i < p.size(); i++) {
      conn& c = *who[i];
      if (!p[i].revents) continue;
      if (!c.sent) {
        static const char hello[] = "@KAVITD: 19\n#list\n";
        c.sent = send(c.fd, hello, sizeof hello - 1, MSG_NOSIGNAL) == sizeof hello - 1;
        if (!c.sent) {
          c.done = true;
          r.failures++;
          open--;
          close(c.fd);
        }
        continue;
      }
      char buf[4096];
      ssize_t n = read(c.fd, buf, sizeof buf);
      if (n > 0) {
        c.got.append(buf, n);
        // The search covers all text gathered so far, so a greeting split over several reads is
        // timed when its newline arrives.
        if (!c.greeted && c.got.find('\n') != std::string::npos) {
          c.greeted = true;
          r.greeting.push_back(now_s() - t0);
        }
        continue;
      }
      if (n < 0 && errno == EAGAIN) continue;
      c.done = true;
      open--;
      close(c.fd);
      if (c.greeted && c.got.size() > 12)
        r.finished.push_back(now_s() - t0);
      else
        r.failures++;
    }
  }
  // Whatever is still open after 30 seconds is counted as failed.
  for (auto& c : cs)
    if (!c.done) {
      close(c.fd);
      r.failures++;
    }
  return r;
}

// Takes the value at the nearest rank; v is a copy, so sorting leaves the caller's order alone.
// For 300 values and q = 0.99, 0.99 * 299 + 0.5 = 296.51, which gives index 296, the 297th
// smallest. An empty set yields 1e9, so that a goal of the form "less than" is missed.
double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 1e9;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(q * (v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void bench_handshakes(daemon_runner& d) {
  int ref_port = -1;
  pid_t ref = start_reference(&ref_port);
  if (ref < 0) {
    printf("the reference server did not start\n");
    failed = true;
    return;
  }
  // The machine is shared: the reference and the daemon take turns, three
  // rounds, and each keeps its best round.
  double ref_seq = 0, ref_par = 0, seq = 0, par = 0, auth_seq = 0, auth_par = 0;
  for (int round = 0; round < 3; round++) {
    ref_seq = std::max(ref_seq, rate(listing_handshake, ref_port, 1));
    seq = std::max(seq, rate(listing_handshake, d.port, 1));
    auth_seq = std::max(auth_seq, rate(auth_handshake, d.port, 1));
    ref_par = std::max(ref_par, rate(listing_handshake, ref_port, kParallel));
    par = std::max(par, rate(listing_handshake, d.port, kParallel));
    auth_par = std::max(auth_par, rate(auth_handshake, d.port, kParallel));
  }
  record("%-40s kavitd %6.0f/s  reference %6.0f/s  ratio %5.2f  goal >= 0.50", seq >= 0.5 * ref_seq,
         "listing handshakes, one at a time", seq, ref_seq, seq / ref_seq);
  record("%-40s kavitd %6.0f/s  reference %6.0f/s  ratio %5.2f  goal >= 0.50", par >= 0.5 * ref_par,
         "listing handshakes, 16 at once", par, ref_par, par / ref_par);
  // The reference knows no authentication, so these rows are held against its plain listing rate,
  // with a lower goal for the extra round trip and the digest.
  record("%-40s kavitd %6.0f/s  reference %6.0f/s  ratio %5.2f  goal >= 0.25",
         auth_seq >= 0.25 * ref_seq, "authenticated handshakes, one at a time", auth_seq, ref_seq,
         auth_seq / ref_seq);
  record("%-40s kavitd %6.0f/s  reference %6.0f/s  ratio %5.2f  goal >= 0.25",
         auth_par >= 0.25 * ref_par, "authenticated handshakes, 16 at once", auth_par, ref_par,
         auth_par / ref_par);

  burst_result b = burst(d.port);
  burst_result rb = burst(ref_port);
  // Failed connections are absent from finished, so the longest wait alone could look good; the
  // goal therefore also asks for no failures.
  double worst = b.finished.empty() ? 1e9 : *std::max_element(b.finished.begin(), b.finished.end());
  double p99 = percentile(b.greeting, 0.99);
  record("%-40s kavitd longest %.3f s, %d failed  goal <= 10 s, none failed",
         worst <= 10 && b.failures == 0, "burst of 300 connects", worst, b.failures);
  record("%-40s kavitd p99 %.3f s  reference p99 %.3f s  goal < 1.5 s", p99 < 1.5,
         "burst of 300 connects, greeting", p99, percentile(rb.greeting, 0.99));
  stop_pid(ref, 1000);
}

double median(std::vector<double> v) {
  if (v.empty()) return 1e9;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// ---------------------------------------------------------------------------
// One small file through the daemon.

void bench_small(daemon_runner& d, const std::string& small_dir, const std::string& out) {
  std::string local = out + "/small-local", pull = out + "/small-pull";
  std::vector<double> t_local, t_pull;
  for (int round = 0; round < kSmallRounds; round++) {
    remove_tree(local);
    mkdirs(local);
    t_local.push_back(timed({kavit_binary(), "-a", small_dir + "/six.txt", local + "/"}));
    remove_tree(pull);
    mkdirs(pull);
    t_pull.push_back(timed(d.client({"-a", "127.0.0.1::small/six.txt", pull + "/"})));
  }
  if (!same_file(small_dir + "/six.txt", pull + "/six.txt")) {
    printf("  WARNING: the small file pulled from the daemon differs from the source\n");
    failed = true;
  }
  double l = median(t_local), p = median(t_pull);
  record("%-40s kavitd %7.4f s  local copy %7.4f s  ratio %5.2f  goal <= 3.00", p <= 3 * l,
         "pull of one 6-byte file, median", p, l, p / l);
  remove_tree(local);
  remove_tree(pull);
}

// ---------------------------------------------------------------------------
// 1 GiB through the daemon.

void remove_out(const std::string& path) {
  // The sync writes out dirty pages left by the previous transfer, so that their writeback is not
  // charged to the next timed one.
  remove_tree(path);
  sync();
}

bool make_big(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  std::string buf(1 << 20, '\0');
  // The product wraps modulo 2^64 and is even, so adding 1 makes the seed odd and never 0, a state
  // xorshift could not leave. The fixed seed gives the same file in each run.
  uint64_t x = 4242 * 0x9E3779B97F4A7C15ull + 1;
  bool ok = true;
  for (int64_t off = 0; ok && off < kBigSize; off += buf.size()) {
    for (size_t i = 0; i < buf.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      memcpy(&buf[i], &x, 8);
    }
    ok = write(fd, buf.data(), buf.size()) == static_cast<ssize_t>(buf.size());
  }
  close(fd);
  set_mtime(path, kBaseTime);
  return ok;
}

void bench_big(daemon_runner& d, const std::string& big, const std::string& out, bool ssh) {
  run({"cat", big}, kLong);  // warm the page cache
  std::string local = out + "/local", pull = out + "/pull", inbox = out + "/inbox";
  std::string over = out + "/ssh";
  // The ssh server, when there is one: its transfers take turns with the
  // others so that every figure sees the same machine.
  temp_dir tmp;
  sshd_server server;
  std::string rsh;
  if (ssh && !sshd_path()) printf("sshd not found: the ssh comparison is skipped\n");
  if (ssh && sshd_path()) {
    std::string why;
    if (server.start(tmp.path, &why)) {
      rsh = server.rsh() + " -c aes128-gcm@openssh.com";
    } else {
      printf("sshd did not start: %s\n", why.c_str());
      failed = true;
    }
  }
  // The rounds interleave every kind of transfer, so that each median sees
  // the same machine.
  std::vector<double> locals, pulls, pushes, ssh_pulls, ssh_pushes;
  for (int rep = 0; rep < kBigRounds; rep++) {
    remove_out(local);
    mkdirs(local);
    locals.push_back(timed({kavit_binary(), "-a", big, local + "/"}));
    remove_out(pull);
    mkdirs(pull);
    pulls.push_back(timed(d.client({"-a", "127.0.0.1::big/big.bin", pull + "/"})));
    remove_out(inbox + "/big.bin");
    pushes.push_back(timed(d.client({"-a", big, "127.0.0.1::inbox/"})));
    if (rsh.empty()) continue;
    remove_out(over);
    mkdirs(over);
    ssh_pulls.push_back(timed({kavit_binary(), "-a", "-e", rsh, "--kavit-path", kavit_binary(),
                               "root@127.0.0.1:" + big, over + "/"}));
    remove_out(over);
    mkdirs(over);
    ssh_pushes.push_back(timed({kavit_binary(), "-a", "-e", rsh, "--kavit-path", kavit_binary(),
                                big, "root@127.0.0.1:" + over + "/"}));
  }
  double t_local = median(locals), t_pull = median(pulls), t_push = median(pushes);
  double t_ssh_pull = median(ssh_pulls), t_ssh_push = median(ssh_pushes);
  if (!same_file(big, pull + "/big.bin") || !same_file(big, inbox + "/big.bin")) {
    printf("  WARNING: a copy through the daemon differs from the source\n");
    failed = true;
  }
  record("%-40s kavitd %7.3f s  local copy %7.3f s  ratio %5.2f  goal <= 1.10",
         t_pull <= 1.1 * t_local, "1 GiB pull from the daemon, median", t_pull, t_local,
         t_pull / t_local);
  record("%-40s kavitd %7.3f s  local copy %7.3f s  ratio %5.2f  goal <= 1.10",
         t_push <= 1.1 * t_local, "1 GiB push to the daemon, median", t_push, t_local,
         t_push / t_local);
  remove_out(local);
  remove_out(pull);
  remove_out(inbox + "/big.bin");
  if (rsh.empty()) return;
  record("%-40s kavitd %7.3f s  over ssh %7.3f s  ratio %5.2f  goal < 1.00", t_pull < t_ssh_pull,
         "1 GiB pull, daemon vs ssh", t_pull, t_ssh_pull, t_pull / t_ssh_pull);
  record("%-40s kavitd %7.3f s  over ssh %7.3f s  ratio %5.2f  goal < 1.00", t_push < t_ssh_push,
         "1 GiB push, daemon vs ssh", t_push, t_ssh_push, t_push / t_ssh_push);
  remove_out(over);
}

}  // namespace

int main(int argc, char** argv) {
  bool skip_big = false, skip_ssh = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--skip-big") {
      skip_big = true;
    } else if (a == "--skip-ssh") {
      skip_ssh = true;
    } else if (a.rfind("--seconds=", 0) == 0) {
      g_seconds = std::max(0.2, atof(a.c_str() + 10));
    } else {
      fprintf(stderr, "usage: daemon_bench [--skip-big] [--skip-ssh] [--seconds=N]\n");
      return 2;
    }
  }
  if (geteuid() != 0) {
    printf("daemon_bench: the daemon serves modules only as root; skipped\n");
    return 0;
  }
  signal(SIGPIPE, SIG_IGN);
  double t_start = now_s();

  std::string tmpl = tmp_base() + "/kavit-dbench.XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    fprintf(stderr, "mkdtemp %s : %s\n", tmpl.c_str(), strerror(errno));
    return 1;
  }
  std::string work = tmpl;
  chmod(work.c_str(), 0755);
  const char* keep = getenv("KAVIT_BENCH_DIR");
  std::string big_dir = work + "/big";
  if (keep && *keep && exists(std::string(keep) + "/big/big.bin"))
    big_dir = std::string(keep) + "/big";
  std::string out = work + "/out";
  make_module_dir(out + "/inbox");
  std::string small_dir = work + "/small";
  make_module_dir(small_dir);
  write_file(small_dir + "/six.txt", "hello\n", 0644, kBaseTime);
  write_file(work + "/secrets", "bench:bench-password\n", 0600, 0);

  daemon_runner d(work);
  std::string why;
  if (!d.start(d.base_globals() + "[list]\n  path = " + work + "\n  comment = bench\n" +
                   "[auth]\n  path = " + work + "\n  list = no\n  auth users = bench\n" +
                   "  secrets file = " + work + "/secrets\n" + "[big]\n  path = " + big_dir +
                   "\n  list = no\n" + "[small]\n  path = " + small_dir + "\n  list = no\n" +
                   "[inbox]\n  path = " + out + "/inbox\n  list = no\n" +
                   "  read only = no\n  uid = 0\n  gid = 0\n",
               &why)) {
    fprintf(stderr, "the daemon did not start: %s\n", why.c_str());
    remove_tree(work);
    return 1;
  }

  bench_handshakes(d);
  bench_small(d, small_dir, out);

  if (!skip_big) {
    struct statvfs vfs;
    bool kept = big_dir != work + "/big";
    int64_t need = (kept ? 3 : 4) * kBigSize + (1LL << 30);
    if (statvfs(work.c_str(), &vfs) == 0 &&
        static_cast<int64_t>(vfs.f_bavail * vfs.f_frsize) < need) {
      printf("%s : not enough free space for the 1 GiB rows; skipped\n", work.c_str());
    } else {
      make_module_dir(big_dir);
      if (!kept && !make_big(big_dir + "/big.bin")) {
        fprintf(stderr, "cannot write %s/big.bin : %s\n", big_dir.c_str(), strerror(errno));
        failed = true;
      } else {
        bench_big(d, big_dir + "/big.bin", out, !skip_ssh);
      }
    }
  }

  d.stop();
  remove_tree(work);
  print_summary(t_start);
  return failed ? 1 : 0;
}
