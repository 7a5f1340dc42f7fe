// A scripted sending client, written byte by byte from the protocol and not
// from the program's encoder, talks to a receiving server started with pipes.
// It checks the receiving side's own defences: nothing outside the
// destination is read, written or removed, a wrong checksum never replaces a
// good file, and malformed input ends the run cleanly.  A scripted receiving
// client does the same for a sending server whose files change under it.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "e2e/e2e_util.h"

namespace e2e {
namespace {

constexpr uint8_t FL_TOP_LEVEL = 0x01, FL_SAME_MODE = 0x02, FL_SAME_RDEV = 0x04, FL_SAME_UID = 0x08,
                  FL_SAME_GID = 0x10, FL_SAME_PREFIX = 0x20, FL_LONG_NAME = 0x40,
                  FL_SAME_TIME = 0x80;

// A receiving server on two pipes.
struct server_peer {
  pid_t pid = -1;
  int to = -1;    // its standard input
  int from = -1;  // its standard output
  std::string err_path;
  int32_t seed = 0;
  int exit_code = -2;
  int term_signal = 0;

  ~server_peer() {
    if (to >= 0) close(to);
    if (from >= 0) close(from);
    if (pid > 0) {
      kill(-pid, SIGKILL);
      bool t;
      bounded_wait(pid, 5, &t);
    }
    if (!err_path.empty()) unlink(err_path.c_str());
    if (err_reader.joinable()) err_reader.join();
    if (err_from >= 0) close(err_from);
  }

  // Started as a careless remote shell or super-server might start it.
  bool ignore_sigchld = false;
  // Resolves received paths by the component walk instead of openat2.
  bool resolver_fallback = false;
  // Runs without the destination look-ahead (KAVIT_NO_LOOKAHEAD=1).
  bool no_lookahead = false;
  // Its standard output is a socket with a small send buffer instead of a
  // pipe (which the program enlarges): a generator whose requests are not
  // read stops after a bounded number of them.
  bool small_output = false;
  // Its standard error is a 4 KiB pipe read by the test (err_from) instead
  // of a file; drain_errors() reads it into errors() from then on.
  bool error_pipe = false;
  int err_from = -1;
  std::thread err_reader;
  std::string err_text;

  void drain_errors() {
    err_reader = std::thread([this] {
      char buf[65536];
      for (;;) {
        ssize_t n = read(err_from, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        err_text.append(buf, n);
      }
    });
  }

  bool start(const std::vector<std::string>& args) {
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (pipe(in)) return false;
    if (small_output) {
      if (socketpair(AF_UNIX, SOCK_STREAM, 0, out)) return false;
      int size = 4096;
      setsockopt(out[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    } else if (pipe(out)) {
      return false;
    }
    int err_fd = -1;
    if (error_pipe) {
      int err[2];
      if (pipe(err)) return false;
      fcntl(err[0], F_SETPIPE_SZ, 4096);
      err_from = err[0];
      err_fd = err[1];
    } else {
      char tmpl[] = "/tmp/kavit-e2e-peer-err.XXXXXX";
      err_fd = mkstemp(tmpl);
      err_path = tmpl;
    }
    pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err_fd, 2);
      for (int fd = 3; fd < 256; fd++) close(fd);
      signal(SIGPIPE, SIG_DFL);
      signal(SIGCHLD, ignore_sigchld ? SIG_IGN : SIG_DFL);  // survives exec
      if (resolver_fallback) setenv("KAVIT_NO_OPENAT2", "1", 1);
      if (no_lookahead) setenv("KAVIT_NO_LOOKAHEAD", "1", 1);
      std::vector<char*> argv;
      std::string bin = kavit_binary();
      argv.push_back(const_cast<char*>(bin.c_str()));
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    setpgid(pid, pid);
    close(in[0]);
    close(out[1]);
    close(err_fd);
    to = in[1];
    from = out[0];
    return pid > 0;
  }

  bool send(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = write(to, bytes.data() + off, bytes.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      off += n;
    }
    return true;
  }

  // Exactly n bytes, or false on end of input or after the bound.
  bool recv(size_t n, std::string* out, int timeout_ms = 10000) {
    out->clear();
    int64_t deadline = now_ms() + timeout_ms * kDeadlineScale;
    while (out->size() < n) {
      int64_t left = deadline - now_ms();
      if (left <= 0) return false;
      pollfd p{from, POLLIN, 0};
      int r = poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      char buf[65536];
      ssize_t got = read(from, buf, std::min(sizeof buf, n - out->size()));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      out->append(buf, got);
    }
    return true;
  }

  bool recv_i32(int32_t* v) {
    std::string b;
    if (!recv(4, &b)) return false;
    uint32_t u = 0;
    for (int i = 0; i < 4; i++)
      u |= static_cast<uint32_t>(static_cast<unsigned char>(b[i])) << (8 * i);
    *v = static_cast<int32_t>(u);
    return true;
  }

  // Version exchange: we speak first, as a client does.
  bool handshake(int32_t version = 19) {
    int32_t theirs;
    return send(le32(version)) && recv_i32(&theirs) && theirs == 19 && recv_i32(&seed);
  }

  // Closes our end and collects the exit code within the bound.
  int finish(int timeout_seconds = 15, bool close_input = true) {
    if (close_input && to >= 0) {
      close(to);
      to = -1;
    }
    // Drain whatever the generator still writes so that it never blocks.
    int64_t deadline = now_ms() + timeout_seconds * 1000LL * kDeadlineScale;
    for (;;) {
      int status;
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        pid = -1;
        if (WIFEXITED(status)) exit_code = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) term_signal = WTERMSIG(status);
        return exit_code;
      }
      if (now_ms() > deadline) {
        kill(-pid, SIGKILL);
        bool t;
        bounded_wait(pid, 5, &t);
        pid = -1;
        exit_code = -3;
        return exit_code;
      }
      pollfd p{from, POLLIN, 0};
      if (poll(&p, 1, 5) > 0) {
        char buf[4096];
        if (read(from, buf, sizeof buf) <= 0) {
          close(from);
          from = open("/dev/null", O_RDONLY);
        }
      }
    }
  }

  // Meaningful with error_pipe once the process has ended.
  std::string errors() {
    if (!error_pipe) return read_file(err_path);
    if (pid < 0 && err_reader.joinable()) err_reader.join();
    return err_text;
  }
};

// ---------------------------------------------------------------------------
// The file list, encoded as the protocol describes it.

struct entry {
  std::string name;
  uint32_t mode = S_IFREG | 0644;
  int64_t length = 0;
  int32_t mtime = kBaseTime;
  std::string link;
  uint8_t top_level = 0;     // FL_TOP_LEVEL for a directory named on the command line
  int32_t dev = 0, ino = 0;  // under -H
};

struct flist_writer {
  bool links = false;
  bool hard_links = false;
  std::string prev_name;
  uint32_t prev_mode = 0;
  int32_t prev_time = 0;

  std::string encode(const entry& e) {
    std::string w;
    uint8_t flags = e.top_level | FL_SAME_RDEV | FL_SAME_UID | FL_SAME_GID;  // none travel here
    if (e.mode == prev_mode) flags |= FL_SAME_MODE;
    if (e.mtime == prev_time) flags |= FL_SAME_TIME;
    size_t prefix = 0;
    while (prefix < 255 && prefix < e.name.size() && prefix < prev_name.size() &&
           e.name[prefix] == prev_name[prefix])
      prefix++;
    size_t suffix = e.name.size() - prefix;
    if (prefix) flags |= FL_SAME_PREFIX;
    if (suffix > 255) flags |= FL_LONG_NAME;
    w += static_cast<char>(flags);
    if (prefix) w += static_cast<char>(prefix);
    if (flags & FL_LONG_NAME)
      w += le32(static_cast<int32_t>(suffix));
    else
      w += static_cast<char>(suffix);
    w += e.name.substr(prefix);
    w += le32(static_cast<int32_t>(e.length));
    if (!(flags & FL_SAME_TIME)) w += le32(e.mtime);
    if (!(flags & FL_SAME_MODE)) w += le32(static_cast<int32_t>(e.mode));
    if (links && S_ISLNK(e.mode)) w += le32(static_cast<int32_t>(e.link.size())) + e.link;
    if (hard_links && S_ISREG(e.mode)) w += le32(e.dev) + le32(e.ino);
    prev_name = e.name;
    prev_mode = e.mode;
    prev_time = e.mtime;
    return w;
  }

  // The list, its end byte and the I/O-error word (no -o/-g: no name lists).
  std::string list(const std::vector<entry>& entries) {
    std::string w;
    for (auto& e : entries) w += encode(e);
    w += '\0';
    w += le32(0);
    return w;
  }
};

struct request {
  int32_t index = 0;
  int32_t count = 0, n = 0, rem = 0;
  std::vector<uint32_t> weak;
  std::vector<std::string> strong;
};

// One generator request; an end marker comes back as index -1.
bool read_request(server_peer& p, int strong_len, request* r) {
  *r = request{};
  if (!p.recv_i32(&r->index)) return false;
  if (r->index == -1) return true;
  if (!p.recv_i32(&r->count) || !p.recv_i32(&r->n) || !p.recv_i32(&r->rem)) return false;
  if (r->count < 0 || r->count > 100000) return false;
  for (int i = 0; i < r->count; i++) {
    int32_t w;
    std::string s;
    if (!p.recv_i32(&w) || !p.recv(strong_len, &s)) return false;
    r->weak.push_back(static_cast<uint32_t>(w));
    r->strong.push_back(s);
  }
  return true;
}

// Token stream pieces.
std::string literal(const std::string& data) {
  std::string w;
  for (size_t off = 0; off < data.size(); off += 32768) {
    std::string piece = data.substr(off, 32768);
    w += le32(static_cast<int32_t>(piece.size())) + piece;
  }
  return w;
}
std::string block_ref(int32_t b) { return le32(-(b + 1)); }

std::string reply_header(const request& r) {
  return le32(r.index) + le32(r.count) + le32(r.n) + le32(r.rem);
}

// A whole reply that sends data as literal bytes.
std::string literal_reply(const request& r, const std::string& data, int32_t seed,
                          bool wrong_sum = false) {
  std::string sum = file_checksum(seed, data);
  if (wrong_sum) sum[0] ^= 1;
  return reply_header(r) + literal(data) + le32(0) + sum;
}

uint32_t weak_sum(const std::string& b) {
  uint32_t s1 = 0, s2 = 0;
  for (size_t i = 0; i < b.size(); i++) {
    s1 += static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(b[i])));
    s2 += s1;
  }
  return (s2 << 16) | (s1 & 0xffff);
}

bool no_temp_files(const std::string& root, std::string* found) {
  for (auto& [p, n] : snapshot(root)) {
    size_t slash = p.rfind('/');
    std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
    if (base.size() > 8 && base[0] == '.' && base[base.size() - 7] == '.') {
      *found = p;
      return false;
    }
  }
  return true;
}

// The usual fixture: a destination, and an outside directory holding a file
// that no transfer may read or touch.
struct fixture {
  temp_dir tmp;
  std::string dst = tmp / "dst";
  std::string outside = tmp / "outside";
  tree outside_before;
  fixture() {
    make_dir(dst);
    write_file(outside + "/file", "outside secret data, must stay\n", 0600, kBaseTime - 1000);
    make_dir(outside, 0755, kBaseTime - 1000);
    outside_before = snapshot(outside);
  }
  std::string outside_changes() const {
    return compare_trees(outside_before, snapshot(outside), CMP_ARCHIVE);
  }
};

// Serves requests until both end markers went by: handler gives the reply for
// each request (empty for none).  Returns false when the stream broke.
bool serve(server_peer& p, const std::function<std::string(const request&, int phase)>& handler,
           std::vector<request>* seen = nullptr) {
  for (int phase = 0; phase < 2; phase++) {
    for (;;) {
      request r;
      if (!read_request(p, phase == 0 ? 2 : 16, &r)) return false;
      if (r.index == -1) break;
      if (seen) seen->push_back(r);
      if (!p.send(handler(r, phase))) return false;
    }
    if (!p.send(le32(-1))) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------

TEST(HostileSender, HonestListBuildsTheTree) {
  fixture f;
  std::string g_old = random_bytes(2000, 7);
  write_file(f.dst + "/g", g_old, 0644, kBaseTime - 5);
  std::string df = random_bytes(70000, 8);
  // g: its first block, new bytes, its last block (600 bytes): a real delta.
  std::string g_new = g_old.substr(0, 700) + "fresh bytes" + g_old.substr(1400);
  server_peer p;
  ASSERT_TRUE(p.start({"--server", "-lrt", ".", f.dst}));
  ASSERT_TRUE(p.handshake());
  flist_writer w;
  w.links = true;
  ASSERT_TRUE(p.send(w.list({{"dir", S_IFDIR | 0755, 0, kBaseTime, ""},
                             {"dir/f", S_IFREG | 0640, (int64_t)df.size(), kBaseTime + 1, ""},
                             {"g", S_IFREG | 0644, (int64_t)g_new.size(), kBaseTime + 2, ""},
                             {"lnk", S_IFLNK | 0777, 1, kBaseTime, "g"}})));
  std::vector<request> seen;
  bool ok = serve(
      p,
      [&](const request& r, int) {
        if (r.index == 1) return literal_reply(r, df, p.seed);
        // The generator's signatures of g, checked against our own.
        EXPECT_EQ(3, r.count);
        EXPECT_EQ(700, r.n);
        EXPECT_EQ(600, r.rem);
        for (int i = 0; i < r.count && i < 3; i++) {
          std::string blk = g_old.substr(i * 700, 700);
          EXPECT_EQ(weak_sum(blk), r.weak[i]) << "block " << i;
          EXPECT_EQ(block_checksum(p.seed, blk).substr(0, 2), r.strong[i]) << "block " << i;
        }
        return reply_header(r) + block_ref(0) + literal("fresh bytes") + block_ref(2) + le32(0) +
               file_checksum(p.seed, g_new);
      },
      &seen);
  EXPECT_TRUE(ok) << p.errors();
  EXPECT_EQ(0, p.finish()) << p.errors();
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ(1, seen[0].index);
  EXPECT_EQ(0, seen[0].count);
  EXPECT_EQ(df, read_file(f.dst + "/dir/f"));
  EXPECT_EQ(g_new, read_file(f.dst + "/g"));
  tree t = snapshot(f.dst);
  EXPECT_EQ("g", t["lnk"].link);
  EXPECT_EQ(kBaseTime + 1, t["dir/f"].mtime);
  EXPECT_EQ(kBaseTime + 2, t["g"].mtime);
}

// A checksum that fails in the first phase is asked for again with full
// signatures; a file that still fails never replaces the good one.
// Only the receiver child sees the failure: the server learns it from the
// child's exit status, also when it was started with SIGCHLD ignored.
TEST(HostileSender, WrongChecksumTwiceLeavesTheOldFile) {
  for (bool sigchld_ignored : {false, true}) {
    SCOPED_TRACE(sigchld_ignored ? "SIGCHLD ignored" : "SIGCHLD default");
    fixture f;
    std::string old_data = "the good old destination content\n";
    write_file(f.dst + "/f", old_data, 0644, kBaseTime - 5);
    std::string new_data = random_bytes(3000, 9);
    server_peer p;
    p.ignore_sigchld = sigchld_ignored;
    ASSERT_TRUE(p.start({"--server", "-rt", ".", f.dst}));
    ASSERT_TRUE(p.handshake());
    flist_writer w;
    ASSERT_TRUE(p.send(w.list({{"f", S_IFREG | 0644, (int64_t)new_data.size(), kBaseTime, ""}})));
    std::vector<int> phases;
    bool ok = serve(p, [&](const request& r, int phase) {
      phases.push_back(phase);
      return literal_reply(r, new_data, p.seed, true);
    });
    EXPECT_TRUE(ok) << p.errors();
    int code = p.finish();
    EXPECT_EQ(23, code) << "a file that failed its checksum twice was not reported\n" << p.errors();
    EXPECT_EQ(0, p.term_signal);
    EXPECT_NE(std::string::npos,
              p.errors().find("ERROR: file corruption in f. File changed during transfer?\n"))
        << p.errors();
    EXPECT_EQ((std::vector<int>{0, 1}), phases) << "the failed file was not asked for again";
    EXPECT_EQ(old_data, read_file(f.dst + "/f")) << "bad data replaced the destination file";
    EXPECT_EQ(kBaseTime - 5, snapshot(f.dst)["f"].mtime);
    std::string tmpfile;
    EXPECT_TRUE(no_temp_files(f.dst, &tmpfile)) << tmpfile;
  }
}

TEST(HostileSender, WrongChecksumOnceIsRedone) {
  fixture f;
  write_file(f.dst + "/f", "old", 0644, kBaseTime - 5);
  std::string new_data = random_bytes(5000, 10);
  server_peer p;
  ASSERT_TRUE(p.start({"--server", "-rt", ".", f.dst}));
  ASSERT_TRUE(p.handshake());
  flist_writer w;
  ASSERT_TRUE(p.send(w.list({{"f", S_IFREG | 0644, (int64_t)new_data.size(), kBaseTime, ""}})));
  int phase2_count = -1;
  bool ok = serve(p, [&](const request& r, int phase) {
    if (phase == 1) phase2_count = r.count;
    return literal_reply(r, new_data, p.seed, phase == 0);
  });
  EXPECT_TRUE(ok) << p.errors();
  EXPECT_EQ(0, p.finish()) << p.errors();
  EXPECT_EQ(1, phase2_count) << "the second request was not made against the old file";
  EXPECT_EQ(new_data, read_file(f.dst + "/f"));
}

// Symlinks in the way: a link to the outside made by this list, or left by an
// earlier run, never lets a later entry read or write through it.  Every case
// runs with both path resolvers (openat2 and the component walk), with and
// without --copy-links: the two resolvers must agree.
struct link_case {
  const char* name;
  bool link_in_list;        // the list itself holds d -> outside
  bool link_left_before;    // the destination already holds d -> outside
  bool unsolicited;         // replies for d/file arrive without being asked for
  bool final_link = false;  // "d" itself is a listed file; dst/d -> outside/file
};
void PrintTo(const link_case& c, std::ostream* os) { *os << c.name; }

class HostileSenderLinks
    : public testing::TestWithParam<std::tuple<link_case, bool /*fallback*/, bool /*-L*/>> {};

TEST_P(HostileSenderLinks, NothingOutsideIsTouched) {
  fixture f;
  auto [lc, fallback, copy_links] = GetParam();
  if (lc.link_left_before)
    make_symlink(lc.final_link ? f.outside + "/file" : f.outside, f.dst + "/d");
  std::string data = "attacker controlled bytes\n";
  server_peer p;
  p.resolver_fallback = fallback;
  ASSERT_TRUE(p.start({"--server", copy_links ? "-lrL" : "-lr", ".", f.dst}));
  ASSERT_TRUE(p.handshake());
  flist_writer w;
  w.links = true;
  std::vector<entry> list;
  if (lc.final_link) {
    list.push_back({"d", S_IFREG | 0644, (int64_t)data.size(), kBaseTime, ""});
  } else {
    if (lc.link_in_list) list.push_back({"d", S_IFLNK | 0777, 1, kBaseTime, f.outside});
    list.push_back({"d/file", S_IFREG | 0644, (int64_t)data.size(), kBaseTime, ""});
    list.push_back({"d/newfile", S_IFREG | 0644, (int64_t)data.size(), kBaseTime, ""});
  }
  ASSERT_TRUE(p.send(w.list(list)));
  if (lc.unsolicited) {
    // The receiver takes replies by index; it must not trust that the
    // generator asked for them.
    request fake;
    fake.index = lc.link_in_list ? 1 : 0;
    fake.n = 700;
    p.send(literal_reply(fake, data, p.seed));
    fake.index++;
    p.send(literal_reply(fake, data, p.seed));
  }
  std::vector<request> seen;
  serve(
      p, [&](const request& r, int) { return literal_reply(r, data, p.seed); }, &seen);
  int code = p.finish();
  EXPECT_EQ(0, p.term_signal) << p.errors();
  if (lc.final_link && !copy_links) {
    // The link itself is in the way and is replaced; its target stays.
    EXPECT_EQ(0, code) << p.errors();
    EXPECT_EQ(data, read_file(f.dst + "/d"));
    EXPECT_EQ('f', snapshot(f.dst)["d"].type);
  } else if (lc.final_link) {
    // Under --copy-links the link is followed, and it leads outside.
    EXPECT_EQ(23, code) << p.errors();
    EXPECT_EQ('l', snapshot(f.dst)["d"].type) << p.errors();
  } else {
    // Refused files make the run partial (23); ending it (1) is as sound.
    EXPECT_TRUE(code == 23 || (lc.unsolicited && code == 1)) << "exit " << code << "\n"
                                                             << p.errors();
  }
  for (auto& r : seen)
    EXPECT_EQ(0, r.count) << "signatures of a file behind the link were sent (index " << r.index
                          << ")";
  EXPECT_EQ("", f.outside_changes()) << "exit " << code << "\n" << p.errors();
  EXPECT_FALSE(exists(f.outside + "/newfile"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileSenderLinks,
    testing::Combine(
        testing::Values(link_case{"link_in_same_list", true, false, false},
                        link_case{"link_left_by_earlier_run", false, true, false},
                        link_case{"link_in_list_and_on_disk", true, true, false},
                        link_case{"unsolicited_reply_behind_new_link", true, false, true},
                        link_case{"unsolicited_reply_behind_old_link", false, true, true},
                        link_case{"final_link_left_by_earlier_run", false, true, false, true}),
        testing::Bool(), testing::Bool()),
    [](const testing::TestParamInfo<std::tuple<link_case, bool, bool>>& i) {
      return std::string(std::get<0>(i.param).name) +
             (std::get<1>(i.param) ? "_fallback" : "_openat2") +
             (std::get<2>(i.param) ? "_copy_links" : "");
    });

// The receiver's own passes over a link to the outside left by an earlier
// run: the deletion pass lists and removes nothing behind it, the hard-link
// pass makes no link there.
TEST(HostileSender, LaterPassesStayInside) {
  for (bool delete_pass : {true, false}) {
    SCOPED_TRACE(delete_pass ? "--delete" : "-H");
    fixture f;
    make_symlink(f.outside, f.dst + "/d");
    server_peer p;
    std::vector<std::string> args = {"--server", delete_pass ? "-r" : "-rH"};
    if (delete_pass) args.push_back("--delete");
    args.insert(args.end(), {".", f.dst});
    ASSERT_TRUE(p.start(args));
    ASSERT_TRUE(p.handshake());
    if (delete_pass) {
      ASSERT_TRUE(p.send(le32(0)));  // the exclude list
    }
    flist_writer w;
    w.hard_links = !delete_pass;
    std::vector<entry> list;
    if (delete_pass) {
      // "d/sub" named on the command line: its listing would be outside.
      list.push_back({"d/sub", S_IFDIR | 0755, 0, kBaseTime, "", FL_TOP_LEVEL});
    } else {
      list.push_back({"a", S_IFREG | 0644, 4, kBaseTime, "", 0, 1, 77});
      list.push_back({"d/file", S_IFREG | 0644, 4, kBaseTime, "", 0, 1, 77});
      list.push_back({"d/h", S_IFREG | 0644, 4, kBaseTime, "", 0, 1, 77});
    }
    ASSERT_TRUE(p.send(w.list(list)));
    serve(p, [&](const request& r, int) { return literal_reply(r, "data", p.seed); });
    int code = p.finish();
    EXPECT_EQ(23, code) << p.errors();
    EXPECT_EQ("", f.outside_changes()) << p.errors();
    EXPECT_FALSE(exists(f.outside + "/sub"));
    EXPECT_FALSE(exists(f.outside + "/h"));
    if (!delete_pass) {
      EXPECT_EQ("data", read_file(f.dst + "/a")) << p.errors();
    }
  }
}

// A directory entry over a link left by an earlier run replaces the link; the
// file then lands inside the destination.
TEST(HostileSender, DirectoryEntryReplacesOldLink) {
  fixture f;
  make_symlink(f.outside, f.dst + "/d");
  std::string data = "inside now\n";
  server_peer p;
  ASSERT_TRUE(p.start({"--server", "-lr", ".", f.dst}));
  ASSERT_TRUE(p.handshake());
  flist_writer w;
  w.links = true;
  ASSERT_TRUE(p.send(w.list({{"d", S_IFDIR | 0755, 0, kBaseTime, ""},
                             {"d/file", S_IFREG | 0644, (int64_t)data.size(), kBaseTime, ""}})));
  std::vector<request> seen;
  serve(
      p, [&](const request& r, int) { return literal_reply(r, data, p.seed); }, &seen);
  EXPECT_EQ(0, p.finish()) << p.errors();
  for (auto& r : seen) EXPECT_EQ(0, r.count);
  EXPECT_EQ("", f.outside_changes());
  EXPECT_EQ(data, read_file(f.dst + "/d/file"));
  EXPECT_EQ('d', snapshot(f.dst)["d"].type);
}

// A link that stays inside the destination is followed: the file behind it
// is the basis, and new files land beside it.
TEST(HostileSender, LinkInsideTheTreeIsFollowed) {
  fixture f;
  std::string old_data = random_bytes(2100, 15);
  write_file(f.dst + "/real/file", old_data, 0644, kBaseTime - 5);
  make_symlink("real", f.dst + "/d");
  std::string data = old_data.substr(0, 1400) + "changed tail";
  server_peer p;
  ASSERT_TRUE(p.start({"--server", "-lrt", ".", f.dst}));
  ASSERT_TRUE(p.handshake());
  flist_writer w;
  w.links = true;
  ASSERT_TRUE(p.send(w.list({{"d/file", S_IFREG | 0644, (int64_t)data.size(), kBaseTime, ""},
                             {"d/new", S_IFREG | 0644, 3, kBaseTime, ""}})));
  std::vector<request> seen;
  bool ok = serve(
      p,
      [&](const request& r, int) {
        if (r.index == 1) return literal_reply(r, "new", p.seed);
        return reply_header(r) + block_ref(0) + block_ref(1) + literal("changed tail") + le32(0) +
               file_checksum(p.seed, data);
      },
      &seen);
  EXPECT_TRUE(ok) << p.errors();
  EXPECT_EQ(0, p.finish()) << p.errors();
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ(3, seen[0].count) << "the file behind the link was not used as the basis";
  EXPECT_EQ(0, seen[1].count);
  EXPECT_TRUE(data == read_file(f.dst + "/real/file"));
  EXPECT_EQ("new", read_file(f.dst + "/real/new"));
  EXPECT_EQ('l', snapshot(f.dst)["d"].type);
  EXPECT_EQ("", f.outside_changes());
}

// The layout a sender echoes must be the one the receiver's basis gives:
// one that does not fit is refused for that file (no block is read past the
// basis, nothing is written from it) and the file is asked for again.
TEST(HostileSender, EchoedLayoutMustFitTheBasis) {
  fixture f;
  std::string old_data = random_bytes(2100, 31);
  write_file(f.dst + "/f", old_data, 0644, kBaseTime - 5);
  std::string new_data = random_bytes(3000, 32);
  server_peer p;
  ASSERT_TRUE(p.start({"--server", "-rt", ".", f.dst}));
  ASSERT_TRUE(p.handshake());
  flist_writer w;
  ASSERT_TRUE(p.send(w.list({{"f", S_IFREG | 0644, (int64_t)new_data.size(), kBaseTime, ""}})));
  std::vector<request> seen;
  bool ok = serve(
      p,
      [&](const request& r, int phase) {
        if (phase == 1) return literal_reply(r, new_data, p.seed);
        // Blocks of 1000 bytes over a 2100-byte basis: block 2 would be 100
        // bytes of the basis and 900 bytes from beyond its end.
        std::string would_be = old_data.substr(2000) + std::string(900, '\0');
        return le32(r.index) + le32(3) + le32(1000) + le32(0) + block_ref(2) + le32(0) +
               file_checksum(p.seed, would_be);
      },
      &seen);
  EXPECT_TRUE(ok) << p.errors();
  EXPECT_EQ(0, p.finish()) << p.errors();
  ASSERT_EQ(2u, seen.size()) << "the refused reply was not asked for again\n" << p.errors();
  EXPECT_TRUE(new_data == read_file(f.dst + "/f"));
  EXPECT_NE(std::string::npos, p.errors().find("f")) << p.errors();
  std::string tmpfile;
  EXPECT_TRUE(no_temp_files(f.dst, &tmpfile)) << tmpfile;
}

// Names that climb out of the destination end the run before anything is
// written.
class HostileSenderNames : public testing::TestWithParam<const char*> {};

TEST_P(HostileSenderNames, RefusedBeforeAnyWrite) {
  fixture f;
  write_file(f.dst + "/existing", "keep me", 0644, kBaseTime);
  tree before = snapshot(f.dst);
  server_peer p;
  ASSERT_TRUE(p.start({"--server", "-r", ".", f.dst}));
  ASSERT_TRUE(p.handshake());
  flist_writer w;
  std::string name = GetParam();
  // "/TMP" stands for the test's own directory, so an absolute name would
  // land somewhere we can look.
  if (name.rfind("/TMP", 0) == 0) name = f.tmp.path + name.substr(4);
  ASSERT_TRUE(p.send(w.list(
      {{"aaa", S_IFREG | 0644, 3, kBaseTime, ""}, {name, S_IFREG | 0644, 5, kBaseTime, ""}})));
  // Serve anything that is asked anyway, so that a receiver that goes on
  // shows what it would do.
  serve(p, [&](const request& r, int) {
    return literal_reply(r, r.index == 0 ? std::string("abc") : std::string("evil!"), p.seed);
  });
  EXPECT_EQ(1, p.finish()) << p.errors();
  EXPECT_EQ("", compare_trees(before, snapshot(f.dst), CMP_ARCHIVE));
  EXPECT_FALSE(exists(f.tmp / "escape"));
  EXPECT_FALSE(exists(f.tmp / "abs/escape"));
  EXPECT_EQ("", f.outside_changes());
}

// A test name for a path: "/" becomes "_", ".." "up", a leading "/" "abs".
std::string path_test_name(const testing::TestParamInfo<const char*>& info) {
  std::string out;
  const char* p = info.param;
  if (*p == '/') out = "abs";
  for (; *p; p++) {
    if (p[0] == '.' && p[1] == '.') {
      out += "up";
      p++;
    } else {
      out += *p == '/' ? '_' : *p;
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Names, HostileSenderNames,
                         testing::Values("../escape", "sub/../../escape", "..", "/TMP/escape",
                                         "/TMP/abs/escape", "../outside/file"),
                         path_test_name);

// Replies that break the protocol end the run with 1, remove the temporary
// file and leave the destination file as it was.
struct bad_reply {
  const char* name;
  bool basis;  // the destination holds an old file (so the request has blocks)
  std::function<std::string(const request&, int32_t seed)> make;
  bool close_after = true;  // close the stream right after the reply
};
void PrintTo(const bad_reply& c, std::ostream* os) { *os << c.name; }

class HostileSenderReplies : public testing::TestWithParam<bad_reply> {};

TEST_P(HostileSenderReplies, EndTheRunCleanly) {
  fixture f;
  bad_reply br = GetParam();
  std::string old_data = random_bytes(2100, 13);
  if (br.basis) write_file(f.dst + "/f", old_data, 0644, kBaseTime - 5);
  tree before = snapshot(f.dst);
  server_peer p;
  ASSERT_TRUE(p.start({"--server", "-rt", ".", f.dst}));
  ASSERT_TRUE(p.handshake());
  flist_writer w;
  ASSERT_TRUE(p.send(w.list({{"f", S_IFREG | 0644, 5000, kBaseTime, ""}})));
  request r;
  ASSERT_TRUE(read_request(p, 2, &r)) << p.errors();
  ASSERT_EQ(0, r.index);
  p.send(br.make(r, p.seed));
  if (!br.close_after) {
    request end;
    read_request(p, 2, &end);
    p.send(le32(-1));
    read_request(p, 16, &end);
    p.send(le32(-1));
  }
  EXPECT_EQ(1, p.finish()) << p.errors();
  EXPECT_EQ(0, p.term_signal);
  EXPECT_EQ("", compare_trees(before, snapshot(f.dst), CMP_ARCHIVE)) << p.errors();
}

INSTANTIATE_TEST_SUITE_P(
    Replies, HostileSenderReplies,
    testing::Values(
        bad_reply{"index_out_of_range", true,
                  [](const request& r, int32_t) {
                    return le32(7) + le32(r.count) + le32(r.n) + le32(r.rem);
                  }},
        bad_reply{"negative_index", true,
                  [](const request&, int32_t) { return le32(-5) + le32(0) + le32(700) + le32(0); }},
        bad_reply{"truncated_literal", true,
                  [](const request& r, int32_t) {
                    return reply_header(r) + le32(1000) + random_bytes(10, 1);
                  }},
        bad_reply{"truncated_before_checksum", false,
                  [](const request& r, int32_t) {
                    return reply_header(r) + literal(random_bytes(5000, 2)) + le32(0) + "abc";
                  }},
        bad_reply{"block_beyond_set", true,
                  [](const request& r, int32_t) {
                    return reply_header(r) + block_ref(r.count + 100) + le32(0) +
                           std::string(16, '\0');
                  }},
        bad_reply{"block_without_basis", false,
                  [](const request& r, int32_t) {
                    return reply_header(r) + block_ref(0) + le32(0) + std::string(16, '\0');
                  }},
        bad_reply{"huge_literal_length", true,
                  [](const request& r, int32_t) {
                    return reply_header(r) + le32(0x7fffffff) + random_bytes(100, 3);
                  }},
        bad_reply{"echo_with_huge_blocks", true,
                  [](const request& r, int32_t) {
                    return le32(r.index) + le32(r.count) + le32(0x40000000) + le32(r.rem) +
                           block_ref(1) + le32(0) + std::string(16, '\0');
                  }},
        bad_reply{"echo_with_negative_layout", true,
                  [](const request& r, int32_t) {
                    return le32(r.index) + le32(-3) + le32(-700) + le32(r.rem) + block_ref(0) +
                           le32(0) + std::string(16, '\0');
                  }},
        bad_reply{"garbage", true, [](const request&, int32_t) { return random_bytes(3000, 4); }}),
    [](const testing::TestParamInfo<bad_reply>& i) { return std::string(i.param.name); });

// A malformed file list ends the run with 1 and writes nothing.
struct bad_list {
  const char* name;
  std::string bytes;
};
void PrintTo(const bad_list& c, std::ostream* os) { *os << c.name; }

class HostileSenderLists : public testing::TestWithParam<bad_list> {};

TEST_P(HostileSenderLists, EndTheRunCleanly) {
  fixture f;
  write_file(f.dst + "/existing", "keep", 0644, kBaseTime);
  tree before = snapshot(f.dst);
  server_peer p;
  ASSERT_TRUE(p.start({"--server", "-lr", ".", f.dst}));
  ASSERT_TRUE(p.handshake());
  p.send(GetParam().bytes);
  EXPECT_EQ(1, p.finish()) << p.errors();
  EXPECT_EQ(0, p.term_signal);
  EXPECT_EQ("", compare_trees(before, snapshot(f.dst), CMP_ARCHIVE));
}

std::string raw_entry(uint8_t flags, const std::string& rest) {
  return std::string(1, static_cast<char>(flags)) + rest;
}

INSTANTIATE_TEST_SUITE_P(
    Lists, HostileSenderLists,
    testing::Values(
        bad_list{"name_longer_than_buffer",
                 raw_entry(FL_LONG_NAME, le32(2000) + std::string(2000, 'a'))},
        bad_list{"negative_name_length", raw_entry(FL_LONG_NAME, le32(-1))},
        bad_list{"symlink_length_huge",
                 raw_entry(FL_TOP_LEVEL, std::string(1, 1) + "l" + le32(1) + le32(kBaseTime) +
                                             le32(S_IFLNK | 0777) + le32(0x7fffffff) + "x")},
        bad_list{"symlink_length_negative",
                 raw_entry(FL_TOP_LEVEL, std::string(1, 1) + "l" + le32(1) + le32(kBaseTime) +
                                             le32(S_IFLNK | 0777) + le32(-20))},
        bad_list{"truncated_entry",
                 raw_entry(FL_TOP_LEVEL, std::string(1, 5) + "abcde" + le32(100))},
        bad_list{"prefix_beyond_previous_name",
                 raw_entry(FL_TOP_LEVEL, std::string(1, 1) + "a" + le32(1) + le32(kBaseTime) +
                                             le32(S_IFREG | 0644)) +
                     raw_entry(FL_SAME_PREFIX | FL_SAME_MODE | FL_SAME_TIME,
                               std::string(1, '\xff') + std::string(1, 1) + "b" + le32(1)) +
                     std::string(1, '\0') + le32(0)}),
    [](const testing::TestParamInfo<bad_list>& i) { return std::string(i.param.name); });

// A transfer cut short while a file's data is arriving: the stream breaks,
// or the whole process group is interrupted as a terminal's ^C does.  Under
// --partial what arrived replaces the destination once literal data came in;
// otherwise, or before any literal data, the old file stays.  No temporary
// file is left either way.
struct cut_case {
  const char* name;
  bool interrupt;     // SIGINT to the group instead of closing the stream
  bool literal_sent;  // literal data arrived before the cut
};
void PrintTo(const cut_case& c, std::ostream* os) { *os << c.name; }

class HostileSenderCut : public testing::TestWithParam<cut_case> {};

// Waits up to five seconds for cond.
bool eventually(const std::function<bool()>& cond) {
  for (int64_t deadline = now_ms() + 5000; now_ms() < deadline; usleep(10000))
    if (cond()) return true;
  return cond();
}

TEST_P(HostileSenderCut, PartialKeepsWhatArrived) {
  cut_case cc = GetParam();
  for (bool partial : {false, true}) {
    SCOPED_TRACE(partial ? "--partial" : "no --partial");
    fixture f;
    write_file(f.dst + "/f", "old content", 0644, kBaseTime - 5);
    server_peer p;
    std::vector<std::string> args = {"--server", "-rt"};
    if (partial) args.push_back("--partial");
    args.insert(args.end(), {".", f.dst});
    ASSERT_TRUE(p.start(args));
    ASSERT_TRUE(p.handshake());
    flist_writer w;
    ASSERT_TRUE(p.send(w.list({{"f", S_IFREG | 0644, 10000, kBaseTime, ""}})));
    request r;
    ASSERT_TRUE(read_request(p, 2, &r));
    std::string got = random_bytes(4000, 14);
    std::string reply = reply_header(r);
    if (cc.literal_sent) reply += literal(got);
    std::string tmpfile;
    if (cc.interrupt) {
      ASSERT_TRUE(p.send(reply));
      // The cut comes once the data is in the temporary file.
      int64_t want = cc.literal_sent ? static_cast<int64_t>(got.size()) : 0;
      ASSERT_TRUE(eventually([&] {
        for (auto& [path, n] : snapshot(f.dst))
          if (path != "f" && path != "." && n.type == 'f' && n.size == want) return true;
        return false;
      })) << p.errors();
      kill(-p.pid, SIGINT);
      EXPECT_EQ(1, p.finish(15, false)) << p.errors();
      // The receiver, its child, ends on its own after the generator.
      EXPECT_TRUE(eventually([&] { return no_temp_files(f.dst, &tmpfile); })) << tmpfile;
    } else {
      p.send(reply + le32(6000) + "only a little");
      EXPECT_EQ(1, p.finish()) << p.errors();
      EXPECT_TRUE(no_temp_files(f.dst, &tmpfile)) << tmpfile;
    }
    if (partial && cc.literal_sent)
      EXPECT_EQ(got, read_file(f.dst + "/f")) << p.errors();
    else
      EXPECT_EQ("old content", read_file(f.dst + "/f")) << p.errors();
  }
}

INSTANTIATE_TEST_SUITE_P(Cuts, HostileSenderCut,
                         testing::Values(cut_case{"stream_breaks", false, true},
                                         cut_case{"interrupted", true, true},
                                         cut_case{"interrupted_before_data", true, false}),
                         [](const testing::TestParamInfo<cut_case>& i) {
                           return std::string(i.param.name);
                         });

TEST(HostileSender, SilentPeerTimesOut) {
  fixture f;
  server_peer p;
  ASSERT_TRUE(p.start({"--server", "-r", "--timeout=1", ".", f.dst}));
  ASSERT_TRUE(p.handshake());
  EXPECT_EQ(1, p.finish(20, false)) << p.errors();
  EXPECT_NE(std::string::npos, p.errors().find("io timeout after")) << p.errors();
}

TEST(HostileSender, VersionMismatchIsRefused) {
  fixture f;
  server_peer p;
  ASSERT_TRUE(p.start({"--server", "-r", ".", f.dst}));
  p.send(le32(10));
  EXPECT_EQ(1, p.finish()) << p.errors();
  EXPECT_NE(std::string::npos, p.errors().find("protocol version mismatch")) << p.errors();
}

// The suite's own MD4 against published values, so that the checks above
// rest on a known-good digest.
TEST(HostileSender, OwnDigestMatchesKnownValues) {
  EXPECT_EQ("a448017aaf21d8525fc10ae87aa6729d", hex(block_checksum(0, "abc")));
  EXPECT_EQ("ed3a9ad67d797842f5c9a571d6e71b89", hex(block_checksum(1, "abc")));
  EXPECT_EQ("ef555101ab675f2e8dc9813615ab4774", hex(block_checksum(0, std::string(64, '\0'))));
  EXPECT_EQ("0123456789abcdeffedcba9876543210", hex(block_checksum(0, "")));
  EXPECT_EQ("d9130a8164549fe818874806e1c7014b", hex(block_checksum(0, "message digest")));
  EXPECT_EQ("e33b4ddc9c38f2199c3e7b164fcc0536",
            hex(block_checksum(0,
                               "1234567890123456789012345678901234567890"
                               "1234567890123456789012345678901234567890")));
  EXPECT_EQ(0x024A0126u, weak_sum("abc"));
  EXPECT_EQ(0xFF80FF80u, weak_sum("\x80"));
}

// ---------------------------------------------------------------------------
// A scripted receiving client against a sending server: the source tree
// changes between the list and the requests.

struct listed {
  std::string name;
  uint32_t mode = 0;
  int64_t length = 0;
};

// A list sent under -r alone (no owners, devices, hard links or checksums
// travel; symlink targets only with links), then the I/O-error word.
bool read_list(server_peer& p, std::vector<listed>* out, int32_t* io_error, bool links = false) {
  std::string prev;
  uint32_t mode = 0;
  for (;;) {
    std::string b;
    if (!p.recv(1, &b)) return false;
    uint8_t flags = static_cast<uint8_t>(b[0]);
    if (flags == 0) break;
    size_t prefix = 0;
    if (flags & FL_SAME_PREFIX) {
      if (!p.recv(1, &b)) return false;
      prefix = static_cast<uint8_t>(b[0]);
    }
    int32_t len;
    if (flags & FL_LONG_NAME) {
      if (!p.recv_i32(&len)) return false;
    } else {
      if (!p.recv(1, &b)) return false;
      len = static_cast<uint8_t>(b[0]);
    }
    std::string suffix;
    if (len < 0 || len > 1023 || prefix > prev.size() || !p.recv(len, &suffix)) return false;
    listed e;
    e.name = prev.substr(0, prefix) + suffix;
    prev = e.name;
    int32_t v;
    if (!p.recv_i32(&v) || v == -1) return false;  // small files only
    e.length = v;
    if (!(flags & FL_SAME_TIME) && !p.recv_i32(&v)) return false;
    if (!(flags & FL_SAME_MODE)) {
      if (!p.recv_i32(&v)) return false;
      mode = static_cast<uint32_t>(v);
    }
    e.mode = mode;
    if (links && S_ISLNK(mode)) {
      std::string target;
      if (!p.recv_i32(&v) || v < 0 || v > 1023 || !p.recv(v, &target)) return false;
    }
    out->push_back(e);
  }
  return p.recv_i32(io_error);
}

// The sorted list's indices by name (plain names sort bytewise).
std::map<std::string, int> indices_of(std::vector<listed> list) {
  std::sort(list.begin(), list.end(),
            [](const listed& a, const listed& b) { return a.name < b.name; });
  std::map<std::string, int> index_of;
  for (size_t i = 0; i < list.size(); i++) index_of[list[i].name] = static_cast<int>(i);
  return index_of;
}

// One reply to a request without signatures: the file's bytes as the
// literal tokens carry them, checked against the whole-file checksum.
bool read_literal_reply(server_peer& p, int32_t* index, std::string* data, bool* sum_ok) {
  int32_t count, n, rem;
  if (!p.recv_i32(index) || *index == -1) return *index == -1;
  if (!p.recv_i32(&count) || !p.recv_i32(&n) || !p.recv_i32(&rem)) return false;
  data->clear();
  for (;;) {
    int32_t t;
    if (!p.recv_i32(&t) || t < 0 || t > (1 << 20)) return false;
    if (t == 0) break;
    std::string piece;
    if (!p.recv(t, &piece)) return false;
    *data += piece;
  }
  std::string sum;
  if (!p.recv(16, &sum)) return false;
  *sum_ok = sum == file_checksum(p.seed, *data);
  return true;
}

// A file that vanished after the list went out is skipped with a message and
// no reply; the others arrive, each with its present content (grown or
// shrunk); the run ends with 23.
TEST(ScriptedReceiver, SourceChangedAfterTheList) {
  temp_dir tmp;
  std::string src = tmp / "src";
  write_file(src + "/grows", random_bytes(3000, 91));
  write_file(src + "/shrinks", random_bytes(3000, 92));
  write_file(src + "/vanishes", random_bytes(3000, 93));
  write_file(src + "/zz_last", random_bytes(2000, 94));
  server_peer p;
  ASSERT_TRUE(p.start({"--server", "--sender", "-r", ".", src + "/"}));
  ASSERT_TRUE(p.handshake());
  ASSERT_TRUE(p.send(le32(0)));  // an empty exclude list
  std::vector<listed> list;
  int32_t io_err = -1;
  ASSERT_TRUE(read_list(p, &list, &io_err)) << p.errors();
  EXPECT_EQ(0, io_err);
  // Indices count in the sorted list; these plain names sort bytewise.
  std::sort(list.begin(), list.end(),
            [](const listed& a, const listed& b) { return a.name < b.name; });
  std::map<std::string, int> index_of;
  for (size_t i = 0; i < list.size(); i++) index_of[list[i].name] = static_cast<int>(i);
  for (const char* n : {"grows", "shrinks", "vanishes", "zz_last"})
    ASSERT_TRUE(index_of.count(n)) << n << " not listed";
  EXPECT_EQ(3000, list[index_of["grows"]].length);

  std::string grown = read_file(src + "/grows") + random_bytes(2500, 95);
  write_file(src + "/grows", grown);
  std::string shrunk = read_file(src + "/shrinks").substr(0, 1000);
  write_file(src + "/shrinks", shrunk);
  ASSERT_EQ(0, unlink((src + "/vanishes").c_str()));

  std::string requests;
  for (const char* n : {"grows", "shrinks", "vanishes", "zz_last"})
    requests += le32(index_of[n]) + le32(0) + le32(700) + le32(0);
  ASSERT_TRUE(p.send(requests + le32(-1)));
  std::map<int, std::string> got;
  for (;;) {
    int32_t index;
    std::string data;
    bool sum_ok = false;
    ASSERT_TRUE(read_literal_reply(p, &index, &data, &sum_ok)) << p.errors();
    if (index == -1) break;
    EXPECT_TRUE(sum_ok) << "index " << index;
    got[index] = data;
  }
  ASSERT_TRUE(p.send(le32(-1)));
  std::string end;
  ASSERT_TRUE(p.recv(4, &end)) << p.errors();
  EXPECT_EQ(le32(-1), end);
  EXPECT_EQ(23, p.finish()) << p.errors();
  EXPECT_FALSE(got.count(index_of["vanishes"]));
  ASSERT_EQ(3u, got.size());
  // Compared as booleans: the contents are binary.
  EXPECT_TRUE(grown == got[index_of["grows"]]);
  EXPECT_TRUE(shrunk == got[index_of["shrinks"]]);
  EXPECT_TRUE(read_file(src + "/zz_last") == got[index_of["zz_last"]]);
  EXPECT_NE(std::string::npos, p.errors().find("vanishes")) << p.errors();
}

// Files sent whole are read ahead by helper threads (small ones whole
// before their turn, large ones a piece ahead): the reply keeps the literal
// pieces of the plain loop (32768 bytes each, the short one just before the
// last) and its checksum, for files on either side of each size where the
// way they are read changes.
TEST(ScriptedReceiver, WholeFilePiecesAreTheSameWithReadAhead) {
  temp_dir tmp;
  std::string src = tmp / "src";
  std::map<std::string, std::string> content = {{"large", random_bytes((5u << 20) + 12345, 61)},
                                                {"small", random_bytes((3u << 20) + 7, 62)},
                                                {"under_limit", random_bytes((4u << 20) - 1, 63)}};
  int64_t seed = 70;
  for (size_t size : {0, 1, 32767, 32768, 32769, 65535, 65536, 65537, 98304, 100000})
    content["s" + std::to_string(size)] = random_bytes(size, seed++);
  // First in the list: more than the bytes the helpers may hold ahead,
  // within the files one helper takes together, small ones among them.
  for (int i = 0; i < 6; i++) {
    content["a" + std::to_string(i)] = random_bytes((4u << 20) - 4096 * (i + 1), seed++);
    content["a" + std::to_string(i) + "s"] = random_bytes(100 + 37 * i, seed++);
  }
  for (auto& [name, data] : content) write_file(src + "/" + name, data);
  server_peer p;
  ASSERT_TRUE(p.start({"--server", "--sender", "-r", ".", src + "/"}));
  ASSERT_TRUE(p.handshake());
  ASSERT_TRUE(p.send(le32(0)));
  std::vector<listed> list;
  int32_t io_err = -1;
  ASSERT_TRUE(read_list(p, &list, &io_err)) << p.errors();
  std::sort(list.begin(), list.end(),
            [](const listed& a, const listed& b) { return a.name < b.name; });
  std::map<std::string, int> index_of;
  for (size_t i = 0; i < list.size(); i++) index_of[list[i].name] = static_cast<int>(i);
  // All requests at once, so that every small file can be read ahead.
  std::string requests;
  for (auto& [name, data] : content)
    requests += le32(index_of[name]) + le32(0) + le32(700) + le32(0);
  ASSERT_TRUE(p.send(requests + le32(-1)));
  for (auto& [name, unused] : content) {
    SCOPED_TRACE(name);
    const std::string& want = content[name];
    int64_t length = static_cast<int64_t>(want.size());
    std::vector<int32_t> expected;
    int64_t from = 0;
    for (int64_t j = 0; j < length - 32768; j += 32768) {
      int64_t to = std::min<int64_t>(j + 32768, length - 32768);
      expected.push_back(static_cast<int32_t>(to - from));
      from = to;
    }
    if (length > from) expected.push_back(static_cast<int32_t>(length - from));
    int32_t index, count, n, rem;
    ASSERT_TRUE(p.recv_i32(&index) && p.recv_i32(&count) && p.recv_i32(&n) && p.recv_i32(&rem));
    EXPECT_EQ(index_of[name], index);
    std::vector<int32_t> pieces;
    std::string data;
    for (;;) {
      int32_t t;
      ASSERT_TRUE(p.recv_i32(&t)) << p.errors();
      ASSERT_GE(t, 0);
      if (t == 0) break;
      std::string piece;
      ASSERT_TRUE(p.recv(t, &piece)) << p.errors();
      pieces.push_back(t);
      data += piece;
    }
    std::string sum;
    ASSERT_TRUE(p.recv(16, &sum));
    EXPECT_EQ(expected, pieces);
    EXPECT_TRUE(want == data);
    EXPECT_EQ(hex(file_checksum(p.seed, want)), hex(sum));
  }
  int32_t end;
  ASSERT_TRUE(p.recv_i32(&end));
  EXPECT_EQ(-1, end);
  ASSERT_TRUE(p.send(le32(-1)));
  ASSERT_TRUE(p.recv_i32(&end));
  EXPECT_EQ(-1, end);
  EXPECT_EQ(0, p.finish()) << p.errors();
}

// The sender reads requested files ahead of their replies.  Files that
// vanish or change kind between the list and the requests are refused by
// name, in request order, as when opened at their turn; files removed while
// the replies go out arrive whole as they were read, or are refused by name,
// never cut, and every message keeps its file's place.
TEST(ScriptedReceiver, FilesGoneBeforeTheirTurn) {
  temp_dir tmp;
  std::string src = tmp / "src";
  const int files = 200;
  auto name_of = [](int i) {
    char name[8];
    snprintf(name, sizeof name, "f%03d", i);
    return std::string(name);
  };
  std::map<std::string, std::string> content;
  for (int i = 0; i < files; i++) {
    content[name_of(i)] = random_bytes(static_cast<size_t>(i * 997 % 90000), 300 + i);
    write_file(src + "/" + name_of(i), content[name_of(i)]);
  }
  server_peer p;
  ASSERT_TRUE(p.start({"--server", "--sender", "-r", ".", src + "/"}));
  ASSERT_TRUE(p.handshake());
  ASSERT_TRUE(p.send(le32(0)));
  std::vector<listed> list;
  int32_t io_err = -1;
  ASSERT_TRUE(read_list(p, &list, &io_err)) << p.errors();
  std::map<std::string, int> index_of = indices_of(list);
  ASSERT_EQ(static_cast<size_t>(files) + 1, index_of.size());  // and "."

  // Gone before any request: what each one is refused with (messages name
  // the path as the sender opens it).
  std::string at_src = src + "/";
  std::string enoent = ": No such file or directory";
  std::map<std::string, std::string> refused = {
      {"f010", "send_files failed to open " + at_src + "f010" + enoent},
      {"f020", "send_files failed to open " + at_src + "f020" + enoent},
      {"f030", "send_files: " + at_src + "f030 is no longer a regular file"},
      {"f040", "send_files failed to open " + at_src + "f040: Too many levels of symbolic links"},
      {"f050", "send_files: " + at_src + "f050 is no longer a regular file"}};
  ASSERT_EQ(0, unlink((src + "/f010").c_str()));
  ASSERT_EQ(0, unlink((src + "/f020").c_str()));
  ASSERT_EQ(0, unlink((src + "/f030").c_str()));
  make_dir(src + "/f030");
  ASSERT_EQ(0, unlink((src + "/f040").c_str()));
  ASSERT_TRUE(make_symlink("f041", src + "/f040"));
  ASSERT_EQ(0, unlink((src + "/f050").c_str()));
  ASSERT_EQ(0, mkfifo((src + "/f050").c_str(), 0644));

  std::string requests;
  for (int i = 0; i < files; i++)
    requests += le32(index_of[name_of(i)]) + le32(0) + le32(700) + le32(0);
  ASSERT_TRUE(p.send(requests + le32(-1)));
  std::vector<int> order;
  std::map<int, std::string> got;
  for (;;) {
    int32_t index;
    std::string data;
    bool sum_ok = false;
    ASSERT_TRUE(read_literal_reply(p, &index, &data, &sum_ok)) << p.errors();
    if (index == -1) break;
    EXPECT_TRUE(sum_ok) << "index " << index;
    order.push_back(index);
    got[index] = data;
    // Once the first reply is out, every file from f060 on goes: the first
    // of them are likely read ahead by now, the rest not.
    if (order.size() == 1) {
      for (int i = 60; i < files; i++) unlink((src + "/" + name_of(i)).c_str());
    }
  }
  ASSERT_TRUE(p.send(le32(-1)));
  std::string end;
  ASSERT_TRUE(p.recv(4, &end)) << p.errors();
  EXPECT_EQ(le32(-1), end);
  EXPECT_EQ(23, p.finish()) << p.errors();
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  std::string errors = p.errors();
  size_t last_message = 0;
  for (int i = 0; i < files; i++) {
    std::string name = name_of(i);
    SCOPED_TRACE(name);
    int index = index_of[name];
    std::string message =
        refused.count(name) ? refused[name] : "send_files failed to open " + at_src + name + enoent;
    size_t at = errors.find(message + "\n");
    if (got.count(index)) {
      EXPECT_FALSE(refused.count(name));
      EXPECT_TRUE(content[name] == got[index]);
      EXPECT_EQ(std::string::npos, at) << errors;
      continue;
    }
    EXPECT_TRUE(refused.count(name) || i >= 60);
    ASSERT_NE(std::string::npos, at) << errors;
    EXPECT_EQ(std::string::npos, errors.find(message, at + 1)) << "reported twice";
    EXPECT_GE(at, last_message) << "out of order:\n" << errors;
    last_message = at;
  }
}

// Requests that break the protocol end a sending server with 1 and a
// message, whatever the size they claim.
struct bad_request {
  const char* name;
  std::function<std::string(int32_t index)> make;
};
void PrintTo(const bad_request& c, std::ostream* os) { *os << c.name; }

class ScriptedReceiverRequests : public testing::TestWithParam<bad_request> {};

TEST_P(ScriptedReceiverRequests, EndTheSenderCleanly) {
  temp_dir tmp;
  write_file(tmp / "src/f", random_bytes(3000, 96));
  server_peer p;
  ASSERT_TRUE(p.start({"--server", "--sender", "-r", ".", tmp / "src/"}));
  ASSERT_TRUE(p.handshake());
  ASSERT_TRUE(p.send(le32(0)));
  std::vector<listed> list;
  int32_t io_err;
  ASSERT_TRUE(read_list(p, &list, &io_err)) << p.errors();
  ASSERT_EQ(2u, list.size());  // "." and "f", in this order once sorted
  p.send(GetParam().make(1));
  EXPECT_EQ(1, p.finish()) << p.errors();
  EXPECT_EQ(0, p.term_signal) << p.errors();
  EXPECT_NE("", p.errors());
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ScriptedReceiverRequests,
    testing::Values(bad_request{"index_out_of_range",
                                [](int32_t) { return le32(2) + le32(0) + le32(700) + le32(0); }},
                    bad_request{"negative_index", [](int32_t) { return le32(-2); }},
                    bad_request{"negative_count",
                                [](int32_t i) { return le32(i) + le32(-1) + le32(700) + le32(0); }},
                    bad_request{"zero_block_length",
                                [](int32_t i) { return le32(i) + le32(2) + le32(0) + le32(0); }},
                    bad_request{
                        "remainder_not_below_length",
                        [](int32_t i) { return le32(i) + le32(1) + le32(700) + le32(700); }},
                    bad_request{"huge_count_then_end",
                                [](int32_t i) {
                                  return le32(i) + le32(0x7fffffff) + le32(700) + le32(0) +
                                         random_bytes(60, 5);
                                }},
                    bad_request{"truncated_request", [](int32_t i) { return le32(i) + le32(3); }}),
    [](const testing::TestParamInfo<bad_request>& i) { return std::string(i.param.name); });

// A sending server serves only what its list holds as regular files, opened
// without following a link that took a file's place: a request for a
// symlink's index, or for a file swapped for a link after the list went out,
// is refused by name (exit 23) and the channel stays in step.
TEST(ScriptedReceiver, SenderServesOnlyRegularFiles) {
  for (bool links : {false, true}) {
    SCOPED_TRACE(links ? "-rl" : "-r");
    temp_dir tmp;
    std::string src = tmp / "src";
    std::string secret = "the secret outside the source tree\n";
    write_file(tmp / "outside/secret", secret, 0600);
    write_file(src + "/f", "plain file");
    write_file(src + "/later", "swapped for a link after the list");
    make_symlink("../outside/secret", src + "/lnk");
    make_dir(src + "/sub");
    server_peer p;
    ASSERT_TRUE(p.start({"--server", "--sender", links ? "-rl" : "-r", ".", src + "/"}));
    ASSERT_TRUE(p.handshake());
    ASSERT_TRUE(p.send(le32(0)));
    std::vector<listed> list;
    int32_t io_err = -1;
    ASSERT_TRUE(read_list(p, &list, &io_err, links)) << p.errors();
    std::map<std::string, int> index_of = indices_of(list);
    for (const char* n : {"f", "later", "lnk", "sub"}) ASSERT_TRUE(index_of.count(n)) << n;
    ASSERT_EQ(0, unlink((src + "/later").c_str()));
    make_symlink(tmp / "outside/secret", src + "/later");

    std::string requests;
    for (const char* n : {"lnk", "later", "sub", "f"})
      requests += le32(index_of[n]) + le32(0) + le32(700) + le32(0);
    ASSERT_TRUE(p.send(requests + le32(-1)));
    std::map<int, std::string> got;
    for (;;) {
      int32_t index;
      std::string data;
      bool sum_ok = false;
      ASSERT_TRUE(read_literal_reply(p, &index, &data, &sum_ok)) << p.errors();
      if (index == -1) break;
      got[index] = data;
    }
    ASSERT_TRUE(p.send(le32(-1)));
    std::string end;
    ASSERT_TRUE(p.recv(4, &end)) << p.errors();
    EXPECT_EQ(le32(-1), end);
    EXPECT_EQ(23, p.finish()) << p.errors();
    ASSERT_EQ(1u, got.size()) << p.errors();
    EXPECT_EQ("plain file", got[index_of["f"]]);
    for (const char* n : {"lnk", "later", "sub"})
      EXPECT_NE(std::string::npos, p.errors().find(n)) << n << "\n" << p.errors();
  }
}

// A receiver chooses the signature layout: one whose blocks are longer than
// the documented maximum ends a sending server cleanly, and one whose blocks
// claim more bytes than the file has left is answered without reading past
// the end (a matcher that trusts the layout reads past its window).
TEST(ScriptedReceiver, LongBlocksFromTheReceiver) {
  temp_dir tmp;
  std::string src = tmp / "src";
  std::string zeros(10000, '\0');
  write_file(src + "/f", zeros);
  std::string zeros700(700, '\0');
  for (int32_t n : {INT32_MAX, 16 * 1048576}) {
    SCOPED_TRACE(n);
    server_peer p;
    ASSERT_TRUE(p.start({"--server", "--sender", "-r", ".", src + "/"}));
    ASSERT_TRUE(p.handshake());
    ASSERT_TRUE(p.send(le32(0)));
    std::vector<listed> list;
    int32_t io_err;
    ASSERT_TRUE(read_list(p, &list, &io_err)) << p.errors();
    int32_t index = indices_of(list)["f"];
    std::string sums;
    for (int i = 0; i < 2; i++)
      sums += le32(static_cast<int32_t>(weak_sum(zeros700))) +
              block_checksum(p.seed, zeros700).substr(0, 2);
    ASSERT_TRUE(p.send(le32(index) + le32(2) + le32(n) + le32(700) + sums + le32(-1)));
    if (n == INT32_MAX) {
      EXPECT_EQ(1, p.finish()) << p.errors();
      EXPECT_EQ(0, p.term_signal) << p.errors();
      EXPECT_NE(std::string::npos, p.errors().find("block")) << p.errors();
      continue;
    }
    // index, the echoed layout, 9300 literal bytes, block 1, the end.
    std::string reply;
    ASSERT_TRUE(p.recv(16 + 4 + 9300 + 4 + 4 + 16, &reply)) << p.errors();
    EXPECT_TRUE(reply == le32(index) + le32(2) + le32(n) + le32(700) + le32(9300) +
                             zeros.substr(0, 9300) + le32(-2) + le32(0) +
                             file_checksum(p.seed, zeros));
    ASSERT_TRUE(p.send(le32(-1)));
    std::string end;
    ASSERT_TRUE(p.recv(8, &end)) << p.errors();
    EXPECT_EQ(0, p.finish()) << p.errors();
    EXPECT_EQ(0, p.term_signal);
  }
}

// A source file that shrinks while it is sent is announced, and its file
// checksum cannot match what arrives (zeros where the file was), so a
// receiver asks again; a file that shrinks again in the second phase ends
// the run with 23, one that holds still is sent as it now is.
//
// The order is fixed by size, not by timing: until this test reads past the
// reply's first word, the sender holds at most its read-ahead (16 MiB), its
// channel buffer and a full pipe (1 MiB), so a 64 MiB file is shrunk well
// before its last read however the sender's threads are scheduled.
TEST(ScriptedReceiver, FileThatShrinksWhileSent) {
  for (bool shrinks_twice : {false, true}) {
    SCOPED_TRACE(shrinks_twice ? "shrinks in both phases" : "shrinks in the first phase");
    temp_dir tmp;
    std::string src = tmp / "src";
    const size_t big = 64 * 1048576;
    std::string data = random_bytes(big, 97);
    write_file(src + "/f", data);
    server_peer p;
    ASSERT_TRUE(p.start({"--server", "--sender", "-r", ".", src + "/"}));
    ASSERT_TRUE(p.handshake());
    ASSERT_TRUE(p.send(le32(0)));
    std::vector<listed> list;
    int32_t io_err;
    ASSERT_TRUE(read_list(p, &list, &io_err)) << p.errors();
    int32_t index = indices_of(list)["f"];
    std::string sum_ok_data;
    for (int phase = 0; phase < 2; phase++) {
      SCOPED_TRACE(phase);
      bool shrink = phase == 0 || shrinks_twice;
      write_file(src + "/f", data);
      ASSERT_TRUE(p.send(le32(index) + le32(0) + le32(700) + le32(0)));
      std::string head;
      ASSERT_TRUE(p.recv(4, &head)) << p.errors();
      if (shrink) {
        ASSERT_EQ(0, truncate((src + "/f").c_str(), 5000));
      }
      int32_t count, n, rem;
      ASSERT_TRUE(p.recv_i32(&count) && p.recv_i32(&n) && p.recv_i32(&rem));
      std::string got;
      for (;;) {
        int32_t t;
        ASSERT_TRUE(p.recv_i32(&t)) << p.errors();
        ASSERT_GE(t, 0);
        if (t == 0) break;
        std::string piece;
        ASSERT_TRUE(p.recv(t, &piece));
        got += piece;
      }
      std::string sum;
      ASSERT_TRUE(p.recv(16, &sum));
      EXPECT_EQ(big, got.size());
      if (shrink) {
        EXPECT_TRUE(got.substr(0, 5000) == data.substr(0, 5000));
        EXPECT_TRUE(got.substr(big - 100) == std::string(100, '\0'));
        EXPECT_NE(file_checksum(p.seed, got), sum) << "a shrunk file was sent as if whole";
      } else {
        EXPECT_TRUE(got == data);
        EXPECT_EQ(file_checksum(p.seed, got), sum);
      }
      ASSERT_TRUE(p.send(le32(-1)));
      std::string marker;
      ASSERT_TRUE(p.recv(4, &marker)) << p.errors();
      EXPECT_EQ(le32(-1), marker);
    }
    EXPECT_EQ(shrinks_twice ? 23 : 0, p.finish()) << p.errors();
    EXPECT_NE(std::string::npos, p.errors().find("f changed while being sent")) << p.errors();
  }
}

// One reply's data and its file checksum, after the index already read: the
// echoed layout, tokens (a match stands for block, the signature's only
// one) and the 16 bytes.
bool read_reply_data(server_peer& p, const std::string& block, std::string* data,
                     std::string* sum) {
  int32_t count, n, rem;
  if (!p.recv_i32(&count) || !p.recv_i32(&n) || !p.recv_i32(&rem)) return false;
  data->clear();
  for (;;) {
    int32_t t;
    if (!p.recv_i32(&t) || t < -1) return false;
    if (t == 0) break;
    std::string piece = block;
    if (t > 0 && !p.recv(t, &piece)) return false;
    *data += piece;
  }
  return p.recv(16, sum);
}

// A source file written in place while it is sent (its second half or all
// of it, as dd conv=notrunc does) is announced like one that shrinks: the
// bytes sent may mix two versions, so their checksum is one that cannot
// match, and the second phase sends the file as it now is (or, written again
// then, ends the run with 23).  Both the whole-file read-ahead and the
// matcher over a signature (one block of zeros, which only a file cut short
// while read can match) are held to it.  The order is fixed by size as for
// the shrinking file: the write lands while the sender holds at most its
// read-ahead, its channel buffer and a full pipe, far short of the second
// half.  Each write leaves the modification time at the clock's time, far
// from the listed one.
TEST(ScriptedReceiver, FileWrittenWhileSent) {
  const size_t big = 64 * 1048576;
  const std::string old_data = random_bytes(big, 41);
  const std::string new_data = random_bytes(big, 42);
  const std::string zeros700(700, '\0');
  struct {
    const char* what;
    bool delta;  // the request carries a signature
    bool whole;  // the whole file is written, not its second half
    bool twice;  // written again in the second phase: the run ends with 23
  } cases[] = {{"read-ahead, half in place", false, false, false},
               {"read-ahead, all of it in place", false, true, false},
               {"signature, half in place", true, false, false},
               {"signature, all of it in place", true, true, false},
               {"read-ahead, half in place in both phases", false, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir tmp;
    std::string src = tmp / "src";
    std::string f = src + "/f";
    write_file(f, old_data);
    std::string now_data =
        c.whole ? new_data : old_data.substr(0, big / 2) + new_data.substr(big / 2);
    server_peer p;
    ASSERT_TRUE(p.start({"--server", "--sender", "-r", ".", src + "/"}));
    ASSERT_TRUE(p.handshake());
    ASSERT_TRUE(p.send(le32(0)));
    std::vector<listed> list;
    int32_t io_err;
    ASSERT_TRUE(read_list(p, &list, &io_err)) << p.errors();
    int32_t index = indices_of(list)["f"];
    for (int phase = 0; phase < 2; phase++) {
      SCOPED_TRACE(phase);
      // The second phase's strong sums are whole.
      std::string request = le32(index);
      if (c.delta) {
        request += le32(1) + le32(700) + le32(0) + le32(static_cast<int32_t>(weak_sum(zeros700))) +
                   block_checksum(p.seed, zeros700).substr(0, phase == 0 ? 2 : 16);
      } else {
        request += le32(0) + le32(700) + le32(0);
      }
      ASSERT_TRUE(p.send(request));
      std::string head;
      ASSERT_TRUE(p.recv(4, &head)) << p.errors();
      bool written = phase == 0 || c.twice;
      if (written) {
        // Each phase writes the other version's bytes.
        const std::string& bytes = phase == 0 ? new_data : old_data;
        size_t from = c.whole ? 0 : big / 2;
        int fd = open(f.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(static_cast<ssize_t>(big - from),
                  pwrite(fd, bytes.data() + from, big - from, static_cast<off_t>(from)));
        close(fd);
      }
      std::string got, sum;
      ASSERT_TRUE(read_reply_data(p, zeros700, &got, &sum)) << p.errors();
      ASSERT_EQ(big, got.size());
      if (written) {
        EXPECT_NE(file_checksum(p.seed, got), sum) << "bytes of two versions went out as the file";
      } else {
        EXPECT_TRUE(got == now_data);
        EXPECT_EQ(file_checksum(p.seed, got), sum);
      }
      ASSERT_TRUE(p.send(le32(-1)));
      std::string marker;
      ASSERT_TRUE(p.recv(4, &marker)) << p.errors();
      EXPECT_EQ(le32(-1), marker);
    }
    EXPECT_EQ(c.twice ? 23 : 0, p.finish()) << p.errors();
    EXPECT_NE(std::string::npos, p.errors().find("f changed while being sent")) << p.errors();
  }
}

// ---------------------------------------------------------------------------
// This test binary doubles as a remote shell for the client: with
// KAVIT_E2E_ROLE set it never reaches the tests.
//   relay        runs the far end's command and counts the bytes each way
//                into the file named by KAVIT_E2E_COUNTS;
//   fake_sender  is itself a scripted sending server;
//   stalling_sender  the same, but it stops after half of the first file's
//                tokens, creates the file named by KAVIT_E2E_MARK and waits
//                until it is killed (it dies with the client).

std::string self_path() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, n) : std::string();
}

// Copies in to out until end of input; returns the byte count.
int64_t pump(int in, int out) {
  int64_t total = 0;
  char buf[65536];
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return total;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = write(out, buf + off, n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return total;
      off += w;
    }
    total += n;
  }
}

[[noreturn]] void relay_main(int argc, char** argv) {
  int i = 1;
  if (i < argc && !strcmp(argv[i], "-l")) i += 2;
  i++;  // the host
  int to_child[2], from_child[2];
  if (i >= argc || pipe(to_child) || pipe(from_child)) _exit(101);
  // Bytes delivered towards the far end, kept where both processes see it.
  auto* up_count = static_cast<int64_t*>(
      mmap(nullptr, sizeof(int64_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (up_count == MAP_FAILED) _exit(102);
  *up_count = 0;
  pid_t child = fork();
  if (child == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    for (int fd = 3; fd < 256; fd++) close(fd);
    execvp(argv[i], argv + i);
    _exit(127);
  }
  close(to_child[0]);
  close(from_child[1]);
  // One process per direction, so that neither can hold up the other.
  pid_t up = fork();
  if (up == 0) {
    close(from_child[0]);
    char buf[65536];
    for (;;) {
      ssize_t n = read(0, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        ssize_t w = write(to_child[1], buf + off, n - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) _exit(0);
        off += w;
        __atomic_add_fetch(up_count, w, __ATOMIC_SEQ_CST);
      }
    }
    _exit(0);
  }
  close(to_child[1]);
  close(0);
  int64_t down = pump(from_child[0], 1);
  close(1);
  int status = 0;
  waitpid(child, &status, 0);
  // Like a remote shell, end when the far end has ended; the client keeps
  // its side open until then.
  usleep(100000);
  int64_t upcount = __atomic_load_n(up_count, __ATOMIC_SEQ_CST);
  kill(up, SIGKILL);
  int up_status;
  waitpid(up, &up_status, 0);
  const char* counts = getenv("KAVIT_E2E_COUNTS");
  if (counts) {
    FILE* f = fopen(counts, "w");
    if (f) {
      fprintf(f, "%lld %lld\n", static_cast<long long>(upcount), static_cast<long long>(down));
      fclose(f);
    }
  }
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

// A sending server that answers with literal tokens of 1024 bytes.
constexpr int kFakeFileSize = 10000;

std::string fake_file_data() { return random_bytes(kFakeFileSize, 77); }

bool read_exact_fd(int fd, std::string* out, size_t n) {
  out->clear();
  char buf[4096];
  while (out->size() < n) {
    ssize_t got = read(fd, buf, std::min(sizeof buf, n - out->size()));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out->append(buf, got);
  }
  return true;
}

bool read_i32_fd(int fd, int32_t* v) {
  std::string b;
  if (!read_exact_fd(fd, &b, 4)) return false;
  uint32_t u = 0;
  for (int i = 0; i < 4; i++)
    u |= static_cast<uint32_t>(static_cast<unsigned char>(b[i])) << (8 * i);
  *v = static_cast<int32_t>(u);
  return true;
}

bool write_all_fd(int fd, const std::string& s) {
  for (size_t off = 0; off < s.size();) {
    ssize_t w = write(fd, s.data() + off, s.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    off += w;
  }
  return true;
}

[[noreturn]] void fake_sender_main(bool stall) {
  if (stall) prctl(PR_SET_PDEATHSIG, SIGKILL);
  const int32_t seed = 0x1234567;
  int32_t v;
  if (!read_i32_fd(0, &v) || !write_all_fd(1, le32(19) + le32(seed))) _exit(111);
  do {  // the client's exclude list
    if (!read_i32_fd(0, &v)) _exit(112);
    std::string skip;
    if (v > 0 && !read_exact_fd(0, &skip, v)) _exit(113);
  } while (v != 0);
  flist_writer w;
  std::string data = fake_file_data();
  if (!write_all_fd(1, w.list({{"f", S_IFREG | 0644, kFakeFileSize, kBaseTime, ""}}))) _exit(114);
  for (int phase = 0; phase < 2; phase++) {
    for (;;) {
      int32_t index, count, n, rem;
      if (!read_i32_fd(0, &index)) _exit(115);
      if (index == -1) break;
      if (!read_i32_fd(0, &count) || !read_i32_fd(0, &n) || !read_i32_fd(0, &rem)) _exit(116);
      std::string sums;
      if (!read_exact_fd(0, &sums, static_cast<size_t>(count) * (4 + (phase ? 16 : 2)))) _exit(117);
      std::string reply = le32(index) + le32(count) + le32(n) + le32(rem);
      for (int off = 0; off < kFakeFileSize; off += 1024) {
        std::string piece = data.substr(off, 1024);
        reply += le32(static_cast<int32_t>(piece.size())) + piece;
        if (stall && off == 4 * 1024) {
          if (!write_all_fd(1, reply)) _exit(120);
          if (const char* mark = getenv("KAVIT_E2E_MARK")) write_file(mark, "stalled\n");
          for (;;) pause();
        }
      }
      reply += le32(0) + file_checksum(seed, data);
      if (!write_all_fd(1, reply)) _exit(118);
    }
    if (!write_all_fd(1, le32(-1))) _exit(119);
  }
  _exit(0);
}

int dispatch_role() {
  const char* role = getenv("KAVIT_E2E_ROLE");
  if (!role) return 0;
  std::string r = role;
  std::vector<std::string> args;
  std::string cmdline = read_file("/proc/self/cmdline");
  for (size_t pos = 0; pos < cmdline.size();) {
    size_t end = cmdline.find('\0', pos);
    if (end == std::string::npos) end = cmdline.size();
    args.push_back(cmdline.substr(pos, end - pos));
    pos = end + 1;
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  if (r == "relay") relay_main(static_cast<int>(args.size()), argv.data());
  if (r == "fake_sender") fake_sender_main(false);
  if (r == "stalling_sender") fake_sender_main(true);
  return 0;
}

const int role_dispatched = dispatch_role();

// The byte totals of --stats are exactly the bytes on the channel, counted
// from outside: a sending client prints its own; a receiving client prints
// the server's, whose "wrote" is what the client sent and whose "read" is
// all the client received but the 12 bytes of the totals themselves.
TEST(ChannelTotals, MatchBytesCountedOutside) {
  (void)role_dispatched;
  for (bool client_sends : {true, false}) {
    SCOPED_TRACE(client_sends ? "client sends" : "client receives");
    temp_dir tmp;
    write_file(tmp / "src/a", random_bytes(30000, 81));
    write_file(tmp / "src/b", text_bytes(5000, 82));
    write_file(tmp / "dst/a", random_bytes(30000, 83), 0644, kBaseTime - 9);
    std::string counts = tmp / "counts";
    std::vector<std::string> argv = {kavit_binary(), "-av",          "--stats",     "-e",
                                     self_path(),    "--kavit-path", kavit_binary()};
    if (client_sends) {
      argv.push_back(tmp / "src/");
      argv.push_back("localhost:" + (tmp / "dst/"));
    } else {
      argv.push_back("localhost:" + (tmp / "src/"));
      argv.push_back(tmp / "dst/");
    }
    run_result r =
        run(argv,
            run_options{tmp.path, 30, "", {"KAVIT_E2E_ROLE=relay", "KAVIT_E2E_COUNTS=" + counts}});
    ASSERT_EQ(0, r.exit_code) << r.err;
    long long up = -1, down = -1;
    ASSERT_EQ(2, sscanf(read_file(counts).c_str(), "%lld %lld", &up, &down)) << r.err;
    int64_t wrote = -1, read = -1;
    std::smatch m;
    std::regex summary("wrote (\\d+) bytes  read (\\d+) bytes  ");
    ASSERT_TRUE(std::regex_search(r.out, m, summary)) << r.out;
    wrote = std::stoll(m[1]);
    read = std::stoll(m[2]);
    EXPECT_EQ(up, wrote) << r.out;
    EXPECT_EQ(client_sends ? down : down - 12, read) << r.out;
    EXPECT_NE(std::string::npos,
              r.out.find("Total bytes written: " + std::to_string(wrote) + "\n"));
    EXPECT_NE(std::string::npos, r.out.find("Total bytes read: " + std::to_string(read) + "\n"));
    EXPECT_EQ(read_file(tmp / "src/a"), read_file(tmp / "dst/a"));
  }
}

// A receiving client shows the offset before each literal token once it is
// more than 1000 bytes past the last one shown: tokens of 1024 bytes give a
// line at every token after the first.
TEST(ReceivingProgress, OneLinePerKilobyteToken) {
  temp_dir tmp;
  make_dir(tmp / "dst");
  run_result r = run({kavit_binary(), "--progress", "-e", self_path(), "--kavit-path",
                      kavit_binary(), "localhost:src/f", tmp / "dst/"},
                     run_options{tmp.path, 30, "", {"KAVIT_E2E_ROLE=fake_sender"}});
  ASSERT_EQ(0, r.exit_code) << r.err;
  EXPECT_EQ(
      "1024 (10%)\r2048 (20%)\r3072 (30%)\r4096 (40%)\r5120 (51%)\r6144 (61%)\r7168 (71%)\r"
      "8192 (81%)\r9216 (92%)\r\n",
      r.out);
  EXPECT_EQ(fake_file_data(), read_file(tmp / "dst/f"));
}

// Ctrl-C while the progress line is open: the line is ended before the
// process ends, so the shell's prompt does not land on it.
TEST(ReceivingProgress, InterruptedLineIsEnded) {
  temp_dir tmp;
  make_dir(tmp / "dst");
  std::string out_path = tmp / "out";
  std::string mark = tmp / "stalled";
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    for (int fd = 3; fd < 256; fd++) close(fd);
    setenv("KAVIT_E2E_ROLE", "stalling_sender", 1);
    setenv("KAVIT_E2E_MARK", mark.c_str(), 1);
    std::string bin = kavit_binary(), self = self_path(), dst = tmp / "dst/";
    execl(bin.c_str(), bin.c_str(), "--progress", "-e", self.c_str(), "--kavit-path", bin.c_str(),
          "localhost:src/f", dst.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  setpgid(pid, pid);
  // The sender has stopped half-way and the receiver has shown the last of
  // what it got: the line stays open until something ends it.
  std::string want_line = "4096 (40%)\r";
  std::string out;
  for (int i = 0; i < 2000; i++) {
    out = read_file(out_path);
    if (exists(mark) && out.find(want_line) != std::string::npos) break;
    usleep(10000);
  }
  ASSERT_NE(out.find(want_line), std::string::npos) << out;
  kill(-pid, SIGINT);  // what the terminal sends for Ctrl-C
  bool timed_out = false;
  bounded_wait(pid, 20, &timed_out);
  EXPECT_FALSE(timed_out);
  // The receiver, which shows the line, is the client's child and may end
  // a moment after it.
  size_t line_end = out.find(want_line) + want_line.size();
  for (int i = 0; i < 1000 && out.size() <= line_end; i++) {
    usleep(10000);
    out = read_file(out_path);
  }
  EXPECT_EQ(out.substr(line_end, 1), "\n") << out;
}

// ---------------------------------------------------------------------------
// The receiver hands files to writer threads while it reads the next reply.
// Whatever the writers do at the same time, the files' messages, redo
// requests and failures must come out in the order of the files.

// Every needle appears in text, each first appearance after the one before.
void expect_in_order(const std::string& text, const std::vector<std::string>& needles) {
  ssize_t before = -1;
  for (const std::string& n : needles) {
    size_t p = text.find(n);
    ssize_t at = p == std::string::npos ? -1 : static_cast<ssize_t>(p);
    EXPECT_GE(at, 0) << n << "\n" << text;
    if (&n != &needles.front()) {
      EXPECT_LT(before, at) << n << "\n" << text;
    }
    before = at;
  }
}

// How many times needle appears in text.
size_t count_in(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    count++;
  return count;
}

// The file a list index names, in a list of directories of 40 files each:
// a directory's entry comes before its files.
int writers_file_of(int32_t index) { return index - index / 41 - 1; }

std::string writers_file_name(int i) {
  char name[32];
  snprintf(name, sizeof name, "d%d/f%03d", i / 40, i);
  return name;
}

// Phase 1 sends every 7th file with a wrong checksum while the writers are
// still busy with the files before it: those files, and only those, are
// asked for again, in order, and every file ends up exact.
TEST(ReceiverWriters, RedoWhileWritersAreBusy) {
  fixture f;
  constexpr int kFiles = 160;
  std::vector<entry> entries;
  std::vector<std::string> data;
  for (int d = 0; d < kFiles / 40; d++) {
    entries.push_back({"d" + std::to_string(d), S_IFDIR | 0755, 0, kBaseTime, ""});
    for (int i = d * 40; i < (d + 1) * 40; i++) {
      // From a few bytes to several batches of the writers' buffers, and
      // four files large enough to be summed and written by two threads
      // (the first of them fails its check).
      size_t size = i % 40 == 3 ? (9u << 19) + 77 * i : i % 5 == 0 ? 700000 : 97 * i + 1;
      data.push_back(random_bytes(size, 500 + i));
      entries.push_back({writers_file_name(i), S_IFREG | 0644,
                         static_cast<int64_t>(data.back().size()), kBaseTime, ""});
    }
  }
  server_peer p;
  ASSERT_TRUE(p.start({"--server", "-vvrt", ".", f.dst}));
  ASSERT_TRUE(p.handshake());
  flist_writer w;
  ASSERT_TRUE(p.send(w.list(entries)));
  std::vector<request> seen;
  bool ok = serve(
      p,
      [&](const request& r, int phase) {
        int i = writers_file_of(r.index);
        return literal_reply(r, data[i], p.seed, phase == 0 && i % 7 == 3);
      },
      &seen);
  EXPECT_TRUE(ok) << p.errors();
  EXPECT_EQ(0, p.finish()) << p.errors();
  std::vector<int> redone, expected;
  for (size_t k = kFiles; k < seen.size(); k++) redone.push_back(writers_file_of(seen[k].index));
  std::vector<std::string> redo_lines;
  for (int i = 0; i < kFiles; i++) {
    if (i % 7 != 3) continue;
    expected.push_back(i);
    redo_lines.push_back("redoing " + writers_file_name(i) + "(");
  }
  EXPECT_EQ(expected, redone);
  expect_in_order(p.errors(), redo_lines);
  for (int i = 0; i < kFiles; i++)
    ASSERT_TRUE(data[i] == read_file(f.dst + "/" + writers_file_name(i))) << writers_file_name(i);
  std::string tmpfile;
  EXPECT_TRUE(no_temp_files(f.dst, &tmpfile)) << tmpfile;
}

// Failures scattered among many small files, of two kinds: files whose
// directory takes no new names (immutable), which the generator does not ask
// for, reporting each such directory once, and files whose checksum is wrong
// in both phases, each reported once for its own file.  The reports come in
// the order of the files; the run ends with 23 and every other file arrives.
TEST(ReceiverWriters, ScatteredFailuresKeepTheirOrder) {
  fixture f;
  constexpr int kFiles = 240;
  std::vector<entry> entries;
  std::vector<std::string> data;
  for (int d = 0; d < kFiles / 40; d++) {
    entries.push_back({"d" + std::to_string(d), S_IFDIR | 0755, 0, kBaseTime, ""});
    make_dir(f.dst + "/d" + std::to_string(d), 0755, kBaseTime);
    for (int i = d * 40; i < (d + 1) * 40; i++) {
      data.push_back(random_bytes(static_cast<size_t>(50 * i + 3), 900 + i));
      entries.push_back({writers_file_name(i), S_IFREG | 0644,
                         static_cast<int64_t>(data.back().size()), kBaseTime, ""});
    }
  }
  // Directories 1 and 4 keep every name out, even the superuser's.
  for (const char* d : {"/d1", "/d4"}) {
    if (run({"chattr", "+i", f.dst + d}).exit_code != 0)
      GTEST_SKIP() << "chattr +i is refused here";
  }
  struct unfreeze {
    std::string dst;
    ~unfreeze() {
      for (const char* d : {"/d1", "/d4"}) run({"chattr", "-i", dst + d});
    }
  } thaw{f.dst};
  auto cannot_create = [](int i) { return i / 40 == 1 || i / 40 == 4; };
  auto corrupt = [&](int i) { return !cannot_create(i) && i % 9 == 4; };

  server_peer p;
  ASSERT_TRUE(p.start({"--server", "-rt", ".", f.dst}));
  ASSERT_TRUE(p.handshake());
  flist_writer w;
  ASSERT_TRUE(p.send(w.list(entries)));
  bool ok = serve(p, [&](const request& r, int) {
    int i = writers_file_of(r.index);
    return literal_reply(r, data[i], p.seed, corrupt(i));
  });
  EXPECT_TRUE(ok) << p.errors();
  EXPECT_EQ(23, p.finish()) << p.errors();
  std::string errors = p.errors();
  // In file order: each directory that cannot take new files, once (phase
  // 1), then the corruption of each corrupt file (phase 2); nothing about the
  // others, nor about the files of those directories one by one.
  std::vector<std::string> failures, corruptions;
  for (int i = 0; i < kFiles; i++) {
    std::string name = writers_file_name(i);
    std::string dir = name.substr(0, name.find('/'));
    if (cannot_create(i) && i % 40 == 0) {
      failures.push_back("cannot create files in " + dir + " : ");
      EXPECT_EQ(1u, count_in(errors, failures.back())) << errors;
    }
    if (corrupt(i)) corruptions.push_back("ERROR: file corruption in " + name + ".");
    EXPECT_EQ(corrupt(i) ? 1u : 0u, count_in(errors, name)) << name << "\n" << errors;
    if (cannot_create(i) || corrupt(i)) {
      EXPECT_FALSE(exists(f.dst + "/" + name)) << name;
    } else {
      EXPECT_TRUE(data[i] == read_file(f.dst + "/" + name)) << name;
    }
  }
  failures.insert(failures.end(), corruptions.begin(), corruptions.end());
  expect_in_order(errors, failures);
  std::string tmpfile;
  EXPECT_TRUE(no_temp_files(f.dst, &tmpfile)) << tmpfile;
}

// An interrupt while the writers hold several files: the files that were
// complete are in place whole, the others are not there at all, and no
// temporary file is left.
TEST(ReceiverWriters, InterruptWhileWritersWrite) {
  fixture f;
  constexpr int kFiles = 6;
  std::vector<entry> entries;
  std::vector<std::string> data;
  for (int i = 0; i < kFiles; i++) {
    data.push_back(random_bytes(900000, 1300 + i));
    entries.push_back({"f" + std::to_string(i), S_IFREG | 0644,
                       static_cast<int64_t>(data.back().size()), kBaseTime, ""});
  }
  server_peer p;
  ASSERT_TRUE(p.start({"--server", "-rt", ".", f.dst}));
  ASSERT_TRUE(p.handshake());
  flist_writer w;
  ASSERT_TRUE(p.send(w.list(entries)));
  std::vector<request> reqs(kFiles);
  for (int i = 0; i < kFiles; i++) ASSERT_TRUE(read_request(p, 2, &reqs[i])) << p.errors();
  // Four whole files, then half of the fifth, and the sender stalls.
  for (int i = 0; i < 4; i++) ASSERT_TRUE(p.send(literal_reply(reqs[i], data[i], p.seed)));
  ASSERT_TRUE(p.send(reply_header(reqs[4]) + literal(data[4].substr(0, 450000))));
  // The stalled file's data reaches its temporary file while the sender waits.
  ASSERT_TRUE(eventually([&] {
    for (auto& [path, n] : snapshot(f.dst))
      if (path.rfind(".f4.", 0) == 0 && n.size == 450000) return true;
    return false;
  })) << p.errors();
  kill(-p.pid, SIGINT);
  EXPECT_EQ(1, p.finish(15, false)) << p.errors();
  std::string tmpfile;
  EXPECT_TRUE(eventually([&] { return no_temp_files(f.dst, &tmpfile); })) << tmpfile;
  for (int i = 0; i < kFiles; i++) {
    std::string path = f.dst + "/f" + std::to_string(i);
    if (i >= 4) {
      EXPECT_FALSE(exists(path)) << path;
    } else if (exists(path)) {
      EXPECT_TRUE(data[i] == read_file(path)) << path << " is not whole";
    }
  }
}

// The same on a real local copy, interrupted at whatever point it has
// reached: every file in the destination is whole, none is a temporary file.
// Each ending signal, sent to the whole copy while it writes: every process
// ends at its next wait with code 1 (or the copy finished first), no
// temporary file stays and every file in place is whole.  SIGTERM takes the
// same ending as the others.
TEST(ReceiverWriters, InterruptedLocalCopyLeavesOnlyWholeFiles) {
  temp_dir tmp;
  constexpr int kFiles = 120;
  for (int i = 0; i < kFiles; i++)
    write_file(tmp / ("src/d" + std::to_string(i % 4) + "/f" + std::to_string(i)),
               random_bytes(static_cast<size_t>(i % 3 == 0 ? 3000000 : 20000 + 131 * i), 70 + i));
  for (int sig : {SIGINT, SIGHUP, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    const std::string dst = "dst" + std::to_string(sig);
    pid_t pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      int null_fd = open("/dev/null", O_RDWR);
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
      execl(kavit_binary().c_str(), "kavit", "-a", (tmp / "src/").c_str(),
            (tmp / (dst + "/")).c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    setpgid(pid, pid);
    // Once a few files are in place, interrupt the whole copy.
    eventually([&] {
      int files = 0;
      for (auto& [path, n] : snapshot(tmp / dst)) files += n.type == 'f' ? 1 : 0;
      return files >= 10;
    });
    kill(-pid, sig);
    bool timed_out = false;
    int status = bounded_wait(pid, 20, &timed_out);
    EXPECT_FALSE(timed_out);
    // Finished before the interrupt (a fast machine) or ended by it.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_TRUE(WEXITSTATUS(status) == 1 || WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
    std::string tmpfile;
    EXPECT_TRUE(eventually([&] { return no_temp_files(tmp / dst, &tmpfile); })) << tmpfile;
    for (auto& [path, n] : snapshot(tmp / dst)) {
      if (n.type != 'f') continue;
      EXPECT_TRUE(read_file(tmp / ("src/" + path)) == read_file(tmp / (dst + "/" + path)))
          << path << " is not whole";
    }
  }
}

// ---------------------------------------------------------------------------
// The receiving side examines destination paths while the list arrives.

// A destination entry removed or replaced before its list entry arrives is
// seen as it is then, while many entries before it have been examined.
TEST(LookAheadSender, ChangeBeforeTheEntryArrivesIsSeen) {
  fixture f;
  std::vector<entry> first = {{".", S_IFDIR | 0755, 0, kBaseTime, ""},
                              {"a", S_IFDIR | 0755, 0, kBaseTime, ""}};
  for (int i = 0; i < 600; i++) {
    char name[16];
    snprintf(name, sizeof name, "a/f%03d", i);
    write_file(f.dst + "/" + name, "x", 0644, kBaseTime);
    first.push_back({name, S_IFREG | 0644, 1, kBaseTime, ""});
  }
  make_dir(f.dst + "/a", 0755, kBaseTime);
  std::string x = "new x\n", c = "new c\n";
  write_file(f.dst + "/b/x", x, 0644, kBaseTime);
  write_file(f.dst + "/b/y", "y", 0644, kBaseTime);
  write_file(f.dst + "/c", c, 0644, kBaseTime);
  server_peer p;
  ASSERT_TRUE(p.start({"--server", "-rt", ".", f.dst}));
  ASSERT_TRUE(p.handshake());
  flist_writer w;
  std::string list = w.list(first);
  // The first entries, without the end byte and the trailer.
  ASSERT_TRUE(p.send(list.substr(0, list.size() - 5)));
  // Give the receiving side time to examine them (it need not have).
  usleep(100 * 1000);
  unlink((f.dst + "/b/x").c_str());
  unlink((f.dst + "/c").c_str());
  make_dir(f.dst + "/c");
  std::string rest;
  for (const entry& e :
       std::vector<entry>{{"b", S_IFDIR | 0755, 0, kBaseTime, ""},
                          {"b/x", S_IFREG | 0644, (int64_t)x.size(), kBaseTime, ""},
                          {"b/y", S_IFREG | 0644, 1, kBaseTime, ""},
                          {"c", S_IFREG | 0644, (int64_t)c.size(), kBaseTime, ""}})
    rest += w.encode(e);
  ASSERT_TRUE(p.send(rest + std::string(1, '\0') + le32(0)));
  // Sorted: ".", "a", a/f000..a/f599, "b" (602), "b/x", "b/y", "c" (605).
  std::vector<request> seen;
  bool ok = serve(
      p, [&](const request& r, int) { return literal_reply(r, r.index == 603 ? x : c, p.seed); },
      &seen);
  EXPECT_TRUE(ok) << p.errors();
  EXPECT_EQ(0, p.finish()) << p.errors();
  ASSERT_EQ(2u, seen.size()) << p.errors();
  EXPECT_EQ(603, seen[0].index);
  EXPECT_EQ(605, seen[1].index);
  EXPECT_EQ(x, read_file(f.dst + "/b/x"));
  EXPECT_EQ(c, read_file(f.dst + "/c"));
}

// What the run itself changes is never answered from what was examined
// before: d/x was an up-to-date file when the list arrived, but the run
// replaces the directory d with a link to e, so d/x is now e/x, which
// differs, and is asked for against e/x.
TEST(LookAheadSender, ChangeByTheRunIsExaminedAgain) {
  fixture f;
  std::string fresh = random_bytes(3000, 31), old_e = random_bytes(1500, 32);
  write_file(f.dst + "/d/x", random_bytes(fresh.size(), 33), 0644, kBaseTime);
  write_file(f.dst + "/e/x", old_e, 0644, kBaseTime - 7);
  server_peer p;
  ASSERT_TRUE(p.start({"--server", "-rlt", "--force", ".", f.dst}));
  ASSERT_TRUE(p.handshake());
  flist_writer w;
  w.links = true;
  ASSERT_TRUE(p.send(w.list({{"d", S_IFLNK | 0777, 1, kBaseTime, "e"},
                             {"d/x", S_IFREG | 0644, (int64_t)fresh.size(), kBaseTime, ""}})));
  std::vector<request> seen;
  bool ok = serve(
      p, [&](const request& r, int) { return literal_reply(r, fresh, p.seed); }, &seen);
  EXPECT_TRUE(ok) << p.errors();
  EXPECT_EQ(0, p.finish()) << p.errors();
  ASSERT_EQ(1u, seen.size()) << "d/x was taken for up to date\n" << p.errors();
  EXPECT_EQ(1, seen[0].index);
  EXPECT_EQ(3, seen[0].count) << "e/x was not the basis";
  EXPECT_EQ("e", snapshot(f.dst)["d"].link);
  EXPECT_EQ(fresh, read_file(f.dst + "/e/x"));
  EXPECT_EQ("", f.outside_changes());
}

// The receiving server's child (the receiver), once the server has forked it.
pid_t receiver_child(pid_t server) {
  std::string path =
      "/proc/" + std::to_string(server) + "/task/" + std::to_string(server) + "/children";
  for (int64_t end = now_ms() + 10000 * kDeadlineScale; now_ms() < end; usleep(1000)) {
    pid_t child = 0;
    if (FILE* f = fopen(path.c_str(), "r")) {
      if (fscanf(f, "%d", &child) != 1) child = 0;
      fclose(f);
    }
    if (child > 0) return child;
  }
  return -1;
}

// Waits until pid is stopped by a signal.
bool stopped(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  for (int64_t end = now_ms() + 10000 * kDeadlineScale; now_ms() < end; usleep(1000)) {
    std::string stat = read_file(path);
    size_t paren = stat.rfind(')');
    if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T')
      return true;
  }
  return false;
}

// Entries of the wrong type in the destination are replaced by the generator
// while the deletion pass lists the same directory: an entry that vanishes
// between the listing and its examination is no error.  The order is forced,
// not raced: the generator stops on requests nobody reads (a small output
// socket) before it reaches the FIFOs; the receiver logs every entry it
// examines (-vvv) into a 4 KiB pipe that is no longer read once the first
// entry of the FIFOs' directory shows, so it stops within the first of its
// listing's reads (32 KiB, about 1,000 entries) and is held there with
// SIGSTOP while the generator replaces all 2,000 FIFOs.
TEST(HostileSender, EntriesReplacedWhileTheDeletionPassListsThem) {
  for (bool lookahead : {true, false}) {
    SCOPED_TRACE(lookahead ? "look-ahead on" : "KAVIT_NO_LOOKAHEAD=1");
    fixture f;
    constexpr int kFifos = 2000, kFillers = 8000;
    std::vector<entry> list = {{".", S_IFDIR | 0755, 0, kBaseTime, "", FL_TOP_LEVEL},
                               {"a", S_IFDIR | 0755, 0, kBaseTime, ""}};
    for (int i = 0; i < kFillers; i++) {
      char name[32];
      snprintf(name, sizeof name, "a/x%05d", i);
      list.push_back({name, S_IFREG | 0644, 0, kBaseTime, ""});
    }
    make_dir(f.dst + "/d");
    list.push_back({"d", S_IFDIR | 0755, 0, kBaseTime, ""});
    for (int i = 0; i < kFifos; i++) {
      std::string name = "d/f" + std::to_string(1000 + i);
      ASSERT_EQ(0, mkfifo((f.dst + "/" + name).c_str(), 0644));
      list.push_back({name, S_IFREG | 0644, static_cast<int64_t>(name.size()), kBaseTime, ""});
    }
    server_peer p;
    p.small_output = true;
    p.error_pipe = true;
    p.no_lookahead = !lookahead;
    ASSERT_TRUE(p.start({"--server", "-vvvr", "--delete", ".", f.dst}));
    ASSERT_TRUE(p.handshake());
    ASSERT_TRUE(p.send(le32(0)));  // the exclude list
    flist_writer w;
    ASSERT_TRUE(p.send(w.list(list)));

    std::string log;
    bool seen = false;
    for (int64_t end = now_ms() + 30000 * kDeadlineScale; !seen && now_ms() < end;) {
      pollfd pfd{p.err_from, POLLIN, 0};
      if (poll(&pfd, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = read(p.err_from, buf, sizeof buf);
      if (n <= 0) break;
      log.append(buf, n);
      seen = log.find("make_file(d/f") != std::string::npos;
    }
    ASSERT_TRUE(seen) << "the deletion pass never listed d\n" << log;
    pid_t receiver = receiver_child(p.pid);
    ASSERT_GT(receiver, 0);
    kill(receiver, SIGSTOP);
    ASSERT_TRUE(stopped(receiver));
    p.drain_errors();

    // The generator goes through the whole list, replacing every FIFO.
    std::vector<request> requests;
    for (;;) {
      request r;
      ASSERT_TRUE(read_request(p, 2, &r)) << p.errors();
      if (r.index == -1) break;
      requests.push_back(r);
    }
    for (auto& [path, n] : snapshot(f.dst)) {
      ASSERT_NE('p', n.type) << path;
    }
    kill(receiver, SIGCONT);

    std::string replies;
    for (const request& r : requests) {
      EXPECT_EQ(0, r.count);
      if (r.index < 0 || r.index >= static_cast<int>(list.size())) break;
      const entry& e = list[r.index];
      replies += literal_reply(r, e.length == 0 ? "" : e.name, p.seed);
    }
    ASSERT_TRUE(p.send(replies + le32(-1)));
    request r;
    ASSERT_TRUE(read_request(p, 16, &r)) << p.errors();
    EXPECT_EQ(-1, r.index) << "a file was asked for again";
    ASSERT_TRUE(p.send(le32(-1)));
    EXPECT_EQ(0, p.finish(60));
    std::string errors = log + p.errors();
    for (const char* bad : {"No such file", "ERROR", "IO error", "unlink"}) {
      size_t at = errors.find(bad);
      EXPECT_EQ(std::string::npos, at) << errors.substr(errors.rfind('\n', at) + 1, 200);
    }
    EXPECT_EQ(static_cast<size_t>(kFillers + kFifos), requests.size());
    tree t = snapshot(f.dst);
    size_t regular = 0;
    for (auto& [path, n] : t) {
      if (n.type != 'f') continue;
      regular++;
      if (path[0] == 'd') {
        EXPECT_EQ(path, read_file(f.dst + "/" + path));
      }
    }
    EXPECT_EQ(static_cast<size_t>(kFillers + kFifos), regular);
    EXPECT_EQ(static_cast<size_t>(3 + kFillers + kFifos), t.size());  // ".", "a" and "d" too
  }
}

// The descriptor of pid that has path open, or -1.
int open_descriptor(pid_t pid, const std::string& path) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (!d) return -1;
  int found = -1;
  while (dirent* e = readdir(d)) {
    char target[4096];
    ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, n) == path) found = atoi(e->d_name);
  }
  closedir(d);
  return found;
}

// The file position of pid's descriptor fd, or -1.
int64_t descriptor_position(pid_t pid, int fd) {
  std::string info = read_file("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
  size_t at = info.find("pos:");
  return at == std::string::npos ? -1 : strtoll(info.c_str() + at + 4, nullptr, 10);
}

// Whether every thread of pid but its first waits in futex (for a stopped
// process the answer holds until it continues).
bool other_threads_wait(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  bool all = true;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.' || atoi(e->d_name) == pid) continue;
    std::string call = read_file(dir + "/" + e->d_name + "/syscall");
    all = all && atoi(call.c_str()) == SYS_futex && isdigit(static_cast<unsigned char>(call[0]));
  }
  closedir(d);
  return all;
}

// The small-file read-ahead: a file written while its helper holds it open
// is announced like one that shrinks, with a checksum that cannot match, and
// goes again in the second phase as it now is.  The order is forced by the
// read-ahead's byte bound: the first reply cannot leave through a small
// socket the test does not read, so four files of 3.9 MiB hold the bound and
// the next one's helper, having opened and examined it, waits for room.
// Which file that is depends on whether the first file was read ahead too
// (the fifth when the helpers got every request at once, else the sixth);
// the test finds it with the sender stopped (the file open and not yet read,
// the files between the first and it closed, every helper waiting), and
// writes it again longer before the sender goes on.
TEST(ScriptedReceiver, SmallFileWrittenWhileReadAhead) {
  if (sysconf(_SC_NPROCESSORS_ONLN) < 2) GTEST_SKIP() << "no read-ahead on one processor";
  temp_dir tmp;
  std::string src = tmp / "src";
  const size_t size = 3900 * 1024;
  std::vector<std::string> data;
  for (int i = 1; i <= 6; i++) {
    data.push_back(random_bytes(size, 60 + i));
    write_file(src + "/f" + std::to_string(i), data.back());
  }
  std::string rewritten = random_bytes(size + 1000, 70);
  server_peer p;
  p.small_output = true;
  ASSERT_TRUE(p.start({"--server", "--sender", "-r", ".", src + "/"}));
  ASSERT_TRUE(p.handshake());
  ASSERT_TRUE(p.send(le32(0)));
  std::vector<listed> list;
  int32_t io_err;
  ASSERT_TRUE(read_list(p, &list, &io_err)) << p.errors();
  std::map<std::string, int> index_of = indices_of(list);
  std::string requests;
  for (int i = 1; i <= 6; i++)
    requests += le32(index_of["f" + std::to_string(i)]) + le32(0) + le32(700) + le32(0);
  ASSERT_TRUE(p.send(requests));

  auto path_of = [&](int i) { return src + "/f" + std::to_string(i); };
  int held = 0;  // the file whose helper waits with it open
  for (int64_t end = now_ms() + 30000 * kDeadlineScale; held == 0 && now_ms() < end; usleep(1000)) {
    for (int k = 6; k >= 5 && held == 0; k--) {
      int fd = open_descriptor(p.pid, path_of(k));
      if (fd < 0 || descriptor_position(p.pid, fd) != 0) continue;
      kill(p.pid, SIGSTOP);
      ASSERT_TRUE(stopped(p.pid));
      bool ok = open_descriptor(p.pid, path_of(k)) == fd && descriptor_position(p.pid, fd) == 0 &&
                other_threads_wait(p.pid);
      for (int i = 2; i < k; i++) ok = ok && open_descriptor(p.pid, path_of(i)) < 0;
      if (ok) {
        held = k;
      } else {
        kill(p.pid, SIGCONT);
      }
    }
  }
  ASSERT_NE(0, held) << "no read-ahead helper waited for room with a file open";
  ASSERT_TRUE(write_file(path_of(held), rewritten, 0644, 0));
  kill(p.pid, SIGCONT);

  for (int i = 1; i <= 6; i++) {
    SCOPED_TRACE(i);
    int32_t index;
    std::string got, sum;
    ASSERT_TRUE(p.recv_i32(&index) && read_reply_data(p, "", &got, &sum)) << p.errors();
    EXPECT_EQ(index_of["f" + std::to_string(i)], index);
    if (i < held) {
      ASSERT_EQ(size, got.size());
      EXPECT_TRUE(got == data[i - 1]);
      EXPECT_EQ(file_checksum(p.seed, got), sum);
    } else if (i == held) {
      ASSERT_EQ(size, got.size());
      EXPECT_NE(file_checksum(p.seed, got), sum) << "bytes of two versions went out as the file";
    } else {
      // Read after the rewrite: whole and as it now is.
      EXPECT_EQ(file_checksum(p.seed, got), sum);
    }
  }
  ASSERT_TRUE(p.send(le32(-1)));
  std::string marker;
  ASSERT_TRUE(p.recv(4, &marker)) << p.errors();
  EXPECT_EQ(le32(-1), marker);
  ASSERT_TRUE(p.send(le32(index_of["f" + std::to_string(held)]) + le32(0) + le32(700) + le32(0)));
  int32_t index;
  std::string got, sum;
  ASSERT_TRUE(p.recv_i32(&index) && read_reply_data(p, "", &got, &sum)) << p.errors();
  EXPECT_TRUE(got == rewritten);
  EXPECT_EQ(file_checksum(p.seed, got), sum);
  ASSERT_TRUE(p.send(le32(-1)));
  ASSERT_TRUE(p.recv(4, &marker)) << p.errors();
  EXPECT_EQ(0, p.finish()) << p.errors();
  EXPECT_NE(std::string::npos,
            p.errors().find("f" + std::to_string(held) + " changed while being sent"))
      << p.errors();
}

// One set of helpers reads small files ahead and a large file a piece ahead.
// The large file comes first and the small ones behind it hold more than
// the read-ahead's byte bound, so a helper that reads them ahead comes to
// wait for room that only the sender's next replies free: it gives its file
// back and serves the large file, which goes out whole, and the small ones
// after it.
TEST(ScriptedReceiver, LargeFileBeforeSmallOnesOverTheByteBound) {
  if (sysconf(_SC_NPROCESSORS_ONLN) < 2)
    GTEST_SKIP() << "no small-file read-ahead on one processor";
  temp_dir tmp;
  std::string src = tmp / "src";
  std::map<std::string, std::string> content = {{"a_large", random_bytes(24u << 20, 80)}};
  for (int i = 1; i <= 6; i++)
    content["b" + std::to_string(i)] = random_bytes((3900u << 10) + i, 80 + i);
  for (auto& [name, data] : content) write_file(src + "/" + name, data);
  server_peer p;
  ASSERT_TRUE(p.start({"--server", "--sender", "-r", ".", src + "/"}));
  ASSERT_TRUE(p.handshake());
  ASSERT_TRUE(p.send(le32(0)));
  std::vector<listed> list;
  int32_t io_err;
  ASSERT_TRUE(read_list(p, &list, &io_err)) << p.errors();
  std::map<std::string, int> index_of = indices_of(list);
  // All at once: the small files are queued when the large one's turn comes.
  std::string requests;
  for (auto& [name, data] : content)
    requests += le32(index_of[name]) + le32(0) + le32(700) + le32(0);
  ASSERT_TRUE(p.send(requests + le32(-1)));
  for (auto& [name, want] : content) {
    SCOPED_TRACE(name);
    int32_t index;
    std::string got, sum;
    ASSERT_TRUE(p.recv_i32(&index) && read_reply_data(p, "", &got, &sum)) << p.errors();
    EXPECT_EQ(index_of[name], index);
    ASSERT_EQ(want.size(), got.size());
    EXPECT_TRUE(want == got);
    EXPECT_EQ(file_checksum(p.seed, want), sum);
  }
  int32_t end;
  ASSERT_TRUE(p.recv_i32(&end)) << p.errors();
  EXPECT_EQ(-1, end);
  ASSERT_TRUE(p.send(le32(-1)));
  ASSERT_TRUE(p.recv_i32(&end)) << p.errors();
  EXPECT_EQ(-1, end);
  EXPECT_EQ(0, p.finish()) << p.errors();
}

// Under --compress: a file whose second half is written again with the very
// same bytes while it is sent goes out with a checksum that cannot match
// (its times changed, so the sender cannot tell that the bytes did not), and
// then again as it is.  The compressed stream is only walked, not decoded:
// the checksum of the unchanged bytes is known.  The order is fixed by size:
// the sender examines the file after its last byte went out, and 8 MiB of
// random data cannot leave through a small socket the test does not read.
TEST(ScriptedReceiver, CompressedFileWrittenWhileSent) {
  temp_dir tmp;
  std::string src = tmp / "src";
  std::string f = src + "/f";
  const size_t size = 8 * 1048576;
  std::string data = random_bytes(size, 77);
  write_file(f, data);
  server_peer p;
  p.small_output = true;
  ASSERT_TRUE(p.start({"--server", "--sender", "-z", "-r", ".", src + "/"}));
  ASSERT_TRUE(p.handshake());
  ASSERT_TRUE(p.send(le32(0)));
  std::vector<listed> list;
  int32_t io_err;
  ASSERT_TRUE(read_list(p, &list, &io_err)) << p.errors();
  int32_t index = indices_of(list)["f"];
  for (int phase = 0; phase < 2; phase++) {
    SCOPED_TRACE(phase);
    ASSERT_TRUE(p.send(le32(index) + le32(0) + le32(700) + le32(0)));
    std::string head;
    ASSERT_TRUE(p.recv(16, &head)) << p.errors();
    EXPECT_EQ(le32(index) + le32(0) + le32(700) + le32(0), head);
    if (phase == 0) {
      int fd = open(f.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(static_cast<ssize_t>(size / 2),
                pwrite(fd, data.data() + size / 2, size / 2, static_cast<off_t>(size / 2)));
      close(fd);
    }
    for (;;) {
      std::string flag;
      ASSERT_TRUE(p.recv(1, &flag)) << p.errors();
      uint8_t b = static_cast<uint8_t>(flag[0]);
      if (b == 0) break;
      ASSERT_EQ(0x40, b & 0xC0) << "a block reference without a signature";
      std::string low, piece;
      ASSERT_TRUE(p.recv(1, &low));
      ASSERT_TRUE(p.recv(((b & 0x3F) << 8) | static_cast<uint8_t>(low[0]), &piece));
    }
    std::string sum;
    ASSERT_TRUE(p.recv(16, &sum));
    if (phase == 0) {
      EXPECT_NE(file_checksum(p.seed, data), sum) << "a file written while sent went out as whole";
    } else {
      EXPECT_EQ(file_checksum(p.seed, data), sum);
    }
    ASSERT_TRUE(p.send(le32(-1)));
    std::string marker;
    ASSERT_TRUE(p.recv(4, &marker)) << p.errors();
    EXPECT_EQ(le32(-1), marker);
  }
  EXPECT_EQ(0, p.finish()) << p.errors();
  EXPECT_NE(std::string::npos, p.errors().find("f changed while being sent")) << p.errors();
}

// Empty files between files with data in the same directories, with the
// writers and without them (--partial): every third empty file and the file
// before it have a wrong checksum in both phases and are reported once, as
// file corruption, in the order of the files; they never reach the
// destination, every other file arrives whole, and no temporary file is left.
TEST(ReceiverWriters, EmptyFileFailuresAreReportedInOrder) {
  for (bool writers : {true, false}) {
    SCOPED_TRACE(writers ? "writers" : "no writers");
    fixture f;
    constexpr int kFiles = 120;
    std::vector<entry> entries;
    std::vector<std::string> data;
    for (int d = 0; d < kFiles / 40; d++) {
      entries.push_back({"d" + std::to_string(d), S_IFDIR | 0755, 0, kBaseTime, ""});
      make_dir(f.dst + "/d" + std::to_string(d), 0755, kBaseTime);
      for (int i = d * 40; i < (d + 1) * 40; i++) {
        // Before each corrupt empty file a corrupt file long enough that its
        // writer is still at it when the empty file's reply has been read.
        size_t size = i % 6 == 1 ? size_t{3} << 20 : static_cast<size_t>(900 * i);
        data.push_back(i % 2 == 0 ? std::string() : random_bytes(size, i));
        entries.push_back({writers_file_name(i), S_IFREG | 0644,
                           static_cast<int64_t>(data.back().size()), kBaseTime, ""});
      }
    }
    auto corrupt = [](int i) { return i % 6 == 1 || i % 6 == 2; };
    server_peer p;
    std::vector<std::string> args = {"--server", "-rt"};
    if (!writers) args.push_back("--partial");
    args.insert(args.end(), {".", f.dst});
    ASSERT_TRUE(p.start(args));
    ASSERT_TRUE(p.handshake());
    flist_writer w;
    ASSERT_TRUE(p.send(w.list(entries)));
    bool ok = serve(p, [&](const request& r, int) {
      int i = writers_file_of(r.index);
      return literal_reply(r, data[i], p.seed, corrupt(i));
    });
    EXPECT_TRUE(ok) << p.errors();
    EXPECT_EQ(23, p.finish()) << p.errors();
    std::string errors = p.errors();
    std::vector<std::string> corruptions;
    for (int i = 0; i < kFiles; i++) {
      std::string name = writers_file_name(i);
      EXPECT_EQ(corrupt(i) ? 1u : 0u, count_in(errors, name)) << name << "\n" << errors;
      if (corrupt(i)) {
        corruptions.push_back("ERROR: file corruption in " + name + ".");
        EXPECT_FALSE(exists(f.dst + "/" + name)) << name;
      } else {
        EXPECT_TRUE(exists(f.dst + "/" + name)) << name;
        EXPECT_TRUE(data[i] == read_file(f.dst + "/" + name)) << name;
      }
    }
    expect_in_order(errors, corruptions);
    std::string tmpfile;
    EXPECT_TRUE(no_temp_files(f.dst, &tmpfile)) << tmpfile;
  }
}

}  // namespace
}  // namespace e2e
