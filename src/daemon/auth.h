#pragma once
// Challenge authentication for daemon modules with "auth users": the daemon
// sends a fresh challenge, the client answers with its user name and the MD4
// (seed 0) of its password and the challenge text; the password never travels.
// Both ends speak only handshake lines (read_line / io_printf), so a peer that
// closes the connection ends the process as the channel does.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kavit {

constexpr const char* AUTH_LEADER = "@KAVITD: AUTHREQD ";
constexpr size_t CHALLENGE_TEXT_LENGTH = 22;  // base64 of 16 bytes

// Daemon side.  The accepted user name, "" when the module needs no
// authentication (nothing is exchanged), or nullopt when the client is refused.
// On refusal *reason (when given) says why, for the daemon's log only: the
// client is told nothing more than the caller's "@ERROR: auth failed on module
// %s\n".  Unknown user, missing secret and wrong response take the same work.
std::optional<std::string> auth_server(int fd, int module, const char* addr, const char* leader,
                                       std::string* reason);

// Client side: answers one challenge with the password from KAVIT_PASSWORD or,
// when unset, from the terminal without echo.  A missing or empty user name
// logs "... give USER@HOST or set USER" and gives -1 (the caller exits 1), as
// does a password that neither KAVIT_PASSWORD nor a terminal can give;
// otherwise 0 once the answer is sent.
int auth_client(int fd, const char* user, const char* challenge);

// Standard alphabet, no padding: (8 * count + 5) / 6 characters, then a NUL.
// out holds (8 * count + 5) / 6 + 1 bytes.
void base64_encode(const uint8_t* bytes, size_t count, char* out);

// 16 challenge bytes: MD4 over the client address text, the time, the process
// id and bytes from getrandom.  False when no random bytes could be had.
bool make_challenge(const char* addr, uint8_t challenge[16]);

// base64 (22 characters) of the MD4 with seed 0 of the password followed by
// the challenge text.
std::string make_response(const std::string& password, const char* challenge_text);

// How find_secret ended.
enum secret_result {
  SECRET_FOUND = 0,
  SECRET_NONE,        // no secrets file set, no entry for the user
  SECRET_UNREADABLE,  // cannot be opened, not a regular file, or a read failed
  SECRET_UNSAFE,      // others may read or write the file
};

// The password of the first entry "user:password" in the module's secrets file
// (whole line after the first ":"; comments "#", lines without ":" and the rest
// of lines over 1023 characters skipped; a last line without newline counts).
// The whole file is read whether or not the user is found.  *detail (when
// given) names the file and the cause for anything but SECRET_FOUND.
secret_result find_secret(int module, const char* user, std::string* password, std::string* detail);

// Why the module's authentication cannot succeed for anyone (no secrets file
// set, or one that cannot be opened, is not a regular file or is open to
// others); empty when it can, or when the module needs no authentication.
std::string secrets_file_problem(int module);

// The same reader over an already opened descriptor (tests, fuzzing): no
// permission check.
secret_result read_secret(int fd, const char* user, std::string* password);

}  // namespace kavit
