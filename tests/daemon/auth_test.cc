/*
 * Checks the daemon's challenge-response login from both ends. The digest helpers are compared
 * with fixed vectors and with auth_response, which computes the answer separately, so a mistake
 * shared by make_response and the daemon still shows. The AuthServer fixture writes a config and a
 * secrets file with configure(), which must come before run(); run() then plays auth_server here
 * against a forked client over a socket pair. The SecretsReader tests call the file reader
 * directly to reach failed reads and odd file types. AuthClient covers the answering side, with
 * the password taken from the environment.
 */
#include "daemon/auth.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon/params.h"
#include "e2e/auth_answer.h"
#include "e2e/e2e_util.h"
#include "io/channel.h"
#include "run/settings.h"
#include "support/temp_dir.h"
#include "support/util.h"

namespace kavit {
namespace {

// The response computed from the outside: MD4 of four zero bytes, the
// password and the challenge text.
using e2e::auth_response;

// The text carries no '=' padding: 16 bytes are 128 bits, which take 22 characters of six bits,
// and 4 bytes take 6.
TEST(Base64, Vectors) {
  struct row {
    std::string in;
    const char* out;
  } rows[] = {
      {std::string(16, '\0'), "AAAAAAAAAAAAAAAAAAAAAA"},
      {"abc", "YWJj"},
      {"a", "YQ"},
      {"ab", "YWI"},
      {"", ""},
      {"\xff\xfe\xfd\xfc", "//79/A"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.out);
    char out[32];
    // Filling the buffer first makes a missing terminator visible: EXPECT_STREQ would run on into
    // the x's. This matters most for the empty input, where the terminator is all there is to
    // write.
    memset(out, 'x', sizeof out);
    base64_encode(reinterpret_cast<const uint8_t*>(r.in.data()), r.in.size(), out);
    EXPECT_STREQ(out, r.out);
  }
}

TEST(Challenge, ResponseMatchesIndependentDigests) {
  // Computed with a general-purpose MD4 over "\0\0\0\0secretABCDEFGHIJKLMNOPQRSTUV".
  EXPECT_EQ(make_response("secret", "ABCDEFGHIJKLMNOPQRSTUV"), "aD8a6xawH/6mu5830z+42B");
  // 4 + 38 + 22 = 64 bytes: the digest is the unpadded state.  200
  // characters: no cut at 99.
  for (size_t len : {0, 1, 38, 39, 99, 100, 200}) {
    SCOPED_TRACE(len);
    std::string password(len, 'p');
    EXPECT_EQ(make_response(password, "0123456789abcdefghijkl"),
              auth_response(password, "0123456789abcdefghijkl"));
  }
  // Two passwords that differ only in their 100th character must give different responses; a cut
  // at 99 would make them equal.
  EXPECT_NE(make_response(std::string(100, 'p'), "x"), make_response(std::string(99, 'p'), "x"));
}

// Both calls pass the same address, so the challenge has to depend on something besides the peer.
TEST(Challenge, FreshEachTime) {
  uint8_t a[16], b[16];
  ASSERT_TRUE(make_challenge("127.0.0.1", a));
  ASSERT_TRUE(make_challenge("127.0.0.1", b));
  EXPECT_NE(memcmp(a, b, 16), 0);
}

// Holds the paths and the helpers for one daemon-side login. The options and the io layer's state
// are global to the process, so they are reset before each test and the io state again after it.
class AuthServer : public testing::Test {
 protected:
  void SetUp() override {
    opt = settings{};
    io_reset_state();
  }
  void TearDown() override { io_reset_state(); }

  // Writes a config with the single module m and loads it, replacing what an earlier call set up.
  // An empty auth_users leaves that line out altogether, and with_secrets_file false does the same
  // for the secrets line, in which case secrets and mode go unused.
  void configure(const std::string& auth_users, const std::string& secrets, mode_t mode,
                 bool with_secrets_file = true) {
    std::string conf = "[m]\npath = /\n";
    if (!auth_users.empty()) conf += "auth users = " + auth_users + "\n";
    if (with_secrets_file) {
      conf += "secrets file = " + secrets_ + "\n";
      kavit_test::write_file(secrets_, secrets, mode);
      // Rows reuse the same path, and a mode given at creation is subject to the umask and has no
      // effect on an existing file. chmod sets the exact bits, so that 0602, for instance, really
      // is writable by others.
      chmod(secrets_.c_str(), mode);
    }
    kavit_test::write_file(conf_, conf);
    message_list messages;
    ASSERT_EQ(load_config(conf_.c_str(), false, &messages), 1);
  }

  // A scripted client in a child: reads the challenge line and answers with
  // answer_line, where "%R" stands for the response to password computed
  // independently.  Then the daemon side runs here.
  std::optional<std::string> run(const std::string& answer_line, const std::string& password,
                                 std::string* reason, std::string* challenge_seen = nullptr) {
    int sv[2];
    // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void.
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    int report[2];
    EXPECT_EQ(pipe(report), 0);
    pid_t pid = fork();
    if (pid == 0) {
      // The child must drop its copy of the daemon's end. Otherwise its read below would never see
      // end of file when the daemon closes without sending a challenge.
      close(sv[0]);
      close(report[0]);
      std::string line;
      char c;
      while (read(sv[1], &c, 1) == 1 && c != '\n') line += c;
      // A line that lacks the leader gives an empty challenge; the line itself is still reported
      // to the parent, whose checks then show what was sent.
      std::string challenge =
          line.rfind(AUTH_LEADER, 0) == 0 ? line.substr(strlen(AUTH_LEADER)) : "";
      std::string answer = answer_line;
      size_t r = answer.find("%R");
      if (r != std::string::npos) answer.replace(r, 2, auth_response(password, challenge));
      // An empty line means the daemon closed without asking. Writing then would hit a closed
      // socket and, by default, kill the child with SIGPIPE before it could report.
      if (!line.empty()) {
        if (write(sv[1], answer.data(), answer.size()) < 0) _exit(2);
      }
      if (write(report[1], line.data(), line.size()) < 0) _exit(2);
      _exit(0);
    }
    // The parent gives up the child's ends at once: the daemon side can then see the client go
    // away, and the report loop below can reach end of file.
    close(sv[1]);
    close(report[1]);
    set_nonblocking(sv[0]);
    std::optional<std::string> user = auth_server(sv[0], 0, "127.0.0.1", AUTH_LEADER, reason);
    // This has to come before the report is read. When no challenge was sent, the child is still
    // waiting on the socket, and this close is what lets it finish; reading the report first would
    // leave both sides waiting.
    close(sv[0]);
    std::string seen;
    char buf[256];
    ssize_t n;
    while ((n = read(report[0], buf, sizeof buf)) > 0) seen.append(buf, static_cast<size_t>(n));
    close(report[0]);
    int status = 0;
    // The child is reaped only after its report has been drained, so it cannot be stuck on a full
    // pipe while the parent waits for it.
    waitpid(pid, &status, 0);
    if (challenge_seen != nullptr) *challenge_seen = seen;
    return user;
  }

  kavit_test::temp_dir tmp_;
  std::string conf_ = tmp_ / "kavitd.conf";
  std::string secrets_ = tmp_ / "secrets";
};

TEST_F(AuthServer, SecretsFilesAndAnswers) {
  // Longer than 99 characters, so one row can show that all 150 count and another that a client
  // using only the first 99 is refused.
  std::string long_password(150, 'L');
  // Each row is a full login with its own files. In the overlong row, 1023 x's stand before
  // "alice:pw", so a reader taking lines in pieces of 1023 characters would mistake the rest for
  // an entry. The row with a NUL byte gives its length, 9, because a plain literal would end at
  // the NUL.
  struct row {
    const char* what;
    std::string users;
    std::string secrets;
    mode_t mode;
    std::string answer;
    std::string password;
    const char* accepted;  // null for a refusal
    // Part of the expected reason, compared only when the login is refused.
    const char* reason;
  } rows[] = {
      {"right password", "alice bob", "alice:pw\n", 0600, "alice %R\n", "pw", "alice", ""},
      {"group may read", "alice", "alice:pw\n", 0640, "alice %R\n", "pw", "alice", ""},
      {"wrong password", "alice", "alice:pw\n", 0600, "alice %R\n", "px", nullptr,
       "wrong password for user alice"},
      {"not in auth users", "bob", "alice:pw\nbob:x\n", 0600, "alice %R\n", "pw", nullptr,
       "not in the module's auth users"},
      {"user names are exact", "alice", "alice:pw\n", 0600, "Alice %R\n", "pw", nullptr,
       "not in the module's auth users"},
      {"no entry", "alice,carol", "alice:pw\n", 0600, "carol %R\n", "pw", nullptr,
       "no entry for user carol"},
      {"last line without newline", "alice", "bob:x\nalice:pw", 0600, "alice %R\n", "pw", "alice",
       ""},
      {"colon in password", "alice", "alice:p:w\n", 0600, "alice %R\n", "p:w", "alice", ""},
      {"first entry wins", "alice", "alice:one\nalice:two\n", 0600, "alice %R\n", "two", nullptr,
       "wrong password"},
      {"comment line", "alice", "#alice:pw\n", 0600, "alice %R\n", "pw", nullptr, "no entry"},
      {"line without colon", "alice", "alice\n", 0600, "alice %R\n", "", nullptr, "no entry"},
      {"carriage returns dropped", "alice", "alice:pw\r\n", 0600, "alice %R\n", "pw", "alice", ""},
      {"rest of an overlong line is no entry", "alice", std::string(1023, 'x') + "alice:pw\n", 0600,
       "alice %R\n", "pw", nullptr, "no entry"},
      {"entry after an overlong line", "alice", std::string(3000, 'x') + "\nalice:pw\n", 0600,
       "alice %R\n", "pw", "alice", ""},
      {"whole long password", "alice", "alice:" + long_password + "\n", 0600, "alice %R\n",
       long_password, "alice", ""},
      {"long password cut by the client", "alice", "alice:" + long_password + "\n", 0600,
       "alice %R\n", long_password.substr(0, 99), nullptr, "wrong password"},
      {"others may read", "alice", "alice:pw\n", 0644, "alice %R\n", "pw", nullptr,
       "must not be readable or writable by others"},
      {"others may write", "alice", "alice:pw\n", 0602, "alice %R\n", "pw", nullptr,
       "must not be readable or writable by others"},
      {"answer without response", "alice", "alice:pw\n", 0600, "alice\n", "pw", nullptr,
       "malformed answer"},
      {"answer with a NUL byte", "alice", "alice:pw\n", 0600, std::string("alice \0x\n", 9), "pw",
       nullptr, "not a line of text"},
      {"empty password", "alice", "alice:\n", 0600, "alice %R\n", "", "alice", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    configure(r.users, r.secrets, r.mode);
    std::string reason;
    std::string seen;
    std::optional<std::string> user = run(r.answer, r.password, &reason, &seen);
    // The challenge is expected in every row, even where the secrets file is unusable or the user
    // is not listed: the client is asked first and refused afterwards. The reported line has lost
    // its newline, so the size is just leader plus challenge.
    EXPECT_EQ(seen.rfind(AUTH_LEADER, 0), 0u) << seen;
    EXPECT_EQ(seen.size(), strlen(AUTH_LEADER) + CHALLENGE_TEXT_LENGTH);
    if (r.accepted != nullptr) {
      ASSERT_TRUE(user.has_value()) << reason;
      EXPECT_EQ(*user, r.accepted);
    } else {
      EXPECT_FALSE(user.has_value());
      EXPECT_NE(reason.find(r.reason), std::string::npos) << reason;
    }
  }
}

// A module without auth users lets the client in under an empty name. That is a value, unlike the
// empty optional that means refusal, and nothing is sent to the client.
TEST_F(AuthServer, NoAuthUsersNoExchange) {
  configure("", "alice:pw\n", 0600);
  std::string reason, seen;
  std::optional<std::string> user = run("alice %R\n", "pw", &reason, &seen);
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(*user, "");
  EXPECT_EQ(seen, "");
}

TEST_F(AuthServer, MissingSecretsFileAndReplayedAnswer) {
  configure("alice", "", 0600, false);
  std::string reason;
  EXPECT_FALSE(run("alice %R\n", "pw", &reason).has_value());
  EXPECT_NE(reason.find("no secrets file"), std::string::npos);

  // An answer recorded for one challenge is useless for the next one.
  configure("alice", "alice:pw\n", 0600);
  std::string first_line;
  // Must succeed before going on: first_line then holds the leader that substr() below strips.
  ASSERT_TRUE(run("alice %R\n", "pw", &reason, &first_line).has_value());
  std::string old_challenge = first_line.substr(strlen(AUTH_LEADER));
  // The replay contains no "%R", so run() sends it unchanged although the daemon has issued a new
  // challenge by then.
  std::string replay = "alice " + auth_response("pw", old_challenge) + "\n";
  EXPECT_FALSE(run(replay, "pw", &reason).has_value());
  EXPECT_NE(reason.find("wrong password"), std::string::npos);
}

TEST(SecretsReader, ReadErrorAndOddFilesRefuse) {
  kavit_test::temp_dir tmp;
  std::string path = tmp / "secrets";
  kavit_test::write_file(path, "alice:pw\n", 0600);
  // A descriptor that cannot be read: the entry is never taken from a file
  // that was not read whole.
  int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // Starts non-empty to prove that a failed read clears the caller's string instead of leaving an
  // old password there.
  std::string password = "left over";
  EXPECT_EQ(read_secret(fd, "alice", &password), SECRET_UNREADABLE);
  EXPECT_EQ(password, "");
  close(fd);

  std::string fifo = tmp / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string conf = tmp / "kavitd.conf";
  // A plain open of a FIFO for reading waits for a writer, and there is none here, so a blocking
  // open would hang the test. The config loads with either path; the refusal comes only when the
  // secret is looked up in module 0, the only one.
  for (const std::string& secrets : {fifo, tmp.path()}) {
    SCOPED_TRACE(secrets);
    kavit_test::write_file(conf, "[m]\nauth users = alice\nsecrets file = " + secrets + "\n");
    message_list messages;
    ASSERT_EQ(load_config(conf.c_str(), false, &messages), 1);
    std::string detail;
    EXPECT_EQ(find_secret(0, "alice", &password, &detail), SECRET_UNREADABLE);
    EXPECT_NE(detail.find("is not a regular file"), std::string::npos) << detail;
  }
}

// The whole file is read whoever asks and wherever the entry is: the first
// entry for the user wins, later ones and bad lines after it are passed
// over, and a tail that cannot be read still refuses.
TEST(SecretsReader, ReadsTheWholeFileWhereverTheEntryIs) {
  kavit_test::temp_dir tmp;
  std::string path = tmp / "secrets";
  // Everything here must leave alice's first entry alone: a duplicate, a comment, a line without a
  // colon and an overlong line ending in "alice:four". bob's entry comes last and has no newline,
  // so finding it means getting past all of these.
  std::string tail =
      "alice:two\n#alice:three\nno colon\n" + std::string(3000, 'x') + "alice:four\nbob:b";
  kavit_test::write_file(path, "alice:one\n" + tail, 0600);
  const struct {
    const char* user;
    secret_result result;
    const char* password;
  } rows[] = {
      {"alice", SECRET_FOUND, "one"},
      {"bob", SECRET_FOUND, "b"},
      {"carol", SECRET_NONE, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.user);
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string password;
    EXPECT_EQ(read_secret(fd, r.user, &password), r.result);
    EXPECT_EQ(password, r.password);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    // Seeking by zero returns the current offset without moving it, so it equals the file size
    // only if every byte was consumed. This needs read_secret to leave the descriptor open.
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), st.st_size) << "the file was not read to its end";
    close(fd);
  }

  // The entry arrives, then a read fails (no more data on a socket that is
  // still open): the entry found first does not count.
  int sv[2];
  // With SOCK_NONBLOCK the read after the 16 bytes fails with EAGAIN instead of waiting. sv[1] has
  // to stay open until the call returns, or the reader would see an ordinary end of file and
  // accept the entry.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  std::string data = "alice:one\nbob:b\n";
  ASSERT_EQ(write(sv[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  std::string password = "left over";
  EXPECT_EQ(read_secret(sv[0], "alice", &password), SECRET_UNREADABLE);
  EXPECT_EQ(password, "");
  close(sv[0]);
  close(sv[1]);
}

// Adds nothing; it borrows the resets of the options and io state under a separate suite name.
class AuthClient : public AuthServer {};

TEST_F(AuthClient, AnswersFromTheEnvironment) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  set_nonblocking(sv[0]);
  std::string long_password(300, 'z');
  // The empty password is set, not absent, and still yields an answer. The 300-character one must
  // enter the digest whole, while the response keeps its fixed length of 22 characters.
  for (std::string password : {std::string("pw"), std::string(""), long_password}) {
    SCOPED_TRACE(password.size());
    setenv("KAVIT_PASSWORD", password.c_str(), 1);
    ASSERT_EQ(auth_client(sv[0], "alice", "0123456789abcdefghijkl"), 0);
    // The answer is buffered, and sv[1] is a blocking socket: without the flush the read below
    // could wait forever.
    flush_output();
    char buf[256];
    ssize_t n = read(sv[1], buf, sizeof buf);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)),
              "alice " + auth_response(password, "0123456789abcdefghijkl") + "\n");
  }
  unsetenv("KAVIT_PASSWORD");
  close(sv[0]);
  close(sv[1]);
}

TEST_F(AuthClient, NoUserNameIsRefusedWithAHint) {
  testing::internal::CaptureStderr();
  // The descriptor is -1, so the refusal cannot depend on sending anything. An empty name and a
  // null one are treated alike.
  EXPECT_EQ(auth_client(-1, "", "0123456789abcdefghijkl"), -1);
  EXPECT_EQ(auth_client(-1, nullptr, "0123456789abcdefghijkl"), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("give USER@HOST or set USER"), std::string::npos) << err;
}

}  // namespace
}  // namespace kavit
