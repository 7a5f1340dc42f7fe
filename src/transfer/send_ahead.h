#pragma once
// The sender's read-ahead of small files.  The generator's requests arrive
// well before the sender answers them (they wait in the channel's read-ahead
// area); helper threads open, read and checksum the files of the requests
// without signatures already there, in request order, so that the sender's
// own thread only writes each reply.
//
// Nothing a helper finds is reported by it: a file that cannot be opened or
// read, is no longer a regular file, or has grown past the read-ahead's size
// is handed back as "not read ahead", and the sender's thread then opens it
// itself at the file's turn, with the messages it has always given.  The
// files and bytes held are bounded (SEND_AHEAD_MAX_FILES,
// SEND_AHEAD_MAX_BYTES).

#include <cstddef>
#include <cstdint>

#include "delta/checksum.h"

namespace kavit {

struct file_list;

constexpr int SEND_AHEAD_HELPERS = 2;
// Requests looked at and held ahead of the one being answered.
constexpr int SEND_AHEAD_MAX_FILES = 64;
// File data held ahead; the file the sender waits for is always read, so at
// most this plus one file's size.
constexpr size_t SEND_AHEAD_MAX_BYTES = 16u << 20;
// Only files below this size are read ahead: larger ones go out through the
// matcher's own whole-file read-ahead.
constexpr int64_t SEND_AHEAD_FILE_LIMIT = int64_t{4} << 20;

// A file read ahead for one request: all of it, with its file checksum.
struct ahead_file {
  const char* data = nullptr;
  int64_t length = 0;
  char sum[SUM_LENGTH] = {};
  bool short_read = false;  // it shrank (zeros stand for the rest) or changed while read
};

// Whether this run can read ahead (none of --dry-run, --compress, a
// --verbose level above 2, or a single processor), starting the helpers the
// first time.  in_fd is the generator's channel, list the file list.
bool send_ahead_start(const file_list* list, int in_fd);
// Stops using the read-ahead for this run: what is held is dropped.
void send_ahead_stop();

// After a request has been read in full: hands the helpers the requests
// without signatures that already wait behind it, up to the bounds.
void send_ahead_scan();
// The file read ahead for the request just read (index), waiting for its
// helper when needed; nullptr when it was not read ahead or could not be
// (the caller then opens and sends it itself).  Hand it back with
// send_ahead_release once the reply is written.
ahead_file* send_ahead_take(int index);
void send_ahead_release(ahead_file* file);

}  // namespace kavit
