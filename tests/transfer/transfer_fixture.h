#pragma once
// A destination tree under test: a scratch folder that is the current
// directory and the resolution root, a scripted peer on an in-memory input
// file, a captured output file and a redo pipe, and a file list built by hand.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "delta/checksum.h"
#include "delta/token.h"
#include "flist/flist.h"
#include "flist/hlink.h"
#include "io/channel.h"
#include "run/cleanup.h"
#include "run/outcome.h"
#include "run/settings.h"
#include "run/stats.h"
#include "support/process_state.h"
#include "support/temp_dir.h"
#include "transfer/beneath.h"

namespace kavit {

inline std::string le32(int32_t v) {
  std::string s;
  uint32_t u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; i++) s.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
  return s;
}

// The whole-file checksum this side computes over data.
inline std::string file_sum(const std::string& data) {
  char sum[SUM_LENGTH];
  sum_init(proto.checksum_seed);
  sum_update(data.data(), data.size());
  sum_end(sum);
  return std::string(sum, SUM_LENGTH);
}

// One plain reply: index, layout (no blocks), the data as one literal run,
// the end token and the given checksum.
inline std::string literal_reply(int32_t index, const std::string& data, const std::string& sum) {
  std::string s = le32(index) + le32(0) + le32(700) + le32(0);
  if (!data.empty()) s += le32(static_cast<int32_t>(data.size())) + data;
  return s + le32(0) + sum;
}

class TransferFixture : public testing::Test {
 protected:
  void SetUp() override {
    kavit_test::reset_process_state();
    opt.recursive = 1;
    opt.times = 1;
    opt.perms = 1;
    proto.remote_version = 19;
    proto.strong_sum_length = 2;
    ASSERT_NE(getcwd(saved_cwd, sizeof saved_cwd), nullptr);
    root = dir.path() + "/dst";
    kavit_test::make_dirs(root);
    ASSERT_EQ(chdir(root.c_str()), 0);
    ASSERT_EQ(beneath_set_root(), 0);
    in = memfd_create("in", 0);
    out = memfd_create("out", 0);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    redo_read = p[0];
    redo_write = p[1];
    fcntl(redo_read, F_SETFL, O_NONBLOCK);
    list = new_file_list("test");
  }

  void TearDown() override {
    for (int fd : {in, out, redo_read, redo_write})
      if (fd >= 0) close(fd);
    free_file_list(list);
    kavit_test::reset_process_state();
    if (chdir(saved_cwd) != 0) ADD_FAILURE() << "cannot return to " << saved_cwd;
  }

  // Adds an entry (list order is the caller's: add in sorted order).
  file_entry* add(const std::string& path, mode_t mode, int64_t length = 0, int64_t mtime = 1000) {
    file_entry* e = new_file_entry(path.c_str(), "test");
    e->mode = mode;
    e->length = length;
    e->modtime = mtime;
    add_to_file_list(list, e, "test");
    return e;
  }

  // Replaces the peer's script; reading starts again at its first byte.
  void feed(const std::string& bytes) {
    ASSERT_EQ(ftruncate(in, 0), 0);
    ASSERT_EQ(pwrite(in, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    lseek(in, 0, SEEK_SET);
  }

  std::string sent() {
    flush_output();
    std::string got;
    char buf[65536];
    off_t at = 0;
    for (;;) {
      ssize_t n = pread(out, buf, sizeof buf, at);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      at += n;
    }
    return got;
  }

  std::string redo_bytes() {
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(redo_read, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    return got;
  }

  std::string at(const std::string& rel) const { return root + "/" + rel; }

  // Names in the destination's top folder that look like temporary files.
  int temp_files() const {
    int count = 0;
    if (DIR* d = opendir(root.c_str())) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] == '.' && strchr(e->d_name + 1, '.') && strlen(e->d_name) > 8) count++;
      closedir(d);
    }
    return count;
  }

  kavit_test::temp_dir dir;
  std::string root;
  char saved_cwd[4096];
  int in = -1, out = -1, redo_read = -1, redo_write = -1;
  file_list* list = nullptr;
};

}  // namespace kavit
