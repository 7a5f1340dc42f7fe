// One table of transfer scenarios, each run against the built binary over
// every transport it lists: a local copy, the stand-in remote shell in both
// directions, and a real OpenSSH server on 127.0.0.1 in both directions.
// Trees are compared afterwards with the suite's own snapshot code.

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <memory>
#include <random>
#include <regex>

#include "e2e/e2e_util.h"

namespace e2e {
namespace {

// Runs a table of copy scenarios against the built binary and checks what each leaves behind. A
// row's callbacks share one ctx: the runner fills in its paths, the build callback makes the trees
// and may replace client_prefix or rsh, and then the runner takes the snapshots, puts the command
// line together, stores the outcome in res and calls the row's check, or expect_same if it has
// none. The remote shell must be read from the ctx after the build, and the snapshots must follow
// it too. Test parameters hold a row's index, not the row, so scenarios() has to give the same
// rows in the same order on each call.
enum transport : unsigned {
  // Each value is a bit of its own, so that a row can hold several transports in one mask and
  // all_cases can pick them out with &. RSH_ONLY, for example, is 2 | 4 = 6.
  LOCAL = 1,
  RSH_SEND = 2,
  RSH_RECV = 4,
  SSH_SEND = 8,
  SSH_RECV = 16,
};
constexpr unsigned ALL = LOCAL | RSH_SEND | RSH_RECV | SSH_SEND | SSH_RECV;
constexpr unsigned SENDING = LOCAL | RSH_SEND | SSH_SEND;  // the client is the sender
constexpr unsigned RSH_ONLY = RSH_SEND | RSH_RECV;

// Takes a single bit: a mask such as ALL matches no case and gives "?". The names become part of
// test names, where gtest accepts letters, digits and underscores, so a new transport needs a case
// here.
const char* transport_name(unsigned t) {
  switch (t) {
    case LOCAL:
      return "local";
    case RSH_SEND:
      return "rsh_send";
    case RSH_RECV:
      return "rsh_recv";
    case SSH_SEND:
      return "ssh_send";
    case SSH_RECV:
      return "ssh_recv";
  }
  return "?";
}

// True where the client is the receiver, which means the sources are remote. Besides the command
// line, this decides which user database the client gets and which form of file name or progress
// output a check expects.
bool receiving(unsigned t) { return t == RSH_RECV || t == SSH_RECV; }

// The state of one test, filled in stages. The paths, transport, cwd and rsh are set before the
// build callback runs, the two snapshots after it, and res once the program has ended. A build
// callback can therefore not rely on the last three, while a check can read them all.
struct ctx {
  std::string tmp, src, dst;
  unsigned transport = LOCAL;
  std::string cwd;                         // the client's working directory
  std::vector<std::string> client_prefix;  // wraps the client (namespaces)
  std::string rsh;                         // remote shell for rsh transports
  tree src_before, dst_before;
  run_result res;
  std::string path(const std::string& rel) const { return tmp + "/" + rel; }
};

// The rows are initialised by position, so a new field belongs at the end, with a default. To
// reach a late field a row has to spell out the ones before it: missing_source_argument gives
// CMP_ARCHIVE just to get to sources.
struct scenario {
  const char* name;
  std::function<void(ctx&)> build;  // makes src/ (and dst/ when it pre-exists)
  std::vector<std::string> options;
  unsigned transports = ALL;
  int exit_code = 0;
  // Checks after the run; by default the trees must agree on `bits`.
  std::function<void(ctx&)> check;
  // Read only when check is empty. A row with a check of its own must pass the bits it wants to
  // expect_same itself.
  unsigned bits = CMP_ARCHIVE;
  // Names below the test's temporary directory. With the trailing slash the contents of src land
  // directly in the destination, so src/a.txt becomes dst/a.txt.
  std::vector<std::string> sources = {"src/"};
  // May name something other than dst, but the default comparison and the search for left-over
  // temporary files look at ctx::dst. A row that sends its files elsewhere needs its own check.
  std::string dest = "dst/";
  bool relative_sources = false;  // local source paths relative to the client's cwd
};

// ---------------------------------------------------------------------------
// Tree builders.

void chown_tree(const std::string& root, uid_t uid, gid_t gid) {
  // The snapshot's keys are relative paths, with "." for the root itself. lchown changes a symlink
  // rather than its target, so the links in the tree get the new owner as well.
  tree t = snapshot(root);
  for (auto& [rel, n] : t) lchown(rel == "." ? root.c_str() : (root + "/" + rel).c_str(), uid, gid);
}

// A small tree with every kind of entry a plain -a copy handles.
void standard_tree(const std::string& src) {
  make_dir(src);
  write_file(src + "/a.txt", text_bytes(3000, 1));
  write_file(src + "/b.bin", random_bytes(50000, 2), 0600);
  write_file(src + "/empty", "");
  write_file(src + "/exec.sh", "#!/bin/sh\necho hi\n", 0755);
  write_file(src + "/dir/c.dat", random_bytes(100000, 3), 0640, kBaseTime + 50);
  write_file(src + "/dir/nested/deep.txt", text_bytes(700, 4), 0644, kBaseTime + 60);
  write_file(src + "/dir/nested/exact_block", random_bytes(1400, 5));
  make_symlink("a.txt", src + "/link");
  make_symlink("dir/nested", src + "/dirlink");
  // Directories get their times after their contents, innermost first, because creating an entry
  // stamps the directory that holds it. Setting dir before dir/nested was filled in would be
  // harmless, but setting nested before its files would lose the time.
  make_dir(src + "/dir/nested", 0755, kBaseTime + 70);
  make_dir(src + "/dir", 0750, kBaseTime + 80);
  make_dir(src + "/emptydir", 0700, kBaseTime + 90);
  // Owner and group are varied apart from each other: b.bin and the link get a foreign user and
  // group, c.dat a foreign user with group 0. A copy that mixes the two up or drops one of them
  // then differs from the source.
  lchown((src + "/b.bin").c_str(), 12345, 12346);
  lchown((src + "/dir/c.dat").c_str(), 12345, 0);
  lchown((src + "/link").c_str(), 12345, 12346);
  // Has to stay last: any entry created in src after this line would replace the time with the
  // current one.
  set_mtime(src, kBaseTime + 100);
}

// A source and an older destination for delta rows: the same big file with
// scattered edits, an appended tail and a deleted middle part.
// A basis large enough that its signature is summed in stretches side by
// side and the sender's file checksum beside the search (where processors
// allow), with scattered 1-byte edits: long runs of consecutive matches.
void large_scattered_edits(ctx& c) {
  // 20971520 + 777 = 20972297 bytes. That is no multiple of the 2096-byte blocks the row's check
  // counts with, so the basis ends in a short block of 1817 bytes.
  std::string base = random_bytes(20 * 1048576 + 777, 41);
  std::string edited = base;
  std::mt19937 gen(42);
  // The mask runs from 1 to 255 and is never 0, so an edit cannot leave its byte as it was. Two
  // edits may still hit the same position, which makes 200 an upper bound on the changed bytes.
  // The fixed seed gives the same edits on each run.
  for (int e = 0; e < 200; e++) edited[gen() % edited.size()] ^= static_cast<char>(1 + gen() % 255);
  // Both files have the same size, so the quick check has just the 500 seconds between their times
  // to tell it that the file must be sent.
  write_file(c.src + "/big", edited, 0644, kBaseTime + 500);
  make_dir(c.src, 0755, kBaseTime);
  write_file(c.dst + "/big", base, 0644, kBaseTime);
  make_dir(c.dst, 0755, kBaseTime);
}

void delta_pair(ctx& c) {
  // The loop below changes 8 bytes, at 5000, 42000 and so on up to 264000. Cutting 3000 bytes and
  // appending 2000 leaves 300000 - 3000 + 2000 = 299000 bytes, which with the 50000 of text makes
  // the 349000 that the whole_file row expects. Change a size here and that row's number has to
  // follow.
  std::string base = random_bytes(300000, 11);
  std::string edited = base;
  for (size_t off = 5000; off < edited.size(); off += 37000) edited[off] ^= 0x5a;
  // The cut moves everything behind it 3000 bytes forward, so the later blocks of the basis can be
  // matched only by a search that tries offsets other than multiples of the block size.
  edited.erase(150000, 3000);
  edited += random_bytes(2000, 12);
  write_file(c.src + "/big", edited, 0644, kBaseTime + 500);
  write_file(c.src + "/text", text_bytes(50000, 13), 0644, kBaseTime + 500);
  make_dir(c.src, 0755, kBaseTime);
  write_file(c.dst + "/big", base, 0644, kBaseTime);
  // The same seed gives the same text as in the source. The 15 inserted bytes shift the rest of
  // the basis, so beyond 20000 source and basis agree at different offsets.
  std::string old_text = text_bytes(50000, 13);
  old_text.insert(20000, "inserted words ");
  write_file(c.dst + "/text", old_text, 0644, kBaseTime);
  make_dir(c.dst, 0755, kBaseTime);
}

// ---------------------------------------------------------------------------
// Checks.

void expect_same(ctx& c, unsigned bits, const std::function<bool(const std::string&)>& skip = {}) {
  // compare_trees describes the differences as text, and an empty string means that the trees
  // agree. The paths handed to skip are relative to the tree roots, such as "dir/c.dat~". A
  // mismatch is recorded without ending the check, so later expectations still report.
  EXPECT_EQ("", compare_trees(snapshot(c.src), snapshot(c.dst), bits, skip))
      << "stderr:\n"
      << c.res.err << "stdout:\n"
      << c.res.out;
}

bool is_symlink_path(const tree& t, const std::string& p) {
  // A path that is not in the tree gives false, just like one of another type. A negative check
  // that must also rule out a plain file in that place has to test for the path itself.
  auto it = t.find(p);
  return it != t.end() && it->second.type == 'l';
}

int64_t stat_value(const std::string& out, const std::string& label) {
  // The colon must follow the label directly, so "Number of files" does not pick up the line
  // "Number of files transferred: 3". A label that is not found gives -1, which is why delta_check
  // also requires the literal count to be at least 0. The label is used as a regular expression,
  // so special characters in it would need escaping.
  std::smatch m;
  std::regex re(label + ": (\\d+)");
  if (!std::regex_search(out, m, re)) return -1;
  return std::stoll(m[1]);
}

const std::regex& summary_re() {
  // Static, so the expression is compiled once for all the checks in this process. Its groups are
  // the bytes written, the bytes read and the total size; the rate and the speedup are matched by
  // form alone, as they vary between runs.
  static const std::regex re(
      "wrote (\\d+) bytes  read (\\d+) bytes  \\d+\\.\\d\\d bytes/sec\n"
      "total size is (\\d+)  speedup is \\d+\\.\\d\\d\n");
  return re;
}

std::string passwd_with(const std::string& user, uid_t uid, const std::string& group, gid_t gid,
                        std::string* group_file) {
  *group_file = read_file("/etc/group") + group + ":x:" + std::to_string(gid) + ":\n";
  // The new entry is added to the machine's own files rather than replacing them, so that root and
  // the other names that programs look up during the run still resolve. The group file's text goes
  // back through the pointer, the passwd text as the result.
  return read_file("/etc/passwd") + user + ":x:" + std::to_string(uid) + ":" + std::to_string(gid) +
         "::/:/bin/false\n";
}

// Sets up two user databases, A for the sending side and B for the receiving
// side, in which the same names carry different numbers; each side of the
// transfer runs in its own mount namespace with its database bound over
// /etc/passwd and /etc/group.
void name_mapping_setup(ctx& c) {
  make_dir(c.src);
  // On the sending side 12345 and 12346 have names, kvmapuser and kvmapgroup, which the receiving
  // side knows as 23456 and 23457. The other file's 12399 and 12398 get no entry in either
  // database, so there is no name to map them by.
  write_file(c.src + "/owned", "owned by a named user\n");
  lchown((c.src + "/owned").c_str(), 12345, 12346);
  write_file(c.src + "/nameless", "owned by a bare number\n");
  lchown((c.src + "/nameless").c_str(), 12399, 12398);
  for (const char* side : {"A", "B"}) {
    std::string group;
    bool a = side[0] == 'A';
    std::string passwd =
        passwd_with("kvmapuser", a ? 12345 : 23456, "kvmapgroup", a ? 12346 : 23457, &group);
    write_file(c.path(std::string("db") + side + "/passwd"), passwd, 0644, 0);
    write_file(c.path(std::string("db") + side + "/group"), group, 0644, 0);
  }
  // The script for one side. The && chain keeps the program from starting if a mount fails, since
  // it would then run with the wrong names. exec lets the program take the shell's place, so its
  // exit status reaches the caller unchanged.
  auto bind = [&](const char* side) {
    std::string d = c.path(std::string("db") + side);
    return "mount --bind " + d + "/passwd /etc/passwd && mount --bind " + d +
           "/group /etc/group && exec \"$@\"";
  };
  // Database A always goes to the sender, whichever end that is: in a receiving transfer the
  // client gets B and the server A.
  const char* client_side = receiving(c.transport) ? "B" : "A";
  const char* server_side = receiving(c.transport) ? "A" : "B";
  // With sh -c, the word after the script becomes $0. Without the closing "sh" the program's own
  // path would be taken for it and be missing from "$@".
  c.client_prefix = {"unshare", "-m", "/bin/sh", "-c", bind(client_side), "sh"};
  std::string rsh = c.path("ns-rsh");
  // Stands in for the remote shell: it drops an optional "-l user" and then the host name, which
  // leaves the remote command in "$@". The script starts inside the client's namespace and so
  // first sees the client's database; its own namespace then gets the server's files bound over
  // those. The inner script contains quotes, hence shell_quote.
  write_file(rsh,
             "#!/bin/sh\nif [ \"$1\" = \"-l\" ]; then shift 2; fi\nshift\n"
             "exec unshare -m /bin/sh -c " +
                 shell_quote(bind(server_side)) + " sh \"$@\"\n",
             0755, 0);
  c.rsh = rsh;
}

// ---------------------------------------------------------------------------
// The table.

std::vector<scenario> scenarios() {
  // Built afresh on each call, and callers index into the result. The rows must not depend on
  // anything that changes between calls, or a test would run a different row from the one in its
  // name.
  std::vector<scenario> s;

  // The empty braces at the end are an empty check, so the runner compares src and dst with
  // CMP_ARCHIVE, the default of bits.
  s.push_back({"archive", [](ctx& c) { standard_tree(c.src); }, {"-a"}, ALL, 0, {}});
  s.push_back({"archive_compressed", [](ctx& c) { standard_tree(c.src); }, {"-az"}, ALL, 0, {}});
  s.push_back({"archive_verbose",
               [](ctx& c) { standard_tree(c.src); },
               {"-av"},
               ALL,
               0,
               [](ctx& c) {
                 expect_same(c, CMP_ARCHIVE);
                 for (const char* name : {"a.txt", "b.bin", "dir/c.dat", "dir/nested/deep.txt"})
                   EXPECT_NE(std::string::npos, c.res.out.find(std::string(name) + "\n"))
                       << name << " not listed in:\n"
                       << c.res.out;
                 EXPECT_TRUE(std::regex_search(c.res.out, summary_re())) << c.res.out;
               }});

  // Without -l, -p, -t, -o, -g: regular files and directories only; symlinks
  // are skipped with a message and the exit code stays 0.
  s.push_back(
      {"recursive_only",
       [](ctx& c) { standard_tree(c.src); },
       {"-r"},
       ALL,
       0,
       [](ctx& c) {
         // The source still has the two links that the copy leaves out, so they are skipped in the
         // comparison and looked for separately. Bits of 0 ask for no attributes, since -r alone
         // carries none of them over.
         tree src = snapshot(c.src);
         expect_same(c, 0, [&](const std::string& p) { return is_symlink_path(src, p); });
         EXPECT_FALSE(exists(c.dst + "/link"));
         // Which process sees the link, and so which stream carries its message, depends on the
         // transport. Joining the two streams lets one check serve them all.
         EXPECT_NE(std::string::npos, (c.res.out + c.res.err).find("skipping non-regular file"))
             << c.res.err;
       }});
  // Whole files on both sides of the size from which the sender reads,
  // sums and writes in three threads (4 MiB), one whose last pieces straddle
  // two of its buffers, and one of more pieces than it holds buffers, so that
  // every buffer is filled again (in a local copy only once the child has
  // read what was lent from it).
  s.push_back({"large_whole_files",
               [](ctx& c) {
                 make_dir(c.src);
                 // The seed goes up with each file, so the three sizes around 4194304 bytes do not
                 // share a common start. Data that ended up in the wrong file would show.
                 int seed = 40;
                 for (size_t size : {(4u << 20) - 1, 4u << 20, (4u << 20) + 1, (5u << 20) + 12345,
                                     (20u << 20) + 777})
                   write_file(c.src + "/f" + std::to_string(size), random_bytes(size, seed++));
               },
               {"-a"},
               ALL,
               0,
               {}});
  s.push_back({"links", [](ctx& c) { standard_tree(c.src); }, {"-rl"}, ALL, 0, {}, 0});
  s.push_back({"copy_links",
               [](ctx& c) { standard_tree(c.src); },
               {"-rL"},
               ALL,
               0,
               [](ctx& c) {
                 EXPECT_EQ(read_file(c.src + "/a.txt"), read_file(c.dst + "/link"));
                 struct stat st;
                 // lstat rather than stat: stat would follow a link that was wrongly kept and
                 // report the type of its target, and the check would pass.
                 ASSERT_EQ(0, lstat((c.dst + "/link").c_str(), &st));
                 EXPECT_TRUE(S_ISREG(st.st_mode));
                 ASSERT_EQ(0, lstat((c.dst + "/dirlink").c_str(), &st));
                 EXPECT_TRUE(S_ISDIR(st.st_mode));
                 EXPECT_EQ(read_file(c.src + "/dir/nested/deep.txt"),
                           read_file(c.dst + "/dirlink/deep.txt"));
               }});
  s.push_back({"safe_links",
               [](ctx& c) {
                 make_dir(c.src);
                 write_file(c.src + "/f", "data\n");
                 make_symlink("f", c.src + "/inside");
                 make_symlink("sub/../f", c.src + "/inside2");
                 make_symlink("/etc/passwd", c.src + "/absolute");
                 make_symlink("../outside", c.src + "/climbs");
                 // How far a link may climb depends on where it stands. From sub, "../f" reaches
                 // the top of the tree and stays inside, while "../../x" goes one level above it.
                 make_symlink("../../x", c.src + "/sub/climbs2");
                 make_symlink("../f", c.src + "/sub/up_ok");
               },
               {"-rl", "--safe-links"},
               ALL,
               0,
               [](ctx& c) {
                 tree d = snapshot(c.dst);
                 EXPECT_TRUE(is_symlink_path(d, "inside"));
                 EXPECT_TRUE(is_symlink_path(d, "sub/up_ok"));
                 EXPECT_FALSE(d.count("absolute"));
                 EXPECT_FALSE(d.count("climbs"));
                 EXPECT_FALSE(d.count("sub/climbs2"));
               }});
  auto hard_links_tree = [](ctx& c) {
    make_dir(c.src);
    write_file(c.src + "/h1", random_bytes(5000, 21));
    link((c.src + "/h1").c_str(), (c.src + "/h2").c_str());
    write_file(c.src + "/sub/h3", "");
    link((c.src + "/h1").c_str(), (c.src + "/sub/h3").c_str());
    // The same bytes as h1, from the same seed, but in an inode of its own. CMP_HARDLINKS would
    // catch a copy that took equal content for a link.
    write_file(c.src + "/other", random_bytes(5000, 21));
    write_file(c.src + "/p1", "pair\n");
    link((c.src + "/p1").c_str(), (c.src + "/p2").c_str());
    make_dir(c.src + "/sub");
  };
  s.push_back({"hard_links", hard_links_tree, {"-aH"}, ALL, 0, {}, CMP_ARCHIVE | CMP_HARDLINKS});
  // A link that cannot be made (a directory holds its place) is a file that
  // did not arrive.
  s.push_back({"hard_link_blocked",
               [hard_links_tree](ctx& c) {
                 hard_links_tree(c);
                 // Writing a file below h2 makes h2 a directory with something in it, which cannot
                 // simply be replaced by a link. The rest of the run must go on, as the check on
                 // the pair p1 and p2 shows.
                 write_file(c.dst + "/h2/occupied", "a directory is in the way");
               },
               {"-aH"},
               ALL,
               23,
               [](ctx& c) {
                 EXPECT_EQ("a directory is in the way", read_file(c.dst + "/h2/occupied"));
                 EXPECT_NE(std::string::npos, c.res.err.find("link h2 => h1 : ")) << c.res.err;
                 EXPECT_EQ(read_file(c.src + "/h1"), read_file(c.dst + "/h1")) << c.res.err;
                 EXPECT_EQ(read_file(c.src + "/p1"), read_file(c.dst + "/p2")) << c.res.err;
               }});
  s.push_back({"hard_links_off", hard_links_tree, {"-a"}, ALL, 0, [](ctx& c) {
                 expect_same(c, CMP_ARCHIVE);
                 struct stat a, b;
                 ASSERT_EQ(0, stat((c.dst + "/h1").c_str(), &a));
                 ASSERT_EQ(0, stat((c.dst + "/h2").c_str(), &b));
                 // The two names share an inode in the source. Without -H they must arrive as
                 // separate files, so that writing to one copy does not change the other.
                 EXPECT_NE(a.st_ino, b.st_ino);
               }});
  s.push_back({"perms",
               [](ctx& c) {
                 make_dir(c.src);
                 write_file(c.src + "/private", "p", 0600);
                 write_file(c.src + "/odd", "o", 0705);
                 write_file(c.src + "/setuid", "s", 04755);
                 // These modes go beyond the usual ones: no permission at all, a set-user-ID bit,
                 // a sticky directory, and group bits below those for others. They show whether
                 // the full mode is carried over and not just what a umask would leave.
                 write_file(c.src + "/none", "n", 0000);
                 make_dir(c.src + "/sticky", 01777);
                 // The receiver has to put a file into this directory and still leave it with mode
                 // 0500, although that mode grants no write permission.
                 make_dir(c.src + "/locked", 0500);
                 write_file(c.src + "/locked/inner", "i", 0444);
                 chmod((c.src + "/locked").c_str(), 0500);
               },
               {"-rp"},
               ALL,
               0,
               {},
               CMP_PERMS});
  s.push_back({"times",
               [](ctx& c) { standard_tree(c.src); },
               {"-rlt"},
               ALL,
               0,
               {},
               CMP_TIMES | CMP_DIR_TIMES});
  s.push_back({"owner_group",
               [](ctx& c) {
                 standard_tree(c.src);
                 chown_tree(c.src, 12345, 12346);
                 // Gives one file a different owner and group from the rest of the tree, so that a
                 // receiver which used a single pair of ids for everything would fail.
                 lchown((c.src + "/a.txt").c_str(), 0, 12347);
               },
               {"-rlog"},
               ALL,
               0,
               {},
               CMP_OWNER | CMP_GROUP});
  s.push_back({"numeric_ids",
               [](ctx& c) {
                 standard_tree(c.src);
                 chown_tree(c.src, 12345, 12346);
               },
               {"-a", "--numeric-ids"},
               ALL,
               0,
               {},
               CMP_ARCHIVE});
  // The same names carry other numbers on the receiving side.
  s.push_back({"owner_names_mapped", name_mapping_setup, {"-a"}, RSH_ONLY, 0, [](ctx& c) {
                 struct stat st;
                 ASSERT_EQ(0, lstat((c.dst + "/owned").c_str(), &st)) << c.res.err;
                 // The sender's 12345 is kvmapuser, and the receiver knows that name as 23456.
                 // Getting 12345 here would mean that the bare number had been carried over.
                 EXPECT_EQ(23456u, st.st_uid);
                 EXPECT_EQ(23457u, st.st_gid);
                 ASSERT_EQ(0, lstat((c.dst + "/nameless").c_str(), &st));
                 EXPECT_EQ(12399u, st.st_uid);
                 EXPECT_EQ(12398u, st.st_gid);
               }});
  s.push_back(
      {"owner_names_numeric", name_mapping_setup, {"-a", "--numeric-ids"}, RSH_ONLY, 0, [](ctx& c) {
         struct stat st;
         ASSERT_EQ(0, lstat((c.dst + "/owned").c_str(), &st)) << c.res.err;
         // The receiving side does have kvmapuser, under 23456, so seeing 12345 proves that
         // --numeric-ids left the names out of it.
         EXPECT_EQ(12345u, st.st_uid);
         EXPECT_EQ(12346u, st.st_gid);
       }});
  auto devices_tree = [](ctx& c) {
    make_dir(c.src);
    mknod((c.src + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3));
    mknod((c.src + "/blk").c_str(), S_IFBLK | 0600, makedev(7, 200));
    mkfifo((c.src + "/fifo").c_str(), 0640);
    write_file(c.src + "/plain", "plain\n");
    // mknod and mkfifo take no time and stamp the nodes with the current one. A copy made within
    // the same second could then pass the comparison without its time ever being set.
    for (const char* n : {"null", "blk", "fifo"}) set_mtime(c.src + "/" + n, kBaseTime);
  };
  s.push_back(
      {"devices", devices_tree, {"-rptD"}, ALL, 0, {}, CMP_PERMS | CMP_TIMES | CMP_DEVICES});
  s.push_back({"devices_off", devices_tree, {"-rpt"}, ALL, 0, [](ctx& c) {
                 EXPECT_TRUE(exists(c.dst + "/plain"));
                 EXPECT_FALSE(exists(c.dst + "/null"));
                 EXPECT_FALSE(exists(c.dst + "/fifo"));
               }});

  // Quick check, -I, -c and -u against a destination prepared with the same
  // sizes and times.
  auto same_size_time = [](ctx& c) {
    make_dir(c.src);
    // Both versions are 12 bytes long and carry the same time, so size and time cannot tell them
    // apart: the quick check must leave the old one, while -I and -c must replace it. same_content
    // is the reverse, with equal bytes and times 5 seconds apart.
    write_file(c.src + "/differs", "new content!", 0644, kBaseTime);
    write_file(c.src + "/newer_src", "source is newer", 0644, kBaseTime + 100);
    write_file(c.src + "/newer_dst", "source is older", 0644, kBaseTime);
    write_file(c.src + "/same_content", "identical", 0644, kBaseTime + 5);
    write_file(c.dst + "/differs", "old content!", 0644, kBaseTime);
    write_file(c.dst + "/newer_src", "dest is old", 0644, kBaseTime);
    write_file(c.dst + "/newer_dst", "dest is newer", 0644, kBaseTime + 100);
    write_file(c.dst + "/same_content", "identical", 0644, kBaseTime);
    write_file(c.src + "/same_time_other_size", "the longer source", 0644, kBaseTime);
    write_file(c.dst + "/same_time_other_size", "short", 0644, kBaseTime);
  };
  s.push_back({"quick_check_skips", same_size_time, {"-rt"}, ALL, 0, [](ctx& c) {
                 EXPECT_EQ("old content!", read_file(c.dst + "/differs"));
                 EXPECT_EQ("source is newer", read_file(c.dst + "/newer_src"));
                 // The quick check asks whether the times differ, not which is later, so an older
                 // source still replaces a newer destination. Keeping the newer file is what -u
                 // adds.
                 EXPECT_EQ("source is older", read_file(c.dst + "/newer_dst"));
               }});
  s.push_back({"ignore_times", same_size_time, {"-rtI"}, ALL, 0, [](ctx& c) {
                 expect_same(c, CMP_TIMES);
               }});
  s.push_back({"checksum", same_size_time, {"-rtcv"}, ALL, 0, [](ctx& c) {
                 expect_same(c, CMP_TIMES);
                 // Equal content is not sent again; only its time is set.
                 EXPECT_EQ(std::string::npos, c.res.out.find("same_content")) << c.res.out;
               }});
  s.push_back({"update", same_size_time, {"-rtu"}, ALL, 0, [](ctx& c) {
                 EXPECT_EQ("source is newer", read_file(c.dst + "/newer_src"));
                 EXPECT_EQ("dest is newer", read_file(c.dst + "/newer_dst"));
                 // Equal times are not newer: the size decides.
                 EXPECT_EQ("the longer source", read_file(c.dst + "/same_time_other_size"));
               }});

  // Delta transfer: the result is exact and most data is matched.
  auto delta_check = [](int64_t min_matched) {
    // Returns the check itself, with the threshold copied into it, because the check runs long
    // after this call has returned. It needs both -v and --stats in the row: the figures are read
    // from standard output, which stays empty without -v.
    return [min_matched](ctx& c) {
      expect_same(c, CMP_TIMES);
      int64_t matched = stat_value(c.res.out, "Matched data");
      int64_t literal = stat_value(c.res.out, "Literal data");
      // delta_pair's source holds 349000 bytes. With 250000 of them matched, at most 99000 can be
      // literal, which agrees with the limit of 100000 below.
      EXPECT_GE(matched, min_matched) << c.res.out;
      EXPECT_GE(literal, 0) << c.res.out;
      EXPECT_LT(literal, 100000) << c.res.out;
    };
  };
  s.push_back({"delta", delta_pair, {"-rtv", "--stats"}, ALL, 0, delta_check(250000)});
  s.push_back({"delta_compressed", delta_pair, {"-rtvz", "--stats"}, ALL, 0, delta_check(250000)});
  s.push_back({"delta_block_size",
               delta_pair,
               {"-rtv", "--stats", "-B", "2048"},
               ALL,
               0,
               delta_check(250000)});
  s.push_back({"delta_small_blocks",
               delta_pair,
               {"-rtv", "--stats", "--block-size=100"},
               ALL,
               0,
               delta_check(250000)});
  s.push_back({"delta_large_scattered_edits",
               large_scattered_edits,
               {"-rtv", "--stats"},
               ALL,
               0,
               [](ctx& c) {
                 expect_same(c, CMP_TIMES);
                 // 200 edits cost at most two blocks of 2096 bytes each.
                 EXPECT_LE(stat_value(c.res.out, "Literal data"), 200 * 2 * 2096) << c.res.out;
                 // That is 20971520 - 838400 = 20133120 bytes. The 777 odd bytes at the end of the
                 // file are not counted, which leaves a little slack.
                 EXPECT_GE(stat_value(c.res.out, "Matched data"), 20 * 1048576 - 200 * 2 * 2096)
                     << c.res.out;
               }});
  s.push_back({"whole_file", delta_pair, {"-rtvW", "--stats"}, ALL, 0, [](ctx& c) {
                 expect_same(c, CMP_TIMES);
                 EXPECT_EQ(0, stat_value(c.res.out, "Matched data")) << c.res.out;
                 // The full size of both source files, 299000 for big and 50000 for text, since -W
                 // sends them without looking for matches.
                 EXPECT_EQ(349000, stat_value(c.res.out, "Literal data")) << c.res.out;
               }});
  s.push_back({"sparse",
               [](ctx& c) {
                 make_dir(c.src);
                 // 2 MiB of zeros between two pieces of data, and 100000 more at the end. The
                 // trailing run is a case of its own: skipping over zeros does not make a file
                 // longer, so its length has to be set some other way, and expect_same would
                 // notice a file cut short.
                 std::string data = random_bytes(3000, 31) + std::string(2 << 20, '\0') +
                                    random_bytes(3000, 32) + std::string(100000, '\0');
                 write_file(c.src + "/holes", data);
                 write_file(c.src + "/zeros", std::string(30000, '\0'));
               },
               {"-aS"},
               ALL,
               0,
               [](ctx& c) {
                 expect_same(c, CMP_ARCHIVE);
                 struct stat st;
                 ASSERT_EQ(0, stat((c.dst + "/holes").c_str(), &st));
                 // st_blocks counts units of 512 bytes. The file is 2203152 bytes long, so using
                 // less than 1 MiB is possible only if the long run of zeros was left as a hole.
                 EXPECT_LT(st.st_blocks * 512, 1 << 20) << "no holes were left";
               }});

  s.push_back({"dry_run",
               [](ctx& c) {
                 standard_tree(c.src);
                 write_file(c.dst + "/a.txt", "old", 0644, kBaseTime);
                 write_file(c.dst + "/extra", "extra", 0644, kBaseTime);
               },
               {"-an", "--delete"},
               ALL,
               0,
               [](ctx& c) {
                 // Compared with the snapshot taken before the run and not with the source, since
                 // a dry run must leave the old a.txt and the extra file as they were.
                 EXPECT_EQ("", compare_trees(c.dst_before, snapshot(c.dst), CMP_ARCHIVE))
                     << c.res.err;
                 // A sending client names each file with its source directory.
                 std::string line =
                     receiving(c.transport) ? "\nb.bin\n" : "\n" + c.src + "/b.bin\n";
                 EXPECT_NE(std::string::npos, c.res.out.find(line)) << c.res.out;
                 // What --delete would remove is shown, and stays.
                 EXPECT_NE(std::string::npos, (c.res.out + c.res.err).find("deleting extra\n"))
                     << c.res.out << c.res.err;
               }});

  // Statistics: the table is complete and its totals are those of the tree.
  s.push_back({"stats_table",
               [](ctx& c) {
                 make_dir(c.src);
                 write_file(c.src + "/one", random_bytes(10000, 41));
                 write_file(c.src + "/two", random_bytes(20000, 42));
                 write_file(c.src + "/sub/three", random_bytes(5000, 43));
                 make_dir(c.src + "/sub");
               },
               {"-av", "--stats"},
               ALL,
               0,
               [](ctx& c) {
                 expect_same(c, CMP_ARCHIVE);
                 const std::string& o = c.res.out;
                 // Directories count as well: three files, sub and the top directory make 5, of
                 // which the 3 files are transferred. Their sizes add up to 10000 + 20000 + 5000 =
                 // 35000.
                 EXPECT_EQ(5, stat_value(o, "Number of files")) << o;
                 EXPECT_EQ(3, stat_value(o, "Number of files transferred")) << o;
                 EXPECT_NE(std::string::npos, o.find("Total file size: 35000 bytes\n")) << o;
                 EXPECT_NE(std::string::npos, o.find("Total transferred file size: 35000 bytes\n"));
                 EXPECT_NE(std::string::npos, o.find("Literal data: 35000 bytes\n")) << o;
                 EXPECT_NE(std::string::npos, o.find("Matched data: 0 bytes\n")) << o;
                 // One expression for the whole table, so that the order of the lines and the
                 // blank line are checked along with the numbers. Groups 1 and 2 are the totals in
                 // the table, 3 and 4 those in the summary line, and the two pairs must agree.
                 std::regex table(
                     "\nNumber of files: \\d+\nNumber of files transferred: \\d+\n"
                     "Total file size: \\d+ bytes\nTotal transferred file size: \\d+ bytes\n"
                     "Literal data: \\d+ bytes\nMatched data: \\d+ bytes\nFile list size: \\d+\n"
                     "Total bytes written: (\\d+)\nTotal bytes read: (\\d+)\n\n"
                     "wrote (\\d+) bytes  read (\\d+) bytes  \\d+\\.\\d\\d bytes/sec\n"
                     "total size is 35000  speedup is \\d+\\.\\d\\d\n");
                 std::smatch m;
                 ASSERT_TRUE(std::regex_search(o, m, table)) << o;
                 EXPECT_EQ(m[1], m[3]);
                 EXPECT_EQ(m[2], m[4]);
                 int64_t total = std::stoll(m[3]) + std::stoll(m[4]);
                 // Random data sent without a basis has to cross in full, so the traffic is more
                 // than 35000 bytes. The upper limit leaves less than 2000 for the file list and
                 // the rest of the protocol.
                 EXPECT_GT(total, 35000);
                 EXPECT_LT(total, 37000);
               }});
  s.push_back({"stats_without_verbose",
               [](ctx& c) { standard_tree(c.src); },
               {"-a", "--stats"},
               ALL,
               0,
               [](ctx& c) {
                 expect_same(c, CMP_ARCHIVE);
                 EXPECT_EQ("", c.res.out);
               }});
  s.push_back({"stats_up_to_date",
               [](ctx& c) {
                 standard_tree(c.src);
                 // A first local copy brings the destination up to date, so the measured run has
                 // no file data left to send. A failed ASSERT leaves just this callback: the
                 // runner carries on and its own checks report as well.
                 ASSERT_EQ(0, run({kavit_binary(), "-a", c.src + "/", c.dst + "/"}).exit_code);
               },
               {"-av"},
               ALL,
               0,
               [](ctx& c) {
                 expect_same(c, CMP_ARCHIVE);
                 std::smatch m;
                 ASSERT_TRUE(std::regex_search(c.res.out, m, summary_re())) << c.res.out;
                 std::regex speed("speedup is (\\d+\\.\\d\\d)");
                 ASSERT_TRUE(std::regex_search(c.res.out, m, speed));
                 EXPECT_GT(std::stod(m[1]), 10.0) << c.res.out;
               }});

  // A file sent without a basis goes out in literal pieces ending at 32768,
  // 65536, 67232 and 100000; the sending client shows each, the receiving
  // client shows the offsets before each piece.
  s.push_back({"progress",
               [](ctx& c) {
                 make_dir(c.src);
                 write_file(c.src + "/f", random_bytes(100000, 51));
               },
               {"-a", "--progress"},
               ALL,
               0,
               [](ctx& c) {
                 expect_same(c, CMP_ARCHIVE);
                 // The percentages are cut off, not rounded: 65536 of 100000 is 65.5 percent and
                 // is shown as 65.
                 if (receiving(c.transport))
                   EXPECT_EQ("32768 (32%)\r65536 (65%)\r67232 (67%)\r\n", c.res.out);
                 else
                   EXPECT_EQ("32768 (32%)\r65536 (65%)\r67232 (67%)\r100000 (100%)\r\n", c.res.out);
               }});
  s.push_back({"progress_compressed",
               [](ctx& c) {
                 make_dir(c.src);
                 write_file(c.src + "/f", random_bytes(100000, 52));
                 write_file(c.src + "/g", text_bytes(5000, 53));
               },
               {"-az", "--progress"},
               ALL,
               0,
               [](ctx& c) {
                 expect_same(c, CMP_ARCHIVE);
                 // The two files give exactly two lines, but how many offsets appear in each is
                 // left open, as it depends on how the compressed data is cut up. regex_match must
                 // cover the whole output, so any other text on it fails.
                 std::regex line("(\\d+ \\(\\d+%\\)\r)*\n(\\d+ \\(\\d+%\\)\r)*\n");
                 EXPECT_TRUE(std::regex_match(c.res.out, line)) << c.res.out;
               }});

  // Patterns.
  auto pattern_tree = [](ctx& c) {
    make_dir(c.src);
    for (const char* f : {"main.c", "main.o", "util.c", "util.h", "notes.txt", "sub/x.c", "sub/x.o",
                          "cache/blob", "sub/cache/blob2", "sub/deep/y.c", "foo", "sub/foo"})
      write_file(c.src + "/" + f, std::string("content of ") + f);
    make_dir(c.src + "/foodir/foo");
    write_file(c.src + "/foodir/foo/z", "z");
  };
  auto only = [](std::set<std::string> expected) {
    return [expected](ctx& c) {
      tree d = snapshot(c.dst);
      std::set<std::string> files;
      for (auto& [p, n] : d)
        if (n.type == 'f') files.insert(p);
      EXPECT_EQ(expected, files) << c.res.err;
    };
  };
  // The leading slash ties "/foo" to the top of the transfer, so foo goes while sub/foo and
  // foodir/foo/z stay. "cache/" has no such slash and takes out the directories of that name at
  // both depths.
  s.push_back({"exclude",
               pattern_tree,
               {"-a", "--exclude", "*.o", "--exclude=cache/", "--exclude", "/foo"},
               ALL,
               0,
               only({"main.c", "util.c", "util.h", "notes.txt", "sub/x.c", "sub/deep/y.c",
                     "sub/foo", "foodir/foo/z"})});
  s.push_back({"include",
               pattern_tree,
               {"-a", "--include", "*.c", "--include=*/", "--exclude", "*"},
               ALL,
               0,
               only({"main.c", "util.c", "sub/x.c", "sub/deep/y.c"})});
  s.push_back({"exclude_from",
               [pattern_tree](ctx& c) {
                 pattern_tree(c);
                 // Here foo is not tied to the top, so it also removes sub/foo and the directory
                 // foodir/foo with the file in it. The blank line must not count as a pattern.
                 write_file(c.path("excl"), "*.o\ncache/\n\nfoo\n", 0644, 0);
               },
               {"-a", "--exclude-from=EXCL"},
               ALL,
               0,
               only({"main.c", "util.c", "util.h", "notes.txt", "sub/x.c", "sub/deep/y.c"})});
  s.push_back({"include_from",
               [pattern_tree](ctx& c) {
                 pattern_tree(c);
                 write_file(c.path("incl"), "*.h\n*/", 0644, 0);
                 // Neither file ends in a newline, so the last line has to count without one. If
                 // this single "*" were lost, the whole tree would arrive and not just util.h.
                 write_file(c.path("excl"), "*", 0644, 0);
               },
               {"-a", "--include-from", "INCL", "--exclude-from", "EXCL"},
               ALL,
               0,
               only({"util.h"})});
  s.push_back({"exclude_from_missing_file",
               [](ctx& c) { standard_tree(c.src); },
               {"-a", "--exclude-from=NOPE"},
               ALL,
               1,
               [](ctx& c) {
                 EXPECT_FALSE(exists(c.dst + "/a.txt"));
                 // expand turns the placeholder NOPE into a path ending in "nope", which no
                 // callback creates. The message must name that file, and the run must stop before
                 // copying anything.
                 EXPECT_NE(std::string::npos, c.res.err.find("nope")) << c.res.err;
               }});
  s.push_back(
      {"cvs_exclude",
       [](ctx& c) {
         make_dir(c.src);
         for (const char* f : {"keep.c", "obj.o", "core", "backup~", "old.bak", "CVS/Entries",
                               "sub/keep.txt", "sub/secret.key", "sub/deeper/secret.x", "top.key"})
           write_file(c.src + "/" + f, f);
         // The pattern holds for the directory of its .cvsignore and not below it: sub/secret.key
         // is left out, while sub/deeper/secret.x arrives. The .cvsignore file itself is copied
         // too.
         write_file(c.src + "/sub/.cvsignore", "secret*\n");
       },
       {"-aC"},
       ALL,
       0,
       only({"keep.c", "sub/keep.txt", "sub/.cvsignore", "sub/deeper/secret.x", "top.key"})});

  // Deletion.
  auto extra_dst = [](ctx& c) {
    standard_tree(c.src);
    write_file(c.dst + "/extra_file", "x");
    write_file(c.dst + "/extra_dir/inner", "y");
    write_file(c.dst + "/dir/extra_nested", "z");
    write_file(c.dst + "/keep.me", "excluded, so kept");
    write_file(c.dst + "/kept_dir/keep.too", "holds only an excluded file");
  };
  // A directory that holds only excluded files stays, without a message.
  s.push_back({"delete", extra_dst, {"-a", "--delete", "--exclude=keep.*"}, ALL, 0, [](ctx& c) {
                 // The kept files have no counterpart in the source, so they are skipped here and
                 // checked by name below. rfind with position 0 tests for a prefix, which covers
                 // kept_dir as well as the file inside it.
                 expect_same(c, CMP_ARCHIVE, [](const std::string& p) {
                   return p == "keep.me" || p.rfind("kept_dir", 0) == 0;
                 });
                 EXPECT_TRUE(exists(c.dst + "/keep.me"));
                 EXPECT_TRUE(exists(c.dst + "/kept_dir/keep.too"));
                 EXPECT_EQ(std::string::npos, c.res.err.find("kept_dir")) << c.res.err;
               }});
  s.push_back({"delete_verbose", extra_dst, {"-av", "--delete"}, ALL, 0, [](ctx& c) {
                 expect_same(c, CMP_ARCHIVE);
                 EXPECT_NE(std::string::npos, (c.res.out + c.res.err).find("deleting extra_file"))
                     << c.res.out << c.res.err;
               }});
  s.push_back({"no_delete_keeps_extras", extra_dst, {"-a"}, ALL, 0, [](ctx& c) {
                 EXPECT_TRUE(exists(c.dst + "/extra_file"));
                 EXPECT_TRUE(exists(c.dst + "/extra_dir/inner"));
               }});
  // A source that could not be listed makes the run partial (23) and turns
  // deletion off, so nothing is deleted on its account.
  s.push_back({"delete_skipped_after_io_error",
               [extra_dst](ctx& c) {
                 extra_dst(c);
                 // With -L the sender must follow this link, and the missing target is the error
                 // that turns deletion off.
                 make_symlink("does-not-exist", c.src + "/dangling");
               },
               {"-rtL", "--delete"},
               ALL,
               23,
               [](ctx& c) {
                 EXPECT_TRUE(exists(c.dst + "/extra_file")) << c.res.err;
                 EXPECT_EQ(read_file(c.src + "/b.bin"), read_file(c.dst + "/b.bin"));
               }});

  // Backups.
  auto old_dst = [](ctx& c) {
    standard_tree(c.src);
    // Differs from the source in size and time, so the file is certain to be replaced and the
    // backup to be made.
    write_file(c.dst + "/a.txt", "previous version", 0644, kBaseTime - 10);
    write_file(c.dst + "/dir/c.dat", "previous c", 0644, kBaseTime - 10);
  };
  s.push_back({"backup", old_dst, {"-ab"}, ALL, 0, [](ctx& c) {
                 expect_same(c, CMP_ARCHIVE, [](const std::string& p) {
                   return p == "a.txt~" || p == "dir/c.dat~";
                 });
                 EXPECT_EQ("previous version", read_file(c.dst + "/a.txt~"));
                 EXPECT_EQ("previous c", read_file(c.dst + "/dir/c.dat~"));
               }});
  s.push_back({"backup_suffix", old_dst, {"-ab", "--suffix=.bak"}, ALL, 0, [](ctx& c) {
                 EXPECT_EQ("previous version", read_file(c.dst + "/a.txt.bak"));
                 EXPECT_FALSE(exists(c.dst + "/a.txt~"));
                 EXPECT_EQ(read_file(c.src + "/a.txt"), read_file(c.dst + "/a.txt"));
               }});

  // --relative keeps the path as given on the command line.
  scenario rel{"relative",
               [](ctx& c) { standard_tree(c.src); },
               {"-aR"},
               SENDING | RSH_RECV,
               0,
               [](ctx& c) {
                 EXPECT_EQ("", compare_trees(snapshot(c.src + "/dir/nested"),
                                             snapshot(c.dst + "/src/dir/nested"), CMP_ARCHIVE))
                     << c.res.err;
                 EXPECT_FALSE(exists(c.dst + "/a.txt"));
                 EXPECT_FALSE(exists(c.dst + "/nested"));
               }};
  // There is no trailing slash, and the path is passed as it stands, not below the temporary
  // directory, because -R rebuilds exactly this path under the destination. SSH_RECV is left out
  // since the far end would have to start in the client's directory to find it.
  rel.sources = {"src/dir/nested"};
  rel.relative_sources = true;
  s.push_back(rel);

  s.push_back({"temp_dir",
               [](ctx& c) {
                 delta_pair(c);
                 make_dir(c.path("scratch"));
               },
               {"-a", "-T", "SCRATCH"},
               ALL,
               0,
               [](ctx& c) {
                 expect_same(c, CMP_ARCHIVE);
                 // The snapshot has an entry for the directory itself, so a size of 1 means that
                 // it is empty.
                 EXPECT_EQ(1u, snapshot(c.path("scratch")).size()) << "temporary files left";
               }});
  // On another file system the temporary file cannot be renamed into place:
  // the data is copied, and nothing is left in the scratch directory.  The
  // far end must see the mount, so not over ssh.
  s.push_back({"temp_dir_other_file_system",
               [](ctx& c) {
                 delta_pair(c);
                 make_dir(c.path("scratch"));
                 std::string scratch = c.path("scratch");
                 // The tmpfs disappears with the namespace, so the listing is taken inside it and
                 // written outside the mount. rc holds on to the program's exit status, which ls
                 // would otherwise overwrite.
                 c.client_prefix = {"unshare",
                                    "-m",
                                    "/bin/sh",
                                    "-c",
                                    "mount -t tmpfs kvscratch " + scratch +
                                        " && { \"$@\"; rc=$?; ls -A " + scratch + " > " +
                                        c.path("listing") + "; exit $rc; }",
                                    "sh"};
               },
               {"-a", "-T", "SCRATCH"},
               LOCAL | RSH_ONLY,
               0,
               [](ctx& c) {
                 expect_same(c, CMP_ARCHIVE);
                 // The script writes the listing only if the mount worked, so its presence has to
                 // be checked first. Without that, a script that stopped early could look like an
                 // empty scratch directory.
                 EXPECT_TRUE(exists(c.path("listing")));
                 EXPECT_EQ("", read_file(c.path("listing"))) << "temporary files left";
               }});
  // A destination the receiving side cannot write to: each file fails with a
  // message naming it, and the run says so.
  s.push_back(
      {"destination_read_only",
       [](ctx& c) {
         standard_tree(c.src);
         make_dir(c.dst);
         // Binding dst onto itself makes it a mount point, so the read-only flag can be put on it
         // alone. Unlike permission bits, a read-only mount stops root as well. The flag ends with
         // the namespace, so the test can still clean up.
         c.client_prefix = {"unshare",
                            "-m",
                            "/bin/sh",
                            "-c",
                            "mount --bind " + c.dst + " " + c.dst +
                                " && mount -o remount,bind,ro " + c.dst + " && exec \"$@\"",
                            "sh"};
       },
       {"-a"},
       LOCAL | RSH_ONLY,
       23,
       [](ctx& c) {
         EXPECT_EQ("", compare_trees(c.dst_before, snapshot(c.dst), CMP_ARCHIVE));
         EXPECT_TRUE(std::regex_search(c.res.err, std::regex("a\\.txt.*Read-only file system")))
             << c.res.err;
       }});
  // A full destination file system: the write fails, the run ends with 1,
  // the temporary file goes and the old file stays.
  s.push_back({"destination_full",
               [](ctx& c) {
                 make_dir(c.src);
                 // 400000 random bytes cannot fit into the file system of 128k, which is 131072
                 // bytes, so the write has to fail part of the way through.
                 write_file(c.src + "/big", random_bytes(400000, 17));
                 make_dir(c.dst);
                 c.client_prefix = {
                     "unshare", "-m", "/bin/sh", "-c",
                     // The mount ends with the namespace: what it
                     // holds afterwards is noted outside it.
                     "mount -t tmpfs -o size=128k kvfull " + c.dst + " && echo old > " + c.dst +
                         "/big && { \"$@\"; rc=$?; ls -A " + c.dst + " > " + c.path("listing") +
                         "; cat " + c.dst + "/big > " + c.path("after") + "; exit $rc; }",
                     "sh"};
               },
               {"-a"},
               LOCAL | RSH_ONLY,
               1,
               [](ctx& c) {
                 EXPECT_NE(std::string::npos, c.res.err.find("write failed on big")) << c.res.err;
                 // ls -A also lists names that start with a dot, so a temporary file left next to
                 // big would show up here.
                 EXPECT_EQ("big\n", read_file(c.path("listing"))) << "temporary file left";
                 EXPECT_EQ("old\n", read_file(c.path("after")));
               }});
  // The destination named through a symlink to a directory.
  s.push_back({"destination_through_symlink",
               [](ctx& c) {
                 standard_tree(c.src);
                 make_dir(c.dst);
                 // The link leads to c.dst, so the default comparison still looks in the right
                 // place although dest names the link.
                 make_symlink("dst", c.path("dstlink"));
               },
               {"-a"},
               ALL,
               0,
               {},
               CMP_ARCHIVE,
               {"src/"},
               "dstlink"});
  s.push_back(
      {"partial_option", [](ctx& c) { standard_tree(c.src); }, {"-a", "--partial"}, ALL, 0, {}});
  s.push_back(
      {"timeout_option", [](ctx& c) { standard_tree(c.src); }, {"-a", "--timeout=30"}, ALL, 0, {}});

  // Mount points below the source are left empty under -x.  The server of a
  // receiving transfer must see the mount, so not over ssh.
  s.push_back({"one_file_system",
               [](ctx& c) {
                 standard_tree(c.src);
                 make_dir(c.src + "/mnt");
                 // The file below mnt exists only within the client's namespace. The snapshots are
                 // taken outside it and see mnt as the empty directory it was created as, so they
                 // cannot tell on their own whether the mount was crossed: the check for
                 // mnt/inside does that.
                 c.client_prefix = {"unshare",
                                    "-m",
                                    "/bin/sh",
                                    "-c",
                                    "mount -t tmpfs kvtmp " + c.src + "/mnt && echo hidden > " +
                                        c.src + "/mnt/inside && exec \"$@\"",
                                    "sh"};
               },
               {"-ax"},
               ALL & ~SSH_RECV,
               0,
               [](ctx& c) {
                 expect_same(c, 0, [](const std::string& p) { return p.rfind("mnt", 0) == 0; });
                 struct stat st;
                 ASSERT_EQ(0, lstat((c.dst + "/mnt").c_str(), &st)) << c.res.err;
                 EXPECT_TRUE(S_ISDIR(st.st_mode));
                 EXPECT_FALSE(exists(c.dst + "/mnt/inside"));
               }});

  // A non-empty directory in the way of a file: left alone without --force
  // (the run reports 23 and the other files still arrive), replaced with it.
  auto blocked = [](ctx& c) {
    standard_tree(c.src);
    // Writing below a.txt makes a.txt a directory with content, in the place where the source has
    // a regular file.
    write_file(c.dst + "/a.txt/occupied", "a directory is in the way");
  };
  s.push_back({"blocked_without_force", blocked, {"-a"}, ALL, 23, [](ctx& c) {
                 EXPECT_EQ("a directory is in the way", read_file(c.dst + "/a.txt/occupied"));
                 EXPECT_EQ(read_file(c.src + "/b.bin"), read_file(c.dst + "/b.bin"));
                 EXPECT_EQ(read_file(c.src + "/dir/c.dat"), read_file(c.dst + "/dir/c.dat"));
               }});
  s.push_back({"blocked_with_force", blocked, {"-a", "--force"}, ALL, 0, {}});

  // Partial runs: a source that vanished or could not be read gives 23
  // whichever process saw it, and everything else arrives.
  s.push_back({"dangling_copy_link_is_partial",
               [](ctx& c) {
                 standard_tree(c.src);
                 make_symlink("nowhere", c.src + "/dangling");
               },
               {"-rtL"},
               ALL,
               23,
               [](ctx& c) {
                 EXPECT_EQ(read_file(c.src + "/b.bin"), read_file(c.dst + "/b.bin"));
                 EXPECT_NE(std::string::npos, c.res.err.find("dangling")) << c.res.err;
               }});
  s.push_back({"missing_source_argument",
               [](ctx& c) {
                 standard_tree(c.src);
                 make_dir(c.dst);
               },
               {"-a"},
               SENDING,
               23,
               [](ctx& c) {
                 EXPECT_EQ(read_file(c.src + "/a.txt"), read_file(c.dst + "/a.txt"));
                 EXPECT_NE(std::string::npos, c.res.err.find("no-such-file")) << c.res.err;
               },
               CMP_ARCHIVE,
               {"src/a.txt", "src/no-such-file"}});

  // Single-file destinations.
  s.push_back({"single_file_rename",
               [](ctx& c) { write_file(c.src + "/only", random_bytes(4000, 61)); },
               {"-a"},
               ALL,
               0,
               [](ctx& c) { EXPECT_EQ(read_file(c.src + "/only"), read_file(c.path("renamed"))); },
               CMP_ARCHIVE,
               {"src/only"},
               "renamed"});
  s.push_back({"many_into_regular_file",
               [](ctx& c) {
                 standard_tree(c.src);
                 write_file(c.path("target"), "a plain file");
               },
               {"-a"},
               SENDING,
               1,
               [](ctx& c) {
                 // The destination must be refused before anything is written: with two sources, a
                 // plain file cannot take them both, and its content has to survive.
                 EXPECT_EQ("a plain file", read_file(c.path("target")));
                 EXPECT_NE(std::string::npos, c.res.err.find("destination must be a directory"))
                     << c.res.err;
               },
               CMP_ARCHIVE,
               {"src/a.txt", "src/b.bin"},
               "target"});

  // Files that change type between runs.
  s.push_back({"type_changes",
               [](ctx& c) {
                 make_dir(c.src);
                 write_file(c.src + "/was_dir", "now a file");
                 make_dir(c.src + "/was_file");
                 write_file(c.src + "/was_file/x", "x");
                 make_symlink("target", c.src + "/was_link");
                 write_file(c.src + "/now_link_target", "t");
                 make_symlink("now_link_target", c.src + "/now_link");
                 // This directory is empty, so it gives way to the file without --force. The
                 // blocked rows cover one that is not empty.
                 make_dir(c.dst + "/was_dir");
                 write_file(c.dst + "/was_file", "old file");
                 write_file(c.dst + "/was_link", "plain");
                 // Both sides have a link here, but with different targets, so the old one has to
                 // be replaced and not taken as up to date.
                 make_symlink("elsewhere", c.dst + "/now_link");
               },
               {"-a"},
               ALL,
               0,
               {}});
  return s;
}

// ---------------------------------------------------------------------------
// The runner.

struct case_id {
  // An index into scenarios(), which holds because the rows come in the same order on each call.
  size_t row;
  unsigned transport;
};

std::vector<case_id> all_cases() {
  std::vector<case_id> v;
  std::vector<scenario> rows = scenarios();
  // Pairs each row with the transports in its mask, one test for each. A row with transports of
  // LOCAL | RSH_ONLY, for instance, gives three.
  for (size_t i = 0; i < rows.size(); i++)
    for (unsigned t : {LOCAL, RSH_SEND, RSH_RECV, SSH_SEND, SSH_RECV})
      if (rows[i].transports & t) v.push_back({i, t});
  return v;
}

// Option arguments naming files of the test (upper-case placeholders) are
// replaced by paths in its temporary directory.
std::string expand(const std::string& arg, const ctx& c) {
  // The file name is the placeholder in lower case, so a build callback must create exactly that:
  // "--exclude-from=EXCL" becomes "--exclude-from=" followed by the path of excl. At most one
  // placeholder in an argument is replaced, and an option must not contain one of these words by
  // chance.
  static const char* names[] = {"EXCL", "INCL", "NOPE", "SCRATCH"};
  for (const char* n : names) {
    size_t pos = arg.find(n);
    if (pos != std::string::npos) {
      std::string lower = n;
      for (auto& ch : lower) ch = static_cast<char>(tolower(ch));
      return arg.substr(0, pos) + c.path(lower) + arg.substr(pos + strlen(n));
    }
  }
  return arg;
}

// gtest finds this through the parameter's type, so it must stay in the same namespace as case_id.
// Without it a failure would show the parameter as raw bytes.
void PrintTo(const case_id& c, std::ostream* os) {
  *os << scenarios()[c.row].name << "/" << transport_name(c.transport);
}

class Transfer : public testing::TestWithParam<case_id> {};

TEST_P(Transfer, Scenario) {
  // A copy, because scenarios() returns a temporary vector and a reference into it would dangle
  // after this statement.
  scenario row = scenarios()[GetParam().row];
  temp_dir tmp;
  ASSERT_FALSE(tmp.path.empty());
  ctx c;
  c.tmp = tmp.path;
  c.src = tmp / "src";
  c.dst = tmp / "dst";
  c.transport = GetParam().transport;
  c.cwd = tmp.path;
  c.rsh = fake_rsh(tmp.path);
  make_dir(c.src, 0755, 0);

  std::string remote_shell, host;
  if (c.transport == SSH_SEND || c.transport == SSH_RECV) {
    KAVIT_NEED_SSHD();
    std::string why;
    sshd_server* server = shared_sshd(&why);
    ASSERT_NE(nullptr, server) << why;
    remote_shell = server->rsh();
    host = "root@127.0.0.1:";
  }
  row.build(c);
  // Comes after the build, as name_mapping_setup puts its own script into c.rsh and reading the
  // field earlier would miss it. The sending case names a user, so that both forms of the remote
  // shell's arguments, with and without "-l user", are used.
  if (c.transport == RSH_SEND || c.transport == RSH_RECV) {
    remote_shell = c.rsh;
    host = c.transport == RSH_SEND ? "kvuser@localhost:" : "localhost:";
  }
  // Taken after the build and before the run. The dry_run and read-only rows compare against
  // dst_before to show that nothing was changed.
  c.src_before = snapshot(c.src);
  c.dst_before = snapshot(c.dst);

  // The wrapper comes first and ends with the word that becomes $0, so everything appended from
  // here on reaches its script as "$@".
  std::vector<std::string> argv = c.client_prefix;
  argv.push_back(kavit_binary());
  if (c.transport != LOCAL) {
    argv.insert(argv.end(), {"-e", remote_shell, "--kavit-path", kavit_binary()});
  }
  for (auto& o : row.options) argv.push_back(expand(o, c));
  // At most one of the two is true, and for a local copy neither is. The host prefix therefore
  // goes on the sources or on the destination, but not on both.
  bool remote_src = receiving(c.transport);
  bool remote_dst = c.transport == RSH_SEND || c.transport == SSH_SEND;
  for (auto& s : row.sources) {
    // The stand-in shell runs the far end in the client's directory, so a
    // relative remote path means the same there.
    bool relative = row.relative_sources && (!remote_src || c.transport == RSH_RECV);
    std::string p = relative ? s : c.path(s);
    argv.push_back(remote_src ? host + p : p);
  }
  argv.push_back(remote_dst ? host + c.path(row.dest) : c.path(row.dest));

  c.res = run(argv, run_options{c.cwd, 60, "", {}});
  // Ends the test here: after a run that had to be stopped, the state of the trees says nothing. A
  // wrong exit code, in contrast, is only recorded, and the checks below still run and help to
  // explain it.
  ASSERT_FALSE(c.res.timed_out) << join(argv) << "\n" << c.res.err;
  EXPECT_EQ(row.exit_code, c.res.exit_code)
      << join(argv) << "\nsignal " << c.res.signal << "\nstderr:\n"
      << c.res.err << "stdout:\n"
      << c.res.out;
  // A check replaces the comparison of the trees and is not added to it. One that wants both has
  // to call expect_same.
  if (row.check)
    row.check(c);
  else
    expect_same(c, row.bits);
  // Whatever happened, no temporary file may be left behind.
  for (auto& [p, n] : snapshot(c.dst)) {
    // Looks for names made of a dot, the file's name, another dot and six characters. In
    // ".big.Ab12Cd", 11 characters long, the second dot is at 11 - 7 = 4. A scenario must not
    // create a file of its own with such a name in the destination.
    size_t slash = p.rfind('/');
    std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
    EXPECT_FALSE(base.size() > 8 && base[0] == '.' && base[base.size() - 7] == '.')
        << "temporary file left: " << p;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Transfer, testing::ValuesIn(all_cases()),
                         [](const testing::TestParamInfo<case_id>& info) {
                           // Gives names such as archive_rsh_send. gtest requires them to be
                           // unique and made of letters, digits and underscores, so the scenario
                           // names must keep to that as well.
                           return std::string(scenarios()[info.param.row].name) + "_" +
                                  transport_name(info.param.transport);
                         });

// The -z trees equal the plain ones, byte for byte and attribute for attribute.
TEST(TransferCompressed, SameTreesAsPlain) {
  temp_dir tmp;
  standard_tree(tmp / "src");
  // Adds a larger text to the tree, where the other files are mostly random bytes that hardly
  // compress. Writing it also changes the time of src, which does no harm, since both copies are
  // made from the same source afterwards.
  write_file(tmp / "src/text", text_bytes(200000, 71));
  for (const char* dst : {"plain", "deflated"}) {
    std::vector<std::string> argv = {kavit_binary(), "-a"};
    if (std::string(dst) == "deflated") argv.push_back("-z");
    argv.push_back(tmp / "src/");
    argv.push_back(tmp / dst);
    run_result r = run(argv);
    ASSERT_EQ(0, r.exit_code) << r.err;
  }
  // Compares the two copies with each other and not with the source, so that any difference can
  // only come from -z.
  EXPECT_EQ("", compare_trees(snapshot(tmp / "plain"), snapshot(tmp / "deflated"), CMP_ARCHIVE));
}

}  // namespace
}  // namespace e2e
