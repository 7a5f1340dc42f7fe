#pragma once
// A file-list channel under test: entries are written to an in-memory file
// that has no capacity limit, then read back from its start.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "delta/checksum.h"
#include "flist/flist.h"
#include "flist/hlink.h"
#include "flist/uidlist.h"
#include "io/channel.h"
#include "run/settings.h"
#include "run/stats.h"
#include "support/process_state.h"

namespace kavit {

// What a test made, freed when it ends: the lists handed to own() and the
// entries (make_entry, decoded one by one) that none of those lists holds.
// A test never frees an owned list itself.
struct made_by_test {
  std::vector<file_list*> lists;
  std::vector<file_entry*> entries;
};
// Never destroyed: a test's process that ends through exit (the fatal paths
// in death tests) still holds it when the leak check runs after the
// destructors of statics.
inline made_by_test& made() {
  static made_by_test* m = new made_by_test;
  return *m;
}
inline void free_made() {
  made_by_test& m = made();
  std::unordered_set<file_entry*> held;
  for (file_list* list : m.lists) held.insert(list->files, list->files + list->count);
  for (file_list* list : m.lists) free_file_list(list);
  for (file_entry* e : m.entries) {
    if (held.count(e)) continue;
    free_entry(e);
    std::free(e);
  }
  m = made_by_test{};
}

class FlistFixture : public testing::Test {
 protected:
  void SetUp() override {
    kavit_test::reset_process_state();
    opt.perms = 1;
    proto.remote_version = 19;
    proto.strong_sum_length = 2;
    fd = memfd_create("flist", 0);
    ASSERT_GE(fd, 0);
  }

  void TearDown() override {
    kavit_test::reset_process_state();
    free_made();
    if (fd >= 0) close(fd);
  }

  // The list is freed when the test ends.
  static file_list* own(file_list* list) {
    made().lists.push_back(list);
    return list;
  }

  // An empty channel and fresh list states, for one more case in the same test.
  void renew_channel() {
    flush_output();
    io_reset_state();
    fresh_coders();
    ASSERT_EQ(ftruncate(fd, 0), 0);
    lseek(fd, 0, SEEK_SET);
  }

  // Everything written so far; the read position goes back to the start.
  std::string wire() {
    flush_output();
    std::string got;
    char buf[65536];
    off_t at = 0;
    for (;;) {
      ssize_t n = pread(fd, buf, sizeof buf, at);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      at += n;
    }
    lseek(fd, 0, SEEK_SET);
    return got;
  }

  // Replaces the channel's contents with bytes, ready to be read.
  void feed(const std::string& bytes) {
    ASSERT_EQ(ftruncate(fd, 0), 0);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    lseek(fd, 0, SEEK_SET);
  }

  // Both directions of the list encoding back at their start.
  void fresh_coders() {
    sender = list_coder{};
    receiver = list_coder{};
  }

  int fd = -1;
  list_coder sender;    // the sending side of the lists the test writes
  list_coder receiver;  // the receiving side of the entries it decodes one by one
};

// Little helpers for spelling out expected streams.
inline std::string le32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; i++) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return s;
}
inline std::string byte(int b) { return std::string(1, static_cast<char>(b)); }

inline file_entry* make_entry(const char* path, uint32_t mode, int64_t modtime = 0,
                              int64_t length = 0, uint32_t uid = 0, uint32_t gid = 0) {
  file_entry* e = new_file_entry(path, "test");
  e->mode = mode;
  e->modtime = modtime;
  e->length = length;
  e->uid = uid;
  e->gid = gid;
  made().entries.push_back(e);
  return e;
}

}  // namespace kavit
