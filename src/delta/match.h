#pragma once
// The sender's block matcher: slides a block-length window over its file,
// finds the receiver's blocks by weak then strong checksum, and emits the file
// as literal runs and block references through the token layer.

#include <cstdint>

#include "delta/token.h"

namespace kavit {

struct map_window;
struct sum_set;

// Counters of the last match_sums call (and, for the run totals, of all).
struct match_counters {
  int64_t false_alarms = 0;  // weak checksum equal, strong checksum different
  int64_t tag_hits = 0;      // offsets whose 16-bit tag had an entry
  int64_t matches = 0;       // blocks matched
  int64_t file_literal_bytes = 0;
  int64_t strong_sums = 0;  // strong checksums the search needed
  int64_t lane_hits = 0;    // of them, taken from a batch hashed together
};

struct tag_entry;
struct file_summer;

// Files of at least this many bytes, matched against signatures, have their
// file checksum summed on a helper thread where the policy allows
// (threads_allowed, THREADS_MATCH_SUM).  Below it a thread costs more than
// it saves.
constexpr int64_t MATCH_SUM_BESIDE_FROM = 4 * 1048576;

// Words of the tag table's mirror: one bit per 16-bit tag.
constexpr int MATCH_TAG_WORDS = 65536 / 64;

// One sender's matcher, owned by the sending role for its run: the token
// stream its replies go out on, the block search's tables and where the
// current file stands.  Zero-initialised, it is ready for the first file.
struct matcher {
  token_sender tokens;
  // tag_index[t] is the first position in tag_entries with tag t, or -1;
  // made at the first search and kept all -1 between files (each file
  // resets the entries it set).
  int32_t* tag_index = nullptr;
  // Per file, sorted by tag, equal tags in block order.
  tag_entry* tag_entries = nullptr;
  int32_t tag_count = 0;
  // The filters in front of the tag walk (match.cc): tag_bits mirrors
  // tag_index != -1; weak_bits is a Bloom filter over the set's weak
  // checksums (per file, like tag_entries), indexed by the top bits of a
  // hash: 32 - weak_shift of them.
  uint64_t tag_bits[MATCH_TAG_WORDS] = {};
  uint32_t* weak_bits = nullptr;
  int weak_shift = 24;
  match_counters file_counters;
  match_counters run_counters;
  // The file's literal data is sent up to last_match.  The file checksum
  // covers [0, summed_to); the bytes up to last_match are added later,
  // ideally together with the next strong checksum (both MD4 passes then
  // run side by side: the all-match path hashes every byte twice).
  int64_t last_match = 0;
  int64_t summed_to = 0;
  // The helper summing the current file's checksum, or nullptr when this
  // thread sums it (see MATCH_SUM_BESIDE_FROM, which tests lower or raise
  // here to choose the path).  The checksum and the tokens are the same
  // either way.
  file_summer* summer = nullptr;
  int64_t sum_beside_from = MATCH_SUM_BESIDE_FROM;
};

// Frees what a matcher holds and puts it back at its start.
void release_matcher(matcher* m);

// A matcher released when it goes out of scope: a role's own, for its run.
struct matcher_scope {
  matcher m;
  matcher_scope() = default;
  matcher_scope(const matcher_scope&) = delete;
  matcher_scope& operator=(const matcher_scope&) = delete;
  ~matcher_scope() { release_matcher(&m); }
};

// Weak checksum -> 16-bit tag of the tag table.
inline uint32_t weak_sum_tag(uint32_t sum) { return ((sum >> 16) + (sum & 0xFFFF)) & 0xFFFF; }

// Emits the whole token stream of the file (length bytes of window; window is
// nullptr only for an empty file) against set, then, for a peer of protocol 14
// or later, the 16-byte file checksum.  Updates literal_bytes and
// matched_bytes of stats.  set may have count 0: the file is then all literal.
// A block is matched only where its length is that of the bytes left to
// compare.  When the window read short (window->short_read: the file shrank
// while it was sent) or a watched window's file changed since its open
// (note_change_since_open, after the last read) the checksum sent is one
// that cannot match the bytes sent.
void match_sums(matcher* m, int fd, sum_set* set, map_window* window, int64_t length);

// match_sums for a reply without signatures whose data the caller already
// holds with its file checksum (stream_checksum of checksum_seed and the
// data): the same tokens and checksum on the wire, the same totals and
// progress.  Only for the plain token stream and below --verbose 3 (the
// matcher's traces are not made here).
void send_whole_buffer(matcher* m, int fd, const char* data, int64_t length, const char* file_sum,
                       bool short_read);

// Logs the run totals at --verbose 2 or more (after the sender's last file).
void report_match_totals(const matcher* m);

// Counters of the most recent match_sums call.
const match_counters& last_match_counters(const matcher* m);

}  // namespace kavit
