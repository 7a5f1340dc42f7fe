#pragma once
// The weak rolling checksum, the seeded strong block checksum, the streaming
// whole-data checksum and the --checksum file checksum.

#include <cstddef>
#include <cstdint>

#include "delta/md4.h"
#include "run/protocol.h"  // strong_sum_length

namespace kavit {

constexpr int SUM_LENGTH = 16;

// 2 when remote_version >= 14, else 16.
void set_strong_sum_length();

// s1 (sum of the bytes taken as signed values) in the low 16 bits, s2 (sum of
// the running s1 values) in the high 16 bits.
uint32_t weak_checksum(const char* buf, size_t len);

// Rolls the halves of a window's weak checksum one byte on: the window of k
// bytes loses out and, when grow is set, gains in (else shrinks to k - 1).
// Only the low 16 bits of s1 and s2 are meaningful.
inline void weak_roll(uint32_t* s1, uint32_t* s2, uint32_t k, char out, char in, bool grow) {
  uint32_t x = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(out)));
  *s1 -= x;
  *s2 -= k * x;
  if (grow) {
    *s1 += static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(in)));
    *s2 += *s1;
  }
}

// MD4 of the bytes followed by checksum_seed (4 bytes, least significant
// first) when the seed is not 0; all 16 bytes of sum are written.
void get_checksum2(const char* buf, size_t len, char* sum);

// get_checksum2 of two blocks of the same length, hashed side by side.
void get_checksum2_pair(const char* buf1, const char* buf2, size_t len, char* sum1, char* sum2);

// get_checksum2 of count blocks of the same length, bufs[i] into sums[i],
// hashed in the lanes of the many-lane MD4.
void get_checksum2_lanes(const char* const* bufs, size_t len, char* const* sums, size_t count);

// get_checksum2 (buf, len, sum) and sum_update (data, data_len) in one pass
// over both, hashing the two messages side by side (the matcher's all-match
// path: the block just matched joins the stream while the next is checked).
void get_checksum2_with_stream(const char* buf, size_t len, char* sum, const char* data,
                               size_t data_len);

// MD4 of the first size bytes of path (no seed) into sum.  A file that cannot
// be opened gives strong_sum_length zero bytes and no message; bytes the file
// no longer holds count as zeros.
void whole_file_checksum(const char* path, char* sum, int64_t size);
// The same over a file the caller has opened (fd stays open); anything but a
// regular file gives zero bytes.
void whole_file_checksum_fd(int fd, char* sum, int64_t size);

// The streaming checksum: seed (always 4 bytes, least significant first, 0
// included) then every byte passed to sum_update; sum_end writes all 16
// bytes.  One stream at a time per process.  A transfer passes
// checksum_seed; the daemon's challenge passes 0.
void sum_init(int32_t seed);
void sum_update(const char* buf, size_t len);
void sum_end(char* sum);
// sum_init (seed), sum_update (buf, len) and sum_end (sum) in one call, on
// state of its own: safe beside a stream in progress and in any thread.
void stream_checksum(int32_t seed, const char* buf, size_t len, char* sum);

// stream_checksum (seed, bufs[i], lens[i], sums[i]) for count messages,
// hashed in the lanes of the many-lane MD4.
void stream_checksum_lanes(int32_t seed, const char* const* bufs, const size_t* lens,
                           char* const* sums, size_t count);

// The same checksum as a record of its own, for a stream summed away from
// the process's one (a thread that checks a file while another reads the
// next): stream_init, then stream_update in order, then stream_end.
struct sum_stream {
  md4_state state;
  uint8_t residue[64];
  size_t residue_len = 0;
};
void stream_init(sum_stream* stream, int32_t seed);
void stream_update(sum_stream* stream, const char* buf, size_t len);
void stream_end(sum_stream* stream, char* sum);

}  // namespace kavit
