// Installation and documentation: what `make install` and
// `make install-systemd` put where, the manual pages (checker, rendering,
// every option documented), the bash completion, and the systemd units.

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>

#include "e2e/daemon_util.h"

namespace e2e {
namespace {

// Every file (not folder) below root, as paths relative to it.
void list_files(const std::string& root, const std::string& rel, std::set<std::string>* out) {
  // A folder that cannot be opened adds nothing, so a missing root leaves the set empty and the
  // caller's comparison reports the absent files.
  DIR* d = opendir((root + "/" + rel).c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    // lstat does not follow links, so a link to a folder is recorded as an entry and the walk
    // stays inside root.
    if (lstat((root + "/" + path).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      list_files(root, path, out);
    else
      out->insert(path);
  }
  closedir(d);
}

// Gives "" when the output does not have the expected form. Callers must rule that out before
// searching with the result, because "kavit " plus an empty version would match almost any page.
std::string program_version() {
  run_result r = run({kavit_binary(), "--version"});
  std::smatch m;
  static const std::regex re("^kavit version ([0-9][0-9.]*)  protocol version");
  return std::regex_search(r.out, m, re) ? m[1].str() : "";
}

// The long options that --help lists, as "--name".
std::set<std::string> help_options() {
  run_result r = run({kavit_binary(), "--help"});
  std::set<std::string> opts;
  // One blank must open the line, followed by a short option with or without a comma, or by more
  // blanks. The name ends at the first character that is neither a lower-case letter nor a minus,
  // so a line such as " -T, --temp-dir=DIR" gives "--temp-dir".
  static const std::regex re("^ (?:-[a-zA-Z],? +| +)(--[a-z][a-z-]*)");
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, re)) opts.insert(m[1].str());
  }
  return opts;
}

// Options that --help does not list but the manual and the completion must.
const std::set<std::string> kUnlisted = {"--no-detach"};

// The long options of the completion file's word list.
std::set<std::string> completion_options() {
  std::string text = read_file(std::string(KAVIT_SOURCE_DIR) + "/dist/bash-completion/kavit");
  size_t start = text.find("local long=\"");
  // The 12 is the length of the text searched for above, up to and including its opening quote. If
  // that text is absent, end takes the same npos, so the one check below covers both a missing
  // start and a missing closing quote.
  size_t end = start == std::string::npos ? start : text.find('"', start + 12);
  std::set<std::string> opts;
  if (end == std::string::npos) return opts;
  std::istringstream words(text.substr(start + 12, end - start - 12));
  // A trailing "=" marks an option that takes a value. It is cut off, "--timeout=" becoming
  // "--timeout", so that the set can be compared with the one from help_options().
  for (std::string w; words >> w;) opts.insert(w.back() == '=' ? w.substr(0, w.size() - 1) : w);
  return opts;
}

std::string built_page(const std::string& name) {
  return std::string(KAVIT_BUILD_DIR) + "/doc/" + name;
}

// Installs this build into root with cmake --install, as make install does
// with its release build.
run_result install_into(const std::string& destdir, const std::string& prefix) {
  run_options o;
  o.env = {"DESTDIR=" + destdir};
  o.timeout_seconds = 120;
  return run({KAVIT_CMAKE_COMMAND, "--install", KAVIT_BUILD_DIR, "--prefix", prefix, "--strip"}, o);
}

TEST(Install, PutsTheStrippedProgramPagesAndCompletionUnderThePrefixOnly) {
  KAVIT_NEED_TOOL("readelf", "binutils");
  temp_dir tmp;
  ASSERT_FALSE(tmp.path.empty());
  std::string dest = tmp / "root";
  run_result r = install_into(dest, "/opt/kv");
  ASSERT_EQ(0, r.exit_code) << r.out << r.err;

  std::set<std::string> files;
  // The walk starts at the staging root and not at the prefix below it, so a file installed
  // outside /opt/kv turns up here as well and breaks the equality.
  list_files(dest, "", &files);
  std::set<std::string> expected = {
      "opt/kv/bin/kavit",
      "opt/kv/share/man/man1/kavit.1",
      "opt/kv/share/man/man5/kavitd.conf.5",
      "opt/kv/share/bash-completion/completions/kavit",
  };
  EXPECT_EQ(expected, files);

  std::string bin = dest + "/opt/kv/bin/kavit";
  struct stat st;
  ASSERT_EQ(0, stat(bin.c_str(), &st));
  EXPECT_TRUE(st.st_mode & S_IXOTH) << std::oct << st.st_mode;
  run_result sections = run({"readelf", "-S", "-W", bin});
  ASSERT_EQ(0, sections.exit_code) << sections.err;
  // Stripping removes .symtab but leaves the dynamic symbols, whose section is .dynsym, so this
  // search does not trip over them.
  EXPECT_EQ(std::string::npos, sections.out.find(".symtab")) << "not stripped";
  EXPECT_EQ(std::string::npos, sections.out.find(".debug_info")) << "not stripped";

  // The installed program is the built one.
  run_result v = run({bin, "--version"});
  EXPECT_EQ(0, v.exit_code);
  // The two are compared by what they print and not byte by byte, since --strip makes the
  // installed copy differ from the built one.
  EXPECT_EQ(run({kavit_binary(), "--version"}).out, v.out);
}

TEST(Install, SystemdUnitsNameTheInstalledProgramAndPassTheVerifier) {
  KAVIT_NEED_TOOL("make", "make");
  temp_dir tmp;
  ASSERT_FALSE(tmp.path.empty());
  // A prefix that exists for real, so that the verifier finds the program
  // and the manual pages the units point to.
  // `make install` with a PREFIX (its install step, on this build), then
  // `make install-systemd` without one: the units name the program where
  // the install put it.
  std::string prefix = tmp / "prefix";
  std::string record = "INSTALL_RECORD=" + (tmp / "installed-prefix");
  run_options slow;
  slow.timeout_seconds = 120;
  run_result installed = run({"make", "-s", "-C", KAVIT_SOURCE_DIR, "install-built",
                              "PREFIX=" + prefix, "RELEASE_DIR=" + std::string(KAVIT_BUILD_DIR),
                              "CMAKE=" + std::string(KAVIT_CMAKE_COMMAND), record},
                             slow);
  ASSERT_EQ(0, installed.exit_code) << installed.out << installed.err;
  ASSERT_TRUE(exists(prefix + "/bin/kavit"));
  std::string units = tmp / "stage/units";
  run_result r = run({"make", "-s", "-C", KAVIT_SOURCE_DIR, "install-systemd", "UNITDIR=/units",
                      "DESTDIR=" + (tmp / "stage"), record});
  ASSERT_EQ(0, r.exit_code) << r.out << r.err;
  EXPECT_EQ("", r.err);  // the program is where the units say

  std::set<std::string> files;
  list_files(tmp / "stage", "", &files);
  EXPECT_EQ((std::set<std::string>{"units/kavitd.service", "units/kavitd.socket",
                                   "units/kavitd@.service"}),
            files);
  std::string standalone = read_file(units + "/kavitd.service");
  std::string per_connection = read_file(units + "/kavitd@.service");
  std::string socket = read_file(units + "/kavitd.socket");
  EXPECT_NE(std::string::npos,
            standalone.find("ExecStart=" + prefix + "/bin/kavit --daemon --no-detach\n"));
  EXPECT_NE(std::string::npos, standalone.find("ExecReload=/bin/kill -HUP $MAINPID\n"));
  EXPECT_NE(std::string::npos,
            per_connection.find("ExecStart=-" + prefix + "/bin/kavit --daemon\n"));
  EXPECT_NE(std::string::npos, per_connection.find("StandardInput=socket\n"));
  EXPECT_NE(std::string::npos, socket.find("Accept=yes\n"));
  EXPECT_NE(std::string::npos, socket.find("ListenStream=873\n"));
  for (const std::string& u : {standalone, per_connection, socket})
    EXPECT_EQ(std::string::npos, u.find('@' + std::string("BINDIR@")));

  KAVIT_NEED_TOOL("systemd-analyze", "systemd");
  run_options o;
  o.env = {"MANPATH=" + prefix + "/share/man"};
  o.cwd = units;
  run_result verify = run(
      {"systemd-analyze", "verify", "./kavitd.service", "./kavitd.socket", "./kavitd@.service"}, o);
  EXPECT_EQ(0, verify.exit_code) << verify.out << verify.err;
  EXPECT_EQ("", verify.out + verify.err);

  // Both services run the daemon in a sandbox rated at most 6.0 ("OK" or
  // better) by systemd's own analysis.
  for (const char* unit : {"./kavitd.service", "./kavitd@.service"}) {
    run_result score = run({"systemd-analyze", "security", "--offline=true", unit}, o);
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(score.out, m, std::regex("Overall exposure level for [^:]+: ([0-9.]+)")))
        << unit << ": " << score.out << score.err;
    EXPECT_LE(std::stod(m[1]), 6.0) << unit << ": " << score.out;
  }
}

// The words of the ExecStart= line of a unit file, without systemd's "-"
// prefix.
std::vector<std::string> exec_start_words(const std::string& unit) {
  std::vector<std::string> words;
  // The newline in front ties the match to the start of a line, so a commented-out ExecStart is
  // passed over. It also counts towards the 11 characters skipped below.
  size_t at = unit.find("\nExecStart=");
  if (at == std::string::npos) return words;
  size_t start = at + 11;
  // On a last line without a newline, find gives npos. The length is then larger than what is
  // left, and substr stops at the end of the text.
  std::string line = unit.substr(start, unit.find('\n', start) - start);
  if (!line.empty() && line[0] == '-') line.erase(0, 1);
  // Words are split at white space alone, with no regard to quotes, so a prefix containing a blank
  // would come apart.
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// The stand-alone service's command, as systemd runs it (ExecStart=, and
// ExecReload='s signal after a log rotation), plus a --config and a free
// --port for the test: it starts, serves a listing, opens its moved log
// file again on the reload's SIGHUP and ends on SIGTERM.
TEST(Install, ServiceUnitsCommandStartsTheDaemonAndReloadReopensTheLog) {
  temp_dir tmp;
  ASSERT_FALSE(tmp.path.empty());
  std::string prefix = tmp / "prefix";
  ASSERT_EQ(0, install_into("", prefix).exit_code);
  run_result made = run({"make", "-s", "-C", KAVIT_SOURCE_DIR, "install-systemd",
                         "PREFIX=" + prefix, "UNITDIR=" + (tmp / "units")});
  ASSERT_EQ(0, made.exit_code) << made.out << made.err;
  std::string unit = read_file(tmp / "units/kavitd.service");
  std::vector<std::string> command = exec_start_words(unit);
  ASSERT_EQ((std::vector<std::string>{prefix + "/bin/kavit", "--daemon", "--no-detach"}), command);
  ASSERT_NE(std::string::npos, unit.find("\nExecReload=/bin/kill -HUP $MAINPID\n"));

  make_dir(tmp / "pub", 0755, 0);
  std::string log_path = tmp / "kavitd.log";
  write_file(tmp / "kavitd.conf",
             "log file = " + log_path + "\nlock file = " + (tmp / "kavitd.lock") +
                 "\n[pub]\n  path = " + (tmp / "pub") + "\n  comment = from the unit\n",
             0644, 0);
  command.push_back("--config=" + (tmp / "kavitd.conf"));
  pid_t pid = -1;
  int port = -1;
  for (int attempt = 0; attempt < 5 && pid < 0; attempt++) {
    port = free_port();
    std::vector<std::string> args = command;
    args.push_back("--port=" + std::to_string(port));
    pid_t started = spawn(args, tmp / "daemon.out");
    ASSERT_GT(started, 0);
    bool died = false;
    int status = 0;
    if (wait_listening(port, started, 10000, &died, &status)) {
      pid = started;
    } else if (!died) {
      stop_pid(started);
    }
  }
  ASSERT_GT(pid, 0) << read_file(tmp / "daemon.out");
  struct stopper {
    pid_t pid;
    ~stopper() { stop_pid(pid); }
  } stop{pid};

  run_result listing = run({kavit_binary(), "--port=" + std::to_string(port), "127.0.0.1::"});
  EXPECT_EQ(0, listing.exit_code) << listing.err;
  EXPECT_EQ("pub            \tfrom the unit\n", listing.out);

  for (int i = 0; i < 500 && read_file(log_path).find("starting\n") == std::string::npos; i++) {
    usleep(10000);
  }
  ASSERT_EQ(0, rename(log_path.c_str(), (log_path + ".1").c_str()));
  ASSERT_EQ(0, run({"/bin/kill", "-HUP", std::to_string(pid)}).exit_code);
  for (int i = 0; i < 500 && !exists(log_path); i++) usleep(10000);
  EXPECT_TRUE(exists(log_path));

  kill(pid, SIGTERM);
  bool timed_out = false;
  int status = bounded_wait(pid, 10, &timed_out);
  stop.pid = -1;
  EXPECT_FALSE(timed_out);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The super-server form: systemd-socket-activate plays kavitd.socket (it
// accepts each connection and starts the per-connection unit's command with
// the connection on standard input), on a free loopback port.  The command
// is the installed kavitd@.service's ExecStart line, plus a --config for the
// test's modules, since /etc/kavitd.conf is not the test's to write.
TEST(Install, SocketUnitsCommandServesAListingAndADownloadUnderASuperServer) {
  KAVIT_NEED_TOOL("systemd-socket-activate", "systemd");
  if (geteuid() != 0) GTEST_SKIP() << "a module's root change needs the superuser";
  temp_dir tmp;
  ASSERT_FALSE(tmp.path.empty());
  std::string prefix = tmp / "prefix";
  ASSERT_EQ(0, install_into("", prefix).exit_code);
  run_result made = run({"make", "-s", "-C", KAVIT_SOURCE_DIR, "install-systemd",
                         "PREFIX=" + prefix, "UNITDIR=" + (tmp / "units")});
  ASSERT_EQ(0, made.exit_code) << made.out << made.err;
  std::vector<std::string> command = exec_start_words(read_file(tmp / "units/kavitd@.service"));
  ASSERT_EQ((std::vector<std::string>{prefix + "/bin/kavit", "--daemon"}), command);

  make_dir(tmp / "pub", 0755, 0);
  write_file(tmp / "pub/a.txt", "alpha\n");
  write_file(tmp / "pub/sub/b.bin", random_bytes(100000, 3));
  std::string conf = tmp / "kavitd.conf";
  write_file(conf,
             "log file = " + (tmp / "kavitd.log") + "\n" + "lock file = " + (tmp / "kavitd.lock") +
                 "\nmax connections = 4\nuid = 0\ngid = 0\n[pub]\n  path = " + (tmp / "pub") +
                 "\n  comment = socket activated\n",
             0644, 0);
  command.push_back("--config=" + conf);

  // The super-server, in its own process group, stopped by its pid.
  pid_t server = -1;
  int port = -1;
  std::string err_path = tmp / "activate.err";
  // Another process can take the port between free_port() and the moment the server binds it, so
  // each attempt asks for a new one.
  for (int attempt = 0; attempt < 5 && server < 0; attempt++) {
    port = free_port();
    pid_t pid = fork();
    if (pid == 0) {
      std::vector<std::string> args = {"systemd-socket-activate", "--inetd", "-a", "-l",
                                       "127.0.0.1:" + std::to_string(port)};
      args.insert(args.end(), command.begin(), command.end());
      exec_test_server(args, err_path);
    }
    ASSERT_GT(pid, 0);
    // With a group of its own, the child and the processes it starts for connections can be
    // signalled together through -pid, without reaching the test itself.
    setpgid(pid, pid);
    // Waits up to about five seconds, 500 rounds of 10 ms, for the server to say that it listens.
    // A client started before that would be refused.
    for (int i = 0; i < 500; i++) {
      if (read_file(err_path).find("Listening on") != std::string::npos) {
        server = pid;
        break;
      }
      int status;
      if (waitpid(pid, &status, WNOHANG) == pid) break;  // lost the port
      usleep(10000);
    }
    if (server < 0) {
      kill(-pid, SIGKILL);
      bool t;
      bounded_wait(pid, 5, &t);
    }
  }
  ASSERT_GT(server, 0) << read_file(err_path);
  // A destructor does the stopping because a failing ASSERT returns from the test at once. It is
  // declared after tmp and so runs before tmp is destroyed. The assertion above must come first:
  // with a pid of -1, the kill would go to process 1.
  struct stop_server {
    pid_t pid;
    ~stop_server() {
      kill(-pid, SIGTERM);
      bool t;
      bounded_wait(pid, 5, &t);
    }
  } stopper{server};

  std::string port_arg = "--port=" + std::to_string(port);
  run_result listing = run({kavit_binary(), port_arg, "127.0.0.1::"});
  EXPECT_NE(std::string::npos, listing.out.find("pub            \tsocket activated\n"))
      << listing.out << listing.err;

  run_result got = run({kavit_binary(), port_arg, "-a", "127.0.0.1::pub/", tmp / "got"});
  EXPECT_EQ(0, got.exit_code) << got.err;
  EXPECT_EQ("", compare_trees(snapshot(tmp / "pub"), snapshot(tmp / "got"),
                              CMP_ARCHIVE & ~CMP_DIR_TIMES));
  // The log file is named in the test's own configuration, so this line also shows that the
  // server's command read that file.
  EXPECT_NE(std::string::npos, read_file(tmp / "kavitd.log").find("kavit on pub/ from "))
      << read_file(tmp / "kavitd.log");
}

TEST(ManPages, PassTheCheckerAndRenderWithTheVersion) {
  KAVIT_NEED_TOOL("groff", "groff-base");
  KAVIT_NEED_TOOL("man", "man-db");
  std::string version = program_version();
  ASSERT_FALSE(version.empty());
  for (const char* page : {"kavit.1", "kavitd.conf.5"}) {
    SCOPED_TRACE(page);
    std::string path = built_page(page);
    ASSERT_TRUE(exists(path));
    // -ww turns on all warnings and -z suppresses the formatted page, so whatever is printed is a
    // complaint.
    run_result check = run({"groff", "-man", "-Tutf8", "-ww", "-z", path});
    EXPECT_EQ(0, check.exit_code);
    EXPECT_EQ("", check.out + check.err);

    run_options o;
    // The fixed width keeps line breaks independent of the terminal. The second variable turns off
    // man-db's system call filter.
    o.env = {"MANWIDTH=100", "MAN_DISABLE_SECCOMP=1"};
    run_result shown = run({"man", "-l", path}, o);
    EXPECT_EQ(0, shown.exit_code) << shown.err;
    EXPECT_EQ("", shown.err);
    EXPECT_NE(std::string::npos, shown.out.find("NAME")) << shown.out;
    EXPECT_NE(std::string::npos, shown.out.find("kavit " + version)) << "version in the footer";
    EXPECT_EQ(std::string::npos, shown.out.find("@PROJECT_VERSION@"));
  }
}

TEST(ManPages, DocumentEveryOptionAndTheCompletionOffersEveryOne) {
  std::set<std::string> listed = help_options();
  ASSERT_GT(listed.size(), 40u) << "the --help text changed shape";
  std::set<std::string> all = listed;
  all.insert(kUnlisted.begin(), kUnlisted.end());

  // The manual describes each option in a .TP item whose tag line names it
  // (a minus written as \-).
  std::string page = read_file(built_page("kavit.1"));
  std::set<std::string> documented;
  std::istringstream lines(page);
  bool tag = false;
  static const std::regex option_re("\\\\-\\\\-([a-z][a-z\\\\-]*[a-z])");
  for (std::string line; std::getline(lines, line);) {
    if (tag) {
      for (std::sregex_iterator i(line.begin(), line.end(), option_re), e; i != e; ++i)
        documented.insert("--" + std::regex_replace((*i)[1].str(), std::regex("\\\\-"), "-"));
    }
    tag = line == ".TP";
  }
  for (const std::string& o : all)
    EXPECT_EQ(1u, documented.count(o)) << o << ": no entry in kavit.1";
  EXPECT_EQ(all, completion_options());

  // Every option the completion offers is one the program accepts, with a
  // value where it takes one.
  std::string text = read_file(std::string(KAVIT_SOURCE_DIR) + "/dist/bash-completion/kavit");
  const std::set<std::string> numeric = {"--block-size", "--timeout", "--port"};
  for (const std::string& o : completion_options()) {
    std::string arg = o;
    if (text.find(o + "=") != std::string::npos) arg += numeric.count(o) ? "=1024" : "=/dev/null";
    run_result r = run({kavit_binary(), arg, "--version"});
    EXPECT_EQ(0, r.exit_code) << arg << ": " << r.err;
  }
}

// Runs the completion function on a command line whose last word is being
// completed, in a fresh bash; returns the candidates, one a line.
std::string complete_words(const std::vector<std::string>& words, const std::string& cwd) {
  std::string script = "source " +
                       shell_quote(std::string(KAVIT_SOURCE_DIR) + "/dist/bash-completion/kavit") +
                       "; COMP_WORDS=(";
  for (auto& w : words) script += shell_quote(w) + " ";
  script += "); COMP_CWORD=" + std::to_string(words.size() - 1) +
            "; _kavit 2>/dev/null; printf '%s\\n' \"${COMPREPLY[@]}\" | LC_ALL=C sort";
  run_options o;
  o.cwd = cwd;
  run_result r = run({"bash", "--norc", "--noprofile", "-c", script}, o);
  return r.exit_code == 0 ? r.out : "<bash failed: " + r.err + ">";
}

TEST(Completion, OffersOptionsAndTheRightKindOfArgument) {
  KAVIT_NEED_TOOL("bash", "bash");
  temp_dir tmp;
  ASSERT_FALSE(tmp.path.empty());
  mkdirs(tmp / "sub");
  write_file(tmp / "patterns", "*.o\n");
  write_file(tmp / "patch", "x");
  // The "=" is a word of its own because bash splits the command line there. The folder holds two
  // files and one directory sharing few first letters, so the rows tell apart arguments completed
  // as files from those completed as directories.
  struct row {
    std::vector<std::string> words;
    std::string expected;
  } rows[] = {
      {{"kavit", "--del"}, "--delete\n"},
      {{"kavit", "--exclude-f"}, "--exclude-from=\n"},
      {{"kavit", "--no-d"}, "--no-detach\n"},
      {{"kavit", "--ti"}, "--timeout=\n--times\n"},
      {{"kavit", "-a", "--exclude-from", "=", "pat"}, "patch\npatterns\n"},
      {{"kavit", "--exclude-from", "=", ""}, "patch\npatterns\nsub\n"},
      {{"kavit", "--config", "pa"}, "patch\npatterns\n"},
      {{"kavit", "-T", ""}, "sub\n"},
      {{"kavit", "--temp-dir", "=", "s"}, "sub\n"},
      {{"kavit", "--block-size", "="}, "\n"},
      {{"kavit", "-av", "pa"}, "patch\npatterns\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(join(r.words));
    EXPECT_EQ(r.expected, complete_words(r.words, tmp.path));
  }
  // A remote shell is a command on PATH.
  std::string shells = complete_words({"kavit", "--rsh", "=", "bas"}, tmp.path);
  // The newline put in front lets the first candidate match as a whole line too, and a longer name
  // that begins with "bash" does not count.
  EXPECT_NE(std::string::npos, ("\n" + shells).find("\nbash\n")) << shells;
}

// Through readline, as a user presses TAB: an interactive bash on a
// terminal, with the completion loaded and kavit a function that prints its
// arguments.  Returns what the shell printed, once a line in angle brackets
// has come (or after a bound).
std::string type_into_bash(const std::string& cwd, const std::string& keys) {
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    setenv("INPUTRC", "/dev/null", 1);
    setenv("TERM", "dumb", 1);
    setenv("PS1", "$ ", 1);
    execlp("bash", "bash", "--norc", "--noprofile", "-i", static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid < 0) return "<forkpty failed>";
  std::string setup = "source " +
                      shell_quote(std::string(KAVIT_SOURCE_DIR) + "/dist/bash-completion/kavit") +
                      "; kavit() { printf '<%s>\\n' \"$@\"; }\n";
  std::string out;
  auto read_for = [&](int ms, const std::string& until) {
    int64_t deadline = now_ms() + ms;
    while (now_ms() < deadline && (until.empty() || out.find(until) == std::string::npos)) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  };
  if (write(master, setup.data(), setup.size()) < 0) return "<write failed>";
  // Each key waits for the shell's echo of what came before it, so that
  // readline has read it (a TAB typed ahead is still a TAB, but the order
  // of the echoes is then what is checked).
  for (char c : keys) {
    if (write(master, &c, 1) != 1) break;
    if (c == '\n') read_for(10000, ">\r\n");
  }
  read_for(10000, ">\r\n");
  kill(pid, SIGKILL);
  bool t;
  bounded_wait(pid, 5, &t);
  close(master);
  return out;
}

TEST(Completion, AnOptionWithAnEqualsSignGoesOnWithAFileName) {
  KAVIT_NEED_TOOL("bash", "bash");
  temp_dir tmp;
  ASSERT_FALSE(tmp.path.empty());
  write_file(tmp / "patterns", "*.o\n");
  std::string out = type_into_bash(tmp.path, "kavit --exclude-f\tpat\t\n");
  EXPECT_NE(std::string::npos, out.find("<--exclude-from=patterns>\r\n")) << out;
}

// scripts/install-deps.sh against stand-in dpkg-query and apt-get on PATH:
// what it asks for, as root and as another user.
struct deps_script {
  temp_dir tmp;
  std::string bin;

  // missing: the packages the stand-in dpkg-query reports as not installed
  // (until the stand-in apt-get installs them).
  explicit deps_script(const std::string& missing) {
    bin = tmp / "bin";
    mkdirs(bin);
    chmod(tmp.path.c_str(), 0755);
    write_file(tmp / "missing", missing);
    write_file(bin + "/dpkg-query",
               "#!/bin/sh\n"
               "pkg=$3\n"
               "if grep -qx \"$pkg\" " +
                   (tmp / "missing") +
                   "; then\n"
                   "  echo 'unknown ok not-installed'\n"
                   "else\n"
                   "  echo 'install ok installed'\n"
                   "fi\n",
               0755);
    write_file(bin + "/apt-get",
               "#!/bin/sh\n"
               "echo \"apt-get $*\" >>" +
                   (tmp / "apt.log") +
                   "\n"
                   "[ \"$1\" = install ] && : >" +
                   (tmp / "missing") +
                   "\n"
                   "exit 0\n",
               0755);
  }

  run_result run_script(const std::vector<std::string>& args, const std::string& as_user = "") {
    std::vector<std::string> argv;
    if (!as_user.empty())
      argv = {"setpriv", "--reuid=" + as_user, "--regid=" + as_user, "--clear-groups"};
    argv.push_back("bash");
    argv.push_back(std::string(KAVIT_SOURCE_DIR) + "/scripts/install-deps.sh");
    argv.insert(argv.end(), args.begin(), args.end());
    run_options o;
    o.cwd = tmp.path;
    o.env = {"PATH=" + bin + ":/usr/bin:/bin"};
    return run(argv, o);
  }
};

TEST(InstallDeps, AsRootInstallsExactlyWhatIsMissing) {
  if (geteuid() != 0) GTEST_SKIP() << "the root path needs root";
  deps_script d("libdeflate-dev\nopenssh-server\n");
  run_result r = d.run_script({});
  EXPECT_EQ(0, r.exit_code) << r.out << r.err;
  const std::string calls =
      "apt-get update -q\napt-get install -y --no-install-recommends libdeflate-dev "
      "openssh-server\n";
  // Comparing the whole log checks the order, update before install, and that there was no further
  // call.
  EXPECT_EQ(calls, read_file(d.tmp / "apt.log"));
  // Nothing missing now: no apt-get at all.
  r = d.run_script({"test"});
  EXPECT_EQ(0, r.exit_code);
  EXPECT_NE(std::string::npos, r.out.find("are installed")) << r.out;
  // The log is only ever appended to, so unchanged text means that the second run made no call.
  EXPECT_EQ(calls, read_file(d.tmp / "apt.log"));
}

TEST(InstallDeps, AnotherUserIsShownTheCommandAndNothingRuns) {
  KAVIT_NEED_TOOL("setpriv", "util-linux");
  if (geteuid() != 0) GTEST_SKIP() << "changing to another user needs root";
  deps_script d("openssh-server\n");
  run_result r = d.run_script({}, "65534");
  EXPECT_EQ(1, r.exit_code) << r.out << r.err;
  EXPECT_NE(std::string::npos,
            r.err.find("\n  apt-get update && apt-get install -y --no-install-recommends "
                       "openssh-server\n"))
      << r.err;
  EXPECT_FALSE(exists(d.tmp / "apt.log"));
}

TEST(InstallDeps, TheBuildGroupIsPartOfTheTestGroup) {
  deps_script d("");
  run_result build = d.run_script({"--list", "build"});
  run_result test = d.run_script({"--list"});
  ASSERT_EQ(0, build.exit_code);
  ASSERT_EQ(0, test.exit_code);
  std::set<std::string> b, t;
  std::istringstream bs(build.out), ts(test.out);
  for (std::string w; bs >> w;) b.insert(w);
  for (std::string w; ts >> w;) t.insert(w);
  EXPECT_TRUE(b.count("g++") && b.count("cmake") && b.count("ninja-build")) << build.out;
  // std::includes needs both ranges sorted, which the sets see to.
  EXPECT_TRUE(std::includes(t.begin(), t.end(), b.begin(), b.end()));
  EXPECT_TRUE(t.count("openssh-server") && t.count("libdeflate-dev")) << test.out;
  EXPECT_EQ(2, d.run_script({"bogus"}).exit_code);
}

}  // namespace
}  // namespace e2e
