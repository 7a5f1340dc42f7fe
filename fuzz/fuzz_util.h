#pragma once
// What the fuzz targets of the peer-facing parsers share: the input as a
// file the channel layer reads, the program's fatal path turned into an
// exception (so that one process runs many inputs), quiet logging, and a
// reset of the process-wide state between inputs.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "delta/checksum.h"
#include "delta/deflate_token.h"
#include "delta/token.h"
#include "flist/flist.h"
#include "flist/uidlist.h"
#include "io/channel.h"
#include "run/cleanup.h"
#include "run/settings.h"
#include "run/stats.h"

namespace kavit_fuzz {

// Thrown where the program would end: the input was refused, cleanly.
struct fatal_exit {
  int code;
};

[[noreturn]] inline void throw_fatal(int code) { throw fatal_exit{code}; }

// Once per process: fatal paths throw, messages go nowhere.  The fuzzer's
// own reports and the sanitizers' keep the real standard error.
inline void init() {
  static bool done = false;
  if (done) return;
  done = true;
  kavit::ending_hooks.fatal = throw_fatal;
  FILE* null_stream = fopen("/dev/null", "w");
  if (null_stream == nullptr) abort();
  stdout = null_stream;
  stderr = null_stream;
}

// A descriptor holding bytes, read from its start.
inline int memory_file(const void* data, size_t size) {
  int fd = memfd_create("kavit-fuzz", 0);
  if (fd < 0) abort();
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n <= 0) abort();
    p += n;
    size -= static_cast<size_t>(n);
  }
  lseek(fd, 0, SEEK_SET);
  return fd;
}

inline std::string file_contents(int fd) {
  std::string s;
  char buf[65536];
  off_t at = 0;
  for (;;) {
    ssize_t n = pread(fd, buf, sizeof buf, at);
    if (n <= 0) break;
    s.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return s;
}

// The state a fresh process starts with, speaking the current protocol.
inline void reset(int version = kavit::PROTOCOL_VERSION) {
  kavit::opt = kavit::settings{};
  kavit::opt.is_server = 1;  // messages all go to standard error (silenced)
  kavit::stats = kavit::transfer_stats{};
  kavit::io_reset_state();
  kavit::proto.io_error = 0;
  kavit::release_shared_texts();
  kavit::reset_uid_lists();
  kavit::cleanup_clear();
  kavit::proto.remote_version = version;
  kavit::proto.checksum_seed = 0;
  kavit::proto.strong_sum_length = version >= 14 ? 2 : kavit::SUM_LENGTH;
}

}  // namespace kavit_fuzz
