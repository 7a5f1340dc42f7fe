#pragma once
// A reply without signatures: all literal data, in the chunks of one loop
// (for_each_whole_chunk) whatever feeds it, and the one read-ahead service
// that feeds it off the sender's thread.
//
// The service is one set of helper threads, started once per process (after
// its last fork) through support/workers, with one queue of work in request
// order.  It reads small files whole before their turn, several side by side
// so that their checksums share the lanes of the many-lane MD4 (ahead_queue,
// ahead_take), and it reads and sums a large file a piece ahead of the
// channel while the sender's thread writes it (send_whole_file).  A large
// file goes first: a helper that waits for room for a small file gives it
// back to the queue while a large one waits for helpers.
//
// Nothing a helper finds is reported by it: a small file that cannot be
// opened or read, is no longer a regular file, or has grown to
// AHEAD_FILE_LIMIT is handed back as "not read ahead", and the sender's
// thread opens it itself at its turn, with its own messages.

#include <cstddef>
#include <cstdint>

#include "delta/checksum.h"
#include "delta/token.h"

namespace kavit {

struct map_window;

// Replies of at least this many bytes are sent from the helpers' pieces.
constexpr int64_t READ_AHEAD_MIN = int64_t{4} << 20;
// Only files below this size are read ahead whole: larger ones go out from
// pieces.
constexpr int64_t AHEAD_FILE_LIMIT = READ_AHEAD_MIN;
// The helpers: a large file needs two (one reads, one sums).
constexpr int AHEAD_HELPERS = 2;
// Small-file data held ahead; the file the sender waits for is always read,
// so at most this plus one file's size.
constexpr size_t AHEAD_MAX_BYTES = 16u << 20;

// The chunks of a reply without signatures: LITERAL_CHUNK bytes each up to
// length - LITERAL_CHUNK, then the rest, after which the end token follows.
// emit(from, to, last) sends the bytes [from, to); only the last chunk of an
// empty file is empty.
template <typename Emit>
void for_each_whole_chunk(int64_t length, Emit emit) {
  int64_t from = 0;
  for (int64_t j = 0; j < length - LITERAL_CHUNK; j += LITERAL_CHUNK) {
    int64_t to =
        j + LITERAL_CHUNK < length - LITERAL_CHUNK ? j + LITERAL_CHUNK : length - LITERAL_CHUNK;
    emit(from, to, false);
    from = to;
  }
  emit(from, length, true);
}

// One chunk of n bytes at data on the token stream tokens (plain, or
// compressed under --compress); after the last, the end token.
void send_whole_chunk(token_sender* tokens, int fd, const char* data, int64_t n, bool last);

// The tokens of window's whole file (length bytes; window is nullptr only
// for an empty file), each byte added to the file checksum, with the
// progress line: from the helpers' pieces for a file of READ_AHEAD_MIN bytes
// or more, else read by this thread.  Sets window->short_read when the file
// ended early (the rest went out as zeros).  Ends the process as running out
// of memory does when the helpers cannot be started.
void send_whole_file(token_sender* tokens, int fd, map_window* window, int64_t length);

// A small file read ahead: all of it, with its file checksum.
struct ahead_file {
  const char* data = nullptr;
  int64_t length = 0;
  char sum[SUM_LENGTH] = {};
  bool short_read = false;  // it shrank (zeros stand for the rest) or changed while read
};

// Makes the helpers ready for small files, starting them if this process has
// none, and drops whatever is queued or held: false when not one could be
// started (the sender then reads every file itself).
bool ahead_start();
// Drops every small file queued or held.
void ahead_drop_all();
// The small files queued or held and not yet taken.
size_t ahead_count();
// Queues the file at path (opened with open_flags, summed with seed) for the
// request numbered index that ends at end in the request stream; ahead_kick
// wakes the helpers for what was queued.
void ahead_queue(const char* path, int open_flags, int32_t seed, int index, uint64_t end);
void ahead_kick();
// The file read ahead for request index, which ends at pos, waiting for its
// helper when needed; files queued for requests that end before pos are
// dropped.  nullptr when it was not queued or could not be read ahead.
// Hand it back with ahead_release once the reply is written.
ahead_file* ahead_take(int index, uint64_t pos);
void ahead_release(ahead_file* file);

}  // namespace kavit
