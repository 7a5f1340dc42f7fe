// The sender's half of a delta on arbitrary input: a signature set read from
// the wire (the basis's own set, or that set with bytes of it changed), the
// matcher over a file, and the receiver's rebuild of the result over the
// basis, in one process.  Checks: the rebuild accepts its whole-file checksum
// only for exactly the file's bytes, and the unchanged set of a basis matches
// every one of its blocks in a file equal to the basis.  Refused sets go
// through the fatal path.
//
// Input: byte 0 options (strong sum length, compression, whether the set is
// changed, block length choice), bytes 1-2 the basis length, then the basis,
// then the file (the basis itself when there is nothing left), then at most
// 64 bytes of changes (position, value pairs) applied to the set's wire form
// when the set is to be changed.

#include <cstring>
#include <string>

#include "delta/map_window.h"
#include "delta/match.h"
#include "delta/signature.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kavit_fuzz::init();
  if (size < 3) return 0;
  static const int32_t lengths[] = {1, 2, 3, 7, 16, 64, 100, 255, 700, 1024, 4096, 65536};
  uint8_t o = data[0];
  bool mutate = o & 4;
  int32_t n = lengths[(o >> 3) % (sizeof lengths / sizeof lengths[0])];
  size_t at = 3;
  size_t basis_len = std::min<size_t>(size - at, size_t(data[1]) | size_t(data[2]) << 8);
  std::string basis(reinterpret_cast<const char*>(data + at), basis_len);
  at += basis_len;
  size_t changes = mutate ? std::min<size_t>(64, (size - at) / 2 * 2) : 0;
  std::string file(reinterpret_cast<const char*>(data + at), size - at - changes);
  const uint8_t* change = data + size - changes;
  bool same_file = file.empty();
  if (same_file) file = basis;

  kavit_fuzz::reset();
  kavit::proto.strong_sum_length = o & 1 ? kavit::SUM_LENGTH : 2;
  kavit::opt.compress = (o >> 1) & 1;

  int basis_fd = kavit_fuzz::memory_file(basis.data(), basis.size());
  int file_fd = kavit_fuzz::memory_file(file.data(), file.size());
  int sums_fd = memfd_create("kavit-fuzz-sums", 0);
  int stream_fd = memfd_create("kavit-fuzz-stream", 0);
  int out_fd = memfd_create("kavit-fuzz-out", 0);
  kavit::map_window* basis_window =
      basis.empty() ? nullptr : kavit::map_file(basis_fd, int64_t(basis.size()));
  kavit::map_window* file_window =
      file.empty() ? nullptr : kavit::map_file(file_fd, int64_t(file.size()));
  kavit::sum_set* sent = nullptr;
  kavit::sum_set* got = nullptr;
  kavit::matcher sender;
  kavit::token_receiver receiver;
  try {
    // The generator's set, in its wire form, perhaps changed on the way.
    sent = kavit::generate_sums(basis_window, int64_t(basis.size()), n);
    kavit::send_sum_set(sent, sums_fd);
    kavit::flush_output();
    std::string wire = kavit_fuzz::file_contents(sums_fd);
    for (size_t i = 0; i + 1 < changes && !wire.empty(); i += 2) {
      size_t pos = change[i] % wire.size();
      uint8_t v = change[i + 1];
      if (pwrite(sums_fd, &v, 1, off_t(pos)) != 1) abort();
    }
    lseek(sums_fd, 0, SEEK_SET);
    got = kavit::receive_sums(sums_fd);

    // The sender: the echoed layout, the tokens, the checksum.
    kavit::write_int32(stream_fd, got->count);
    kavit::write_int32(stream_fd, got->n);
    kavit::write_int32(stream_fd, got->rem);
    kavit::match_sums(&sender, stream_fd, got, file_window, int64_t(file.size()));
    kavit::flush_output();
    int64_t matches = kavit::last_match_counters(&sender).matches;
    if (!mutate && same_file && matches != got->count) abort();

    // The receiver, with a fresh channel and token state.
    kavit::io_reset_state();
    kavit::proto.remote_version = kavit::PROTOCOL_VERSION;
    lseek(stream_fd, 0, SEEK_SET);
    int result = kavit::rebuild_file(&receiver, stream_fd, basis_window, out_fd, "fuzz",
                                     int64_t(file.size()));
    std::string rebuilt = kavit_fuzz::file_contents(out_fd);
    if (result == 1 && rebuilt != file) abort();
    // With 16-byte block sums an unchanged set never takes a wrong block.
    if (!mutate && kavit::proto.strong_sum_length == kavit::SUM_LENGTH && result != 1) abort();
  } catch (const kavit_fuzz::fatal_exit&) {
    // Only a changed set may be refused.
    if (!mutate) abort();
  }
  kavit::release_matcher(&sender);
  kavit::release_token_receiver(&receiver);
  kavit::free_sum_set(sent);
  kavit::free_sum_set(got);
  kavit::unmap_window(basis_window);
  kavit::unmap_window(file_window);
  for (int fd : {basis_fd, file_fd, sums_fd, stream_fd, out_fd}) close(fd);
  return 0;
}
