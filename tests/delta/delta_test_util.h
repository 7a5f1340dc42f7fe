#pragma once
// Small helpers shared by the delta tests: hex digests, seeded random bytes,
// a reset of the process-wide state the delta engine reads.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "delta/checksum.h"
#include "delta/token.h"
#include "io/channel.h"
#include "run/cleanup.h"
#include "run/settings.h"
#include "run/stats.h"
#include "support/process_state.h"

namespace kavit_test {

inline std::string hex(const char* p, size_t len) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < len; i++) {
    uint8_t b = static_cast<uint8_t>(p[i]);
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

inline std::string random_bytes(size_t len, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(len, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// The state of a fresh process, speaking the current protocol.
inline void reset_delta_state() {
  reset_process_state();
  kavit::proto.remote_version = 19;
}

}  // namespace kavit_test

#include <fcntl.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace kavit_test {

inline std::string le32(int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  std::string s;
  for (int i = 0; i < 4; i++) s.push_back(static_cast<char>(u >> (8 * i)));
  return s;
}

// The channel's two ends as plain files: what the code under test writes to
// out_fd() can be read back with written(); input(bytes) gives a descriptor
// that delivers exactly bytes and then the end of the input.
class wire_files {
 public:
  wire_files() { out_fd_ = open((dir_ / "out").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644); }
  ~wire_files() {
    if (out_fd_ >= 0) close(out_fd_);
    for (int fd : in_fds_) close(fd);
  }
  int out_fd() const { return out_fd_; }
  std::string written() {
    kavit::flush_output();
    return read_file(dir_ / "out");
  }
  int input(const std::string& bytes) {
    std::string name = dir_ / ("in" + std::to_string(in_fds_.size()));
    write_file(name, bytes);
    int fd = open(name.c_str(), O_RDONLY);
    in_fds_.push_back(fd);
    return fd;
  }
  const temp_dir& dir() const { return dir_; }

 private:
  temp_dir dir_;
  int out_fd_ = -1;
  std::vector<int> in_fds_;
};

}  // namespace kavit_test
