#pragma once
// Which requests the sender reads ahead.  The generator's requests arrive
// well before the sender answers them (they wait in the channel's read-ahead
// area); the requests without signatures for small regular files are handed,
// in request order, to the read-ahead service of delta/whole_file.h, whose
// helpers open, read and checksum them, so that the sender's own thread only
// writes each reply.  The requests looked at and held ahead are bounded
// (SEND_AHEAD_MAX_FILES), and so are the bytes (AHEAD_MAX_BYTES).

#include "delta/whole_file.h"

namespace kavit {

struct file_list;

// Requests looked at and held ahead of the one being answered.
constexpr int SEND_AHEAD_MAX_FILES = 64;

// Whether this run reads small files ahead (none of --dry-run, a --verbose
// level above 2, or a single processor, and a helper could be started).
// in_fd is the generator's channel, list the file list.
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
