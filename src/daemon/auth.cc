#include "daemon/auth.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "daemon/params.h"
#include "delta/md4.h"
#include "io/channel.h"
#include "support/log.h"

namespace kavit {

namespace {

constexpr const char* SEPARATORS = " ,\t";
constexpr size_t SECRET_LINE = 1023;   // characters of a secrets-file line
constexpr size_t TTY_PASSWORD = 4096;  // characters read from the terminal

// clear alone would leave the characters in memory, and a plain memset just before it could be
// optimized away. Only the current size is overwritten, so call this before shortening a string.
void wipe(std::string* s) {
  if (!s->empty()) explicit_bzero(s->data(), s->size());
  s->clear();
}

// MD4 of the seed 0 (four zero bytes) followed by data: the streaming
// checksum of the handshake, before the transfer sets its seed.  A length of
// 4 + data that is a multiple of 64 leaves the digest unpadded, as the
// transfer's stream does.
void seedless_sum(const std::string& data, uint8_t digest[16]) {
  std::string all(4, '\0');
  all += data;
  md4_state state;
  md4_begin(&state);
  // Whole 64-byte blocks go to md4_blocks and the remainder to MDupdate, which counts in bits. The
  // 48-byte challenge block plus 4 seed bytes gives no full block and a rest of 52 bytes, or 416
  // bits.
  size_t full = all.size() / 64;
  md4_blocks(&state, reinterpret_cast<const uint8_t*>(all.data()), full);
  size_t rest = all.size() - full * 64;
  // A password of 38 characters with the 22 of the challenge and the 4 seed bytes makes exactly
  // 64, so MDupdate is not called for it.
  if (rest > 0) {
    MDupdate(&state, reinterpret_cast<const uint8_t*>(all.data()) + full * 64,
             static_cast<uint32_t>(rest * 8));
  }
  copy_strong_sum(&state, reinterpret_cast<char*>(digest));
  wipe(&all);
}

bool random_bytes(uint8_t* out, size_t len) {
  // Both loops share this count, so the device below fills only the part that getrandom did not
  // deliver.
  size_t done = 0;
  while (done < len) {
    ssize_t n = getrandom(out + done, len - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (done == len) return true;
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  while (done < len) {
    ssize_t n = read(fd, out + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  return done == len;
}

bool user_listed(const char* users, const char* user) {
  std::string list(users);
  size_t pos = 0;
  bool found = false;
  while (pos < list.size()) {
    size_t start = list.find_first_not_of(SEPARATORS, pos);
    if (start == std::string::npos) break;
    size_t end = list.find_first_of(SEPARATORS, start);
    if (end == std::string::npos) end = list.size();
    // Names must match a whole token exactly, including case. The loop goes on after a hit, so the
    // full list is walked for listed and unlisted users alike.
    if (list.compare(start, end - start, user) == 0) found = true;
    pos = end;
  }
  return found;
}

// Equal in time that depends only on the expected text's length.
bool equal_constant_time(const std::string& expected, const char* given) {
  // Looking one character beyond the expected length is enough to notice a longer answer without
  // measuring all of it.
  size_t given_len = strnlen(given, expected.size() + 1);
  // volatile keeps the compiler from leaving the loop as soon as a difference is known. A wrong
  // length sets the flag at once, yet the loop still runs to its end.
  volatile unsigned diff = given_len != expected.size() ? 1u : 0u;
  for (size_t i = 0; i < expected.size(); i++) {
    unsigned char g = i < given_len ? static_cast<unsigned char>(given[i]) : 0;
    diff = diff | (static_cast<unsigned char>(expected[i]) ^ g);
  }
  return diff == 0;
}

// Whether the name field of a secrets-file line is the user name, in time
// that depends on the field's length only.
bool names_equal(const char* field, size_t field_len, const char* user, size_t user_len) {
  unsigned diff = field_len != user_len ? 1u : 0u;
  for (size_t i = 0; i < field_len; i++) {
    unsigned char u = i < user_len ? static_cast<unsigned char>(user[i]) : 0;
    diff |= static_cast<unsigned char>(field[i]) ^ u;
  }
  return diff == 0;
}

// printf ignores surplus arguments, so a format with a single %s simply leaves b unused.
std::string formatted(const char* format, const char* a, const char* b = "")
    __attribute__((format(printf, 1, 0)));

std::string formatted(const char* format, const char* a, const char* b) {
  // snprintf cuts a longer message at 1199 characters, so a long path shortens the log text but
  // cannot overrun the buffer.
  char buf[1200];
  snprintf(buf, sizeof buf, format, a, b);
  return buf;
}

// The password typed on the terminal without echo (empty for no answer);
// false when there is no terminal to ask on.
bool read_terminal_password(std::string* answer) {
  std::string& password = *answer;
  password.clear();
  int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct termios saved;
  bool have_termios = tcgetattr(fd, &saved) == 0;
  if (have_termios) {
    struct termios quiet = saved;
    quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHOE | ECHOK | ECHONL));
    tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  const char prompt[] = "Password: ";
  ssize_t ignored = write(fd, prompt, sizeof prompt - 1);
  for (;;) {
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    if (c == '\r') continue;
    if (password.size() < TTY_PASSWORD) password.push_back(c);
  }
  if (have_termios) tcsetattr(fd, TCSAFLUSH, &saved);
  ignored = write(fd, "\n", 1);
  (void)ignored;
  close(fd);
  return true;
}

}  // namespace

void base64_encode(const uint8_t* bytes, size_t count, char* out) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t out_len = (8 * count + 5) / 6;
  memset(out, 0, out_len + 1);
  for (size_t k = 0; k < out_len; k++) {
    size_t bit = k * 6;
    size_t byte = bit / 8;
    unsigned shift = 10 - static_cast<unsigned>(bit % 8);
    unsigned window = static_cast<unsigned>(bytes[byte]) << 8;
    if (byte + 1 < count) window |= bytes[byte + 1];
    out[k] = alphabet[(window >> shift) & 63];
  }
}

bool make_challenge(const char* addr, uint8_t challenge[16]) {
  // The 32-byte block (address text, seconds, microseconds, process id,
  // zeros) followed by 16 random bytes: the time and the pid alone would let a
  // peer predict the next challenge and replay a recorded answer.
  uint8_t block[48];
  memset(block, 0, sizeof block);
  // Longer address text, as IPv6 can have, is cut at 16 bytes so that it does not run into the
  // time stored behind it.
  size_t addr_len = strnlen(addr != nullptr ? addr : "", 16);
  if (addr_len > 0) memcpy(block, addr, addr_len);
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  int32_t sec = static_cast<int32_t>(tv.tv_sec);
  int32_t usec = static_cast<int32_t>(tv.tv_usec);
  int32_t pid = static_cast<int32_t>(getpid());
  memcpy(block + 16, &sec, 4);
  memcpy(block + 20, &usec, 4);
  memcpy(block + 24, &pid, 4);
  if (!random_bytes(block + 32, 16)) return false;
  // The length is passed explicitly because the block contains zero bytes, which would end a C
  // string early.
  seedless_sum(std::string(reinterpret_cast<char*>(block), sizeof block), challenge);
  explicit_bzero(block, sizeof block);
  return true;
}

std::string make_response(const std::string& password, const char* challenge_text) {
  std::string data = password;
  // The text form of the challenge is hashed, not its 16 raw bytes, and it follows the password
  // with no separator.
  data += challenge_text;
  uint8_t digest[16];
  seedless_sum(data, digest);
  wipe(&data);
  char text[CHALLENGE_TEXT_LENGTH + 1];
  base64_encode(digest, 16, text);
  return text;
}

secret_result read_secret(int fd, const char* user, std::string* password) {
  password->clear();
  bool found = false;
  char buf[4096];
  char line[SECRET_LINE + 1];
  size_t len = 0;
  bool overlong = false;  // the rest of a line past SECRET_LINE is being skipped
  secret_result result = SECRET_NONE;

  // Every line gets the same examination, before and after the user's entry
  // and whoever the user is, so that the time of a refusal tells nothing of
  // the file; the first entry for the user still wins.
  const size_t user_len = strlen(user);
  auto finish_line = [&]() {
    line[len] = '\0';
    const char* colon = static_cast<const char*>(memchr(line, ':', len));
    bool entry = !overlong && len > 0 && line[0] != '#' && colon != nullptr;
    size_t name_len = colon != nullptr ? static_cast<size_t>(colon - line) : len;
    bool same = names_equal(line, name_len, user, user_len);
    if (entry && same && !found) {
      password->assign(colon + 1);
      found = true;
    }
    explicit_bzero(line, len);
    len = 0;
    overlong = false;
  };

  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = SECRET_UNREADABLE;
      break;
    }
    if (n == 0) {
      // A last entry without a newline counts.
      if (len > 0) finish_line();
      result = found ? SECRET_FOUND : SECRET_NONE;
      break;
    }
    for (ssize_t i = 0; i < n; i++) {
      char c = buf[i];
      if (c == '\n') {
        finish_line();
      } else if (c == '\r' || overlong) {
        continue;
      } else if (len == SECRET_LINE) {
        // The first SECRET_LINE characters still form the line; the rest is
        // dropped, never read as a line of its own.
        finish_line();
        overlong = true;
      } else {
        line[len++] = c;
      }
    }
  }
  explicit_bzero(buf, sizeof buf);
  explicit_bzero(line, sizeof line);
  if (result != SECRET_FOUND) wipe(password);
  return result;
}

namespace {

// Opens the secrets file and checks what the descriptor names: a regular file
// that others can neither read nor write.  SECRET_FOUND with *fd open when it
// is usable; otherwise the reason in *why and *fd is -1.
secret_result open_secrets_file(const char* file, int* fd, std::string* why) {
  // Not blocking in open: a FIFO named by mistake must not hang the
  // connection before the checks below refuse it.
  *fd = open(file, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  struct stat st;
  secret_result result = SECRET_FOUND;
  if (*fd < 0) {
    *why = formatted("cannot open secrets file %s : %s", file, strerror(errno));
    return SECRET_UNREADABLE;
  }
  if (fstat(*fd, &st) != 0) {
    *why = formatted("cannot stat secrets file %s : %s", file, strerror(errno));
    result = SECRET_UNREADABLE;
  } else if (!S_ISREG(st.st_mode)) {
    *why = formatted("secrets file %s is not a regular file", file);
    result = SECRET_UNREADABLE;
  } else if ((st.st_mode & (S_IROTH | S_IWOTH)) != 0) {
    *why = formatted("secrets file %s must not be readable or writable by others", file);
    result = SECRET_UNSAFE;
  }
  if (result != SECRET_FOUND) {
    close(*fd);
    *fd = -1;
  }
  return result;
}

}  // namespace

secret_result find_secret(int module, const char* user, std::string* password,
                          std::string* detail) {
  password->clear();
  const char* file = mod_secrets_file(module);
  std::string why;
  secret_result result;
  if (file[0] == '\0') {
    why = formatted("no secrets file set for module %s", mod_name(module));
    result = SECRET_NONE;
  } else {
    int fd;
    result = open_secrets_file(file, &fd, &why);
    if (result == SECRET_FOUND) {
      result = read_secret(fd, user, password);
      if (result == SECRET_UNREADABLE) {
        why = formatted("cannot read secrets file %s : %s", file, strerror(errno));
      } else if (result == SECRET_NONE) {
        why = formatted("no entry for user %s in secrets file %s", user, file);
      }
      close(fd);
    }
  }
  if (detail != nullptr) *detail = why;
  return result;
}

std::string secrets_file_problem(int module) {
  if (mod_auth_users(module)[0] == '\0') return std::string();
  const char* file = mod_secrets_file(module);
  if (file[0] == '\0') return formatted("no secrets file set for module %s", mod_name(module));
  int fd;
  std::string why;
  if (open_secrets_file(file, &fd, &why) == SECRET_FOUND) close(fd);
  return why;
}

std::optional<std::string> auth_server(int fd, int module, const char* addr, const char* leader,
                                       std::string* reason) {
  const char* users = mod_auth_users(module);
  // An empty string here means that no login is needed, which callers must keep apart from
  // nullopt, a refusal.
  if (users[0] == '\0') return std::string();
  auto refuse = [&](const std::string& why) -> std::optional<std::string> {
    if (reason != nullptr) *reason = why;
    return std::nullopt;
  };

  uint8_t challenge[16];
  if (!make_challenge(addr, challenge)) {
    return refuse(formatted("no random bytes for the challenge: %s", strerror(errno)));
  }
  char challenge_text[CHALLENGE_TEXT_LENGTH + 1];
  base64_encode(challenge, 16, challenge_text);
  io_printf(fd, "%s%s\n", leader, challenge_text);

  char line[1024];
  if (!read_line(fd, line, sizeof line - 1)) {
    return refuse("the answer to the challenge is not a line of text");
  }
  char user[100];
  char response[30];
  // The widths leave room for the NUL in each buffer. A response cut at 29 characters still fails,
  // because the expected one has 22.
  if (sscanf(line, "%99s %29s", user, response) != 2) {
    explicit_bzero(line, sizeof line);
    return refuse("malformed answer to the challenge");
  }
  explicit_bzero(line, sizeof line);

  // The same work whatever fails: the file is read and a response computed
  // for a user who is not listed or has no entry too.
  bool listed = user_listed(users, user);
  std::string secret;
  std::string detail;
  secret_result found = find_secret(module, user, &secret, &detail);
  // Without an entry the secret is empty and this is the response for an empty password. A client
  // sending just that is still refused by the test of found below.
  std::string expected = make_response(secret, challenge_text);
  wipe(&secret);
  bool response_ok = equal_constant_time(expected, response);
  explicit_bzero(response, sizeof response);
  wipe(&expected);

  if (!listed) return refuse(formatted("user %s is not in the module's auth users", user));
  if (found != SECRET_FOUND) return refuse(detail);
  if (!response_ok) return refuse(formatted("wrong password for user %s", user));
  return std::string(user);
}

int auth_client(int fd, const char* user, const char* challenge) {
  if (user == nullptr || user[0] == '\0') {
    log_message(MSG_ERROR,
                "ERROR: the daemon asks for a user name and password: give USER@HOST or set "
                "USER\n");
    return -1;
  }
  // The answer line must fit the channel's line buffer with room to spare.
  if (strlen(user) > 900) {
    log_message(MSG_ERROR, "ERROR: the user name is too long for the daemon\n");
    return -1;
  }
  std::string password;
  if (const char* env = getenv("KAVIT_PASSWORD")) {
    password = env;
  } else if (!read_terminal_password(&password)) {
    // Answering with the empty password would only earn "auth failed".
    log_message(MSG_ERROR,
                "ERROR: the daemon asks for the password of %.900s and none was given: there is "
                "no terminal to ask on; set KAVIT_PASSWORD\n",
                user);
    return -1;
  }
  std::string response = make_response(password, challenge);
  wipe(&password);
  io_printf(fd, "%s %s\n", user, response.c_str());
  return 0;
}

}  // namespace kavit
