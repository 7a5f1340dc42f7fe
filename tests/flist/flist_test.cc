#include "flist/flist.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "flist/flist_fixture.h"
#include "io/channel.h"

namespace kavit {
namespace {

class FileListWire : public FlistFixture {
 protected:
  // Decodes entries until the end byte, in wire order (no sort).
  std::vector<file_entry*> decode_all() {
    std::vector<file_entry*> out;
    for (uint32_t flags = read_byte(fd); flags != 0; flags = read_byte(fd)) {
      file_entry* e = nullptr;
      receive_file_entry(&receiver, &e, flags, fd);
      made().entries.push_back(e);
      out.push_back(e);
    }
    return out;
  }
};

// The byte stream of a small list, spelled out by hand: flag choices, the
// first entry compared with zeros, prefixes (capped at 255), long names, the
// 64-bit length form, and every optional field.
TEST_F(FileListWire, EncodesFixtureByteForByte) {
  opt.links = opt.devices = opt.owner = opt.group = opt.hard_links = 1;
  opt.numeric_ids = 1;  // no name lookups: only the entries matter here
  std::string x298(298, 'x');
  std::string long1 = "Y/" + x298;          // 300 bytes
  std::string long2 = long1 + "z";          // first 300 bytes equal long1
  std::string suffix2 = long2.substr(255);  // 46 bytes

  file_entry* src = make_entry("src", S_IFDIR | 0755, 1000, 4096);
  file_entry* a = make_entry("src/a.txt", S_IFREG | 0644, 1000, 5, 1000, 1000);
  a->dev = 0x801;
  a->inode = 77;
  file_entry* b = make_entry("src/b", S_IFLNK | 0777, 2000, 5, 1000, 1000);
  b->link = strdup("a.txt");
  file_entry* dev = make_entry("zdev", S_IFCHR | 0600, 3000, 0, 5, 6);
  dev->rdev = 0x0103;
  file_entry* y = make_entry("Y", S_IFDIR | 0700, 4000, 0, 9, 9);
  y->rdev = 7;
  file_entry* l1 = make_entry(long1.c_str(), S_IFREG | 0644, 4000, 3000000000LL, 9, 9);
  file_entry* l2 = make_entry(long2.c_str(), S_IFREG | 0644, 4000, 1, 9, 9);

  send_file_entry(&sender, src, fd, FL_TOP_LEVEL);
  send_file_entry(&sender, a, fd, 0);
  send_file_entry(&sender, b, fd, 0);
  send_file_entry(&sender, dev, fd, 0);
  send_file_entry(&sender, y, fd, 0);
  send_file_entry(&sender, l1, fd, 0);
  send_file_entry(&sender, l2, fd, 0);
  send_file_entry(&sender, nullptr, fd, 0);

  std::string expect;
  // src: rdev, uid, gid equal the zero state; no uid/gid fields.
  expect += byte(0x1D) + byte(3) + "src" + le32(4096) + le32(1000) + le32(040755);
  // src/a.txt: prefix 3, same time and rdev; uid, gid; dev and inode.
  expect += byte(0xA4) + byte(3) + byte(6) + "/a.txt" + le32(5) + le32(0100644) + le32(1000) +
            le32(1000) + le32(0x801) + le32(77);
  // src/b: prefix 4, same rdev/uid/gid; the target follows.
  expect += byte(0x3C) + byte(4) + byte(1) + "b" + le32(5) + le32(2000) + le32(0120777) + le32(5) +
            "a.txt";
  // zdev: nothing in common: a non-directory gets FL_TOP_LEVEL alone.
  expect += byte(0x01) + byte(4) + "zdev" + le32(0) + le32(3000) + le32(020600) + le32(5) +
            le32(6) + le32(0x0103);
  // Y: nothing in common: a directory gets FL_LONG_NAME alone, 4-byte length.
  expect += byte(0x40) + le32(1) + "Y" + le32(0) + le32(4000) + le32(040700) + le32(9) + le32(9);
  // long1: prefix 1, 299-byte suffix, length above 2^31 in the long form.
  expect += byte(0xF8) + byte(1) + le32(299) + long1.substr(1) + le32(0xFFFFFFFF) +
            le32(3000000000u) + le32(0) + le32(0100644) + le32(0) + le32(0);
  // long2: prefix capped at 255, everything else the same.
  expect += byte(0xBE) + byte(255) + byte(46) + suffix2 + le32(1) + le32(0) + le32(0);
  expect += byte(0);
  EXPECT_EQ(wire(), expect);

  // And it decodes back to the same records.
  std::vector<file_entry*> got = decode_all();
  ASSERT_EQ(got.size(), 7u);
  file_entry* sent[] = {src, a, b, dev, y, l1, l2};
  for (size_t i = 0; i < got.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_STREQ(entry_path(got[i]), entry_path(sent[i]));
    EXPECT_EQ(got[i]->mode, sent[i]->mode);
    EXPECT_EQ(got[i]->modtime, sent[i]->modtime);
    EXPECT_EQ(got[i]->length, sent[i]->length);
    EXPECT_EQ(got[i]->uid, sent[i]->uid);
    EXPECT_EQ(got[i]->gid, sent[i]->gid);
  }
  EXPECT_EQ(got[0]->flags, 0x1Du);
  EXPECT_STREQ(got[2]->link, "a.txt");
  EXPECT_EQ(got[3]->rdev, 0x0103u);
  EXPECT_EQ(got[4]->rdev, 0u);  // a directory's rdev never travels
  EXPECT_EQ(got[1]->dev, 0x801u);
  EXPECT_EQ(got[1]->inode, 77u);
}

TEST_F(FileListWire, ChecksumBytesFollowTheStrongLength) {
  opt.checksum = 1;
  for (int length : {2, 16}) {
    SCOPED_TRACE(length);
    renew_channel();
    proto.strong_sum_length = length;
    file_entry* e = make_entry("f", S_IFREG | 0644);
    e->sum = static_cast<char*>(std::malloc(16));
    for (int i = 0; i < 16; i++) e->sum[i] = static_cast<char>(0xA0 + i);
    send_file_entry(&sender, e, fd, 0);
    write_byte(fd, 0);
    std::string w = wire();
    ASSERT_GE(w.size(), static_cast<size_t>(length) + 1);
    EXPECT_EQ(w.substr(w.size() - 1 - length, length), std::string(e->sum, length));
    file_entry* got = decode_all().at(0);
    EXPECT_EQ(std::string(got->sum, length), std::string(e->sum, length));
    EXPECT_EQ(std::string(got->sum + length, 16 - length), std::string(16 - length, '\0'));
  }
}

TEST_F(FileListWire, LengthAboveTwoGigabytesBeforeProtocol16IsCut) {
  proto.remote_version = 15;
  file_entry* e = make_entry("f", S_IFREG | 0644, 0, 0x100000005LL);
  send_file_entry(&sender, e, fd, 0);
  EXPECT_EQ(wire(), byte(0x9C) + byte(1) + "f" + le32(5) + le32(0100644));
}

TEST_F(FileListWire, WithoutPermsUmaskBitsAreClearedButStateKeepsSentMode) {
  opt.perms = 0;
  opt.saved_umask = 022;
  send_file_entry(&sender, make_entry("a", S_IFREG | 0777), fd, 0);
  send_file_entry(&sender, make_entry("b", S_IFREG | 0777), fd, 0);
  write_byte(fd, 0);
  wire();
  std::vector<file_entry*> got = decode_all();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->mode, S_IFREG | 0755u);
  EXPECT_TRUE(got[1]->flags & FL_SAME_MODE);
  EXPECT_EQ(got[1]->mode, S_IFREG | 0755u);
}

TEST_F(FileListWire, LocalDescriptorWritesNothingAndKeepsState) {
  send_file_entry(&sender, make_entry("abc", S_IFREG | 0644, 7), -1, 0);
  send_file_entry(&sender, make_entry("abd", S_IFREG | 0644, 7), fd, 0);
  // Compared with the zero state, not with "abc": no prefix, time sent.
  EXPECT_EQ(wire(), byte(0x1C) + byte(3) + "abd" + le32(0) + le32(7) + le32(0100644));
}

// Generated lists of thousands of entries survive encode and decode with
// every option on.
TEST_F(FileListWire, RoundTripsGeneratedLists) {
  opt.links = opt.devices = opt.owner = opt.group = opt.hard_links = opt.checksum = 1;
  opt.numeric_ids = 1;
  proto.strong_sum_length = 16;
  std::mt19937 rng(12345);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABC0123456789._-~\xc3\xa9\xff";
  auto component = [&] {
    std::string c;
    int len = 1 + pick(pick(10) == 0 ? 200 : 12);
    for (int i = 0; i < len; i++) c.push_back(alphabet[pick(sizeof alphabet - 1)]);
    if (c == "." || c == "..") c = "d";
    return c;
  };
  const uint32_t types[] = {S_IFREG, S_IFREG, S_IFREG, S_IFDIR, S_IFLNK,
                            S_IFCHR, S_IFBLK, S_IFIFO, S_IFSOCK};

  std::vector<file_entry*> sent;
  std::string dir = component();
  for (int i = 0; i < 6000; i++) {
    if (pick(8) == 0) dir = component() + (pick(2) ? "/" + component() : "");
    std::string path = dir + "/" + component();
    if (path.size() > 1023) path = path.substr(0, 1000) + "q";
    uint32_t type = types[pick(9)];
    file_entry* e =
        make_entry(path.c_str(), type | static_cast<uint32_t>(pick(07777)),
                   pick(3) ? 1700000000 + pick(3) : -static_cast<int64_t>(pick(1000)),
                   pick(4) == 0 ? (int64_t{1} << 40) + pick(100) : pick(100000),
                   static_cast<uint32_t>(pick(4) * 1000), static_cast<uint32_t>(pick(3) * 100));
    if (S_ISCHR(type) || S_ISBLK(type)) e->rdev = static_cast<uint32_t>(pick(3) * 0x10001);
    if (S_ISLNK(type)) e->link = strdup(std::string(1 + pick(1023), 'L').c_str());
    if (S_ISREG(type)) {
      e->dev = static_cast<uint32_t>(pick(2) + 0x800);
      e->inode = static_cast<uint32_t>(pick(2000000));
    }
    e->sum = static_cast<char*>(std::malloc(16));
    for (int k = 0; k < 16; k++) e->sum[k] = static_cast<char>(rng());
    send_file_entry(&sender, e, fd, pick(5) == 0 ? FL_TOP_LEVEL : 0u);
    sent.push_back(e);
  }
  send_file_entry(&sender, nullptr, fd, 0);
  wire();

  std::vector<file_entry*> got = decode_all();
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < got.size(); i++) {
    const file_entry* s = sent[i];
    const file_entry* g = got[i];
    SCOPED_TRACE(entry_path(s));
    ASSERT_STREQ(entry_path(g), entry_path(s));
    ASSERT_EQ(g->mode, s->mode);
    ASSERT_EQ(g->modtime, s->modtime);
    ASSERT_EQ(g->length, s->length);
    ASSERT_EQ(g->uid, s->uid);
    ASSERT_EQ(g->gid, s->gid);
    bool special = S_ISCHR(s->mode) || S_ISBLK(s->mode) || S_ISFIFO(s->mode) || S_ISSOCK(s->mode);
    ASSERT_EQ(g->rdev, special ? s->rdev : 0);
    if (S_ISLNK(s->mode)) {
      ASSERT_STREQ(g->link, s->link);
    }
    if (S_ISREG(s->mode)) {
      ASSERT_EQ(g->dev, s->dev);
      ASSERT_EQ(g->inode, s->inode);
    }
    ASSERT_EQ(std::memcmp(g->sum, s->sum, 16), 0);
  }
  // Directory texts are shared between consecutive entries of one directory.
  int shared = 0;
  for (size_t i = 1; i < got.size(); i++) shared += got[i]->dirname == got[i - 1]->dirname;
  EXPECT_GT(shared, 4000);
}

// --- The receiving loop: counters, trailer, sort, refusal of unsafe names.

class FileListRecv : public FlistFixture {
 protected:
  void send_names(std::initializer_list<const char*> names, uint32_t mode = S_IFREG | 0644) {
    for (const char* n : names) send_file_entry(&sender, make_entry(n, mode, 0, 10), fd, 0);
    send_file_entry(&sender, nullptr, fd, 0);
  }
};

TEST_F(FileListRecv, ReadsTrailerByProtocolAndSetsCounters) {
  struct {
    int version;
    std::string trailer;
    int32_t io_error;
  } cases[] = {
      {14, "", 0},
      {15, "", 0},
      {17, le32(1), 1},
      {19, le32(0), 0},
  };
  opt.owner = 1;
  opt.numeric_ids = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    fresh_coders();
    proto.io_error = 0;
    reset_uid_lists();
    stats = transfer_stats{};
    io_reset_state();
    proto.remote_version = c.version;
    std::string list = byte(0x01) + byte(1) + "b" + le32(10) + le32(0) + le32(0100644) + le32(0) +
                       byte(0x9F) + byte(1) + "a" + le32(20) + byte(0);
    // From 15 an (empty) uid list follows; the test's extra tail must remain.
    std::string uid_list = c.version >= 15 ? le32(0) : "";
    feed(list + uid_list + c.trailer + "TAIL");
    file_list* got = own(recv_file_list(fd));
    ASSERT_EQ(got->count, 2);
    EXPECT_STREQ(entry_path(got->files[0]), "a");
    EXPECT_STREQ(entry_path(got->files[1]), "b");
    EXPECT_EQ(proto.io_error, c.io_error);
    EXPECT_EQ(stats.file_count, 2);
    EXPECT_EQ(stats.size_total, 30);
    EXPECT_EQ(stats.file_list_bytes,
              static_cast<int32_t>(list.size() + uid_list.size() + c.trailer.size()));
    char tail[4];
    read_bytes(fd, tail, 4);
    EXPECT_EQ(std::string(tail, 4), "TAIL");
  }
}

// Sizes a peer claims may add up past the largest 64-bit value: the total
// stops there instead of overflowing.
TEST_F(FileListRecv, TotalOfHugeSizesStopsAtTheLargestValue) {
  opt.numeric_ids = 1;
  std::string huge = le32(0xFFFFFFFF) + le32(0xFFFFFFFF) + le32(0x7FFFFFFF);
  feed(byte(0x01) + byte(1) + "a" + huge + le32(0) + le32(0100644) + byte(0x01) + byte(1) + "b" +
       huge + le32(0) + le32(0100644) + byte(0) + le32(0));
  file_list* got = own(recv_file_list(fd));
  EXPECT_EQ(got->count, 2);
  EXPECT_EQ(stats.size_total, INT64_MAX);
}

TEST_F(FileListRecv, EmptyListIsOneZeroByteAndTrailer) {
  opt.numeric_ids = 1;
  feed(byte(0) + le32(0));
  file_list* got = own(recv_file_list(fd));
  EXPECT_EQ(got->count, 0);
  EXPECT_EQ(stats.file_list_bytes, 5);
}

TEST_F(FileListRecv, RelativeStripsLeadingSlashes) {
  opt.relative = 1;
  send_names({"/etc", "/etc/passwd"});
  write_int32(fd, 0);
  wire();
  file_list* got = own(recv_file_list(fd));
  ASSERT_EQ(got->count, 2);
  EXPECT_EQ(got->files[0]->dirname, nullptr);
  EXPECT_STREQ(got->files[0]->basename, "etc");
  EXPECT_STREQ(got->files[1]->dirname, "etc");
  EXPECT_STREQ(entry_path(got->files[1]), "etc/passwd");
}

// Stripping keeps the agreed order, in which the stripped /zz block stays
// before a and -x; the deletion pass must still find every entry, or it
// removes files that are in the list.
TEST_F(FileListRecv, FindsEveryEntryAfterStrippingMixedNames) {
  opt.relative = 1;
  const char* sent[] = {"/zz", "/zz/d", "/zz/d/f", "a", "a/d", "a/d/f", "-x", "/0", "b"};
  for (const char* n : sent) send_file_entry(&sender, make_entry(n, S_IFREG | 0644, 0, 10), fd, 0);
  send_file_entry(&sender, nullptr, fd, 0);
  write_int32(fd, 0);
  wire();
  file_list* got = own(recv_file_list(fd));
  for (const char* n : {"zz", "zz/d", "zz/d/f", "a", "a/d", "a/d/f", "-x", "0", "b"}) {
    SCOPED_TRACE(n);
    int i = find_entry(got, make_entry(n, S_IFREG));
    ASSERT_GE(i, 0);
    EXPECT_STREQ(entry_path(got->files[i]), n);
  }
  for (const char* n : {"zz/e", "a/c", "c", "/zz", "."}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(find_entry(got, make_entry(n, S_IFREG)), -1);
  }
}

TEST_F(FileListRecv, RefusesNamesThatLeaveTheDestination) {
  struct {
    const char* name;
    int relative;
  } cases[] = {{"../x", 0}, {"a/../../y", 0}, {"a/..", 0}, {"/etc/passwd", 0}, {"/../z", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(ftruncate(fd, 0), 0);
    lseek(fd, 0, SEEK_SET);
    fresh_coders();
    proto.io_error = 0;
    opt.relative = c.relative;
    send_names({"ok", c.name});
    write_int32(fd, 0);
    wire();
    EXPECT_EXIT(recv_file_list(fd), testing::ExitedWithCode(1),
                std::string("refusing file list entry ") + (c.relative ? "../z" : c.name));
  }
}

TEST_F(FileListRecv, NamesWithDotsThatStayInsideAreAccepted) {
  send_names({"..a", "a..", "a/...", "b/.x/..y"});
  write_int32(fd, 0);
  wire();
  EXPECT_EQ(own(recv_file_list(fd))->count, 4);
}

// --- Malformed input from the peer: every case ends the process with code 1.

TEST_F(FileListWire, RefusesMalformedEntries) {
  opt.links = 1;
  struct {
    const char* what;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"suffix past the buffer", byte(0x40) + le32(1024) + std::string(1024, 'a'),
       "buffer overflow in receive_file_entry"},
      {"negative suffix", byte(0x40) + le32(0xFFFFFFFF), "buffer overflow in receive_file_entry"},
      {"prefix plus suffix past the buffer",
       byte(0x41) + le32(1000) + std::string(1000, 'a') + le32(0) + le32(0) + le32(0100644) +
           byte(0x61) + byte(100) + le32(924),
       "buffer overflow in receive_file_entry"},
      {"prefix longer than the previous name", byte(0x21) + byte(5) + byte(1) + "x",
       "buffer overflow in receive_file_entry"},
      {"negative link length",
       byte(0x01) + byte(1) + "l" + le32(0) + le32(0) + le32(0120777) + le32(0xFFFFFFFF),
       "buffer overflow in receive_file_entry"},
      {"link longer than a path",
       byte(0x01) + byte(1) + "l" + le32(0) + le32(0) + le32(0120777) + le32(1024),
       "buffer overflow in receive_file_entry"},
      {"negative length", byte(0x01) + byte(1) + "f" + le32(0xFFFFFFFE) + le32(0) + le32(0100644),
       "invalid file length -2 for f"},
      {"negative 64-bit length",
       byte(0x01) + byte(1) + "f" + le32(0xFFFFFFFF) + le32(0) + le32(0x80000000) + le32(0) +
           le32(0100644),
       "invalid file length -9223372036854775808 for f"},
      {"truncated entry", byte(0x01) + byte(9) + "abc", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    feed(c.bytes + byte(0));
    EXPECT_EXIT(
        {
          decode_all();
          std::exit(0);
        },
        testing::ExitedWithCode(1), c.message);
  }
}

// A peer's stream with bytes changed, cut or repeated: the receiving loop,
// the trailer and the name lists either take it or end the process with
// code 1, never with a signal or a sanitizer report.
TEST_F(FileListWire, DamagedStreamsEndCleanly) {
  opt.links = opt.devices = opt.owner = opt.group = opt.hard_links = opt.checksum = 1;
  opt.relative = 1;
  proto.strong_sum_length = 2;
  // Long names give a changed length byte room to run past the buffers.
  std::string long1 = "d/sub/" + std::string(500, 'n');
  std::string long2 = "d/sub/" + std::string(1010, 'n');
  const char* names[] = {"d", "d/a", "d/b", "d/sub", long1.c_str(), long2.c_str(), "/abs/x"};
  uint32_t modes[] = {S_IFDIR | 0755, S_IFREG | 0644, S_IFLNK | 0777, S_IFDIR | 0700,
                      S_IFCHR | 0600, S_IFREG | 0644, S_IFREG | 0600};
  std::vector<size_t> starts;  // where each entry begins: its flag and lengths
  for (int i = 0; i < 7; i++) {
    file_entry* e = make_entry(names[i], modes[i], 1000 + i, 10 * i, 1000 + i % 2, 100);
    if (S_ISLNK(e->mode)) e->link = strdup("a");
    e->rdev = 0x0102;
    flush_output();
    starts.push_back(static_cast<size_t>(lseek(fd, 0, SEEK_CUR)));
    send_file_entry(&sender, e, fd, 0);
  }
  send_file_entry(&sender, nullptr, fd, 0);
  std::string good = wire();
  // Name lists (one entry each) and the io_error word.
  good +=
      le32(1000) + byte(4) + "user" + le32(0) + le32(100) + byte(5) + "group" + le32(0) + le32(0);

  std::mt19937 rng(2024);
  for (int round = 0; round < 200; round++) {
    std::string bytes = good;
    int edits = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < edits; k++) {
      // Half the edits land in an entry's first bytes, where the lengths are.
      size_t at = rng() % 2 ? starts[rng() % starts.size()] + rng() % 6 : rng() % bytes.size();
      if (at >= bytes.size()) at = bytes.size() - 1;
      switch (rng() % 4) {
        case 0:
          bytes[at] = static_cast<char>(rng());
          break;
        case 1:
          bytes[at] = static_cast<char>(bytes[at] ^ (1 << (rng() % 8)));
          break;
        case 2:
          bytes.resize(at);
          break;
        default:
          bytes.insert(at, bytes.substr(at, rng() % 16));
          break;
      }
      if (bytes.empty()) bytes = byte(0);
    }
    feed(bytes);
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      dup2(err[1], 2);
      close(err[0]);
      recv_file_list(fd);
      _exit(0);
    }
    close(err[1]);
    // A sanitizer report also ends with code 1: tell it by its text.
    std::string messages;
    char buf[4096];
    for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;) messages.append(buf, n);
    close(err[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "round " << round << ": signal " << WTERMSIG(status);
    ASSERT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 1)
        << "round " << round << ": exit " << WEXITSTATUS(status);
    ASSERT_EQ(messages.find("Sanitizer"), std::string::npos) << "round " << round << messages;
    ASSERT_EQ(messages.find("runtime error"), std::string::npos) << "round " << round << messages;
  }
}

TEST_F(FileListWire, AcceptsMaximalNameAndLink) {
  opt.links = 1;
  std::string name(1023, 'n');
  file_entry* e = make_entry(name.c_str(), S_IFLNK | 0777);
  e->link = strdup(std::string(1023, 't').c_str());
  send_file_entry(&sender, e, fd, 0);
  write_byte(fd, 0);
  wire();
  file_entry* got = decode_all().at(0);
  EXPECT_EQ(std::strlen(got->link), 1023u);
  EXPECT_EQ(std::string(entry_path(got)), name);
}

// --- Sort, duplicates, lookup and paths.

class FileListSort : public FlistFixture {
 protected:
  file_list* list_of(std::initializer_list<const char*> names) {
    file_list* list = own(new_file_list("test"));
    for (const char* n : names) add_to_file_list(list, make_entry(n, S_IFREG | 0644), "test");
    return list;
  }
  std::vector<std::string> names(const file_list* list) {
    std::vector<std::string> out;
    for (int i = 0; i < list->count; i++) {
      const char* p = entry_path(list->files[i]);
      out.push_back(p ? p : "<blank>");
    }
    return out;
  }
};

TEST_F(FileListSort, OrdersFullPathsAsUnsignedBytes) {
  file_list* list = list_of({"a/b", "a.c", "b", "a", "\xe9t\xe9", "a/b/c", "Z", "a-b/x"});
  sort_file_list(list, 0);
  EXPECT_EQ(names(list),
            (std::vector<std::string>{"Z", "a", "a-b/x", "a.c", "a/b", "a/b/c", "b", "\xe9t\xe9"}));
}

TEST_F(FileListSort, BlanksDuplicatesAgainstTheEntryJustBefore) {
  // Of three equal paths the first and the third stay named; indices never move.
  file_list* list = list_of({"x", "d/f", "d/f", "d/f", "a", "x"});
  sort_file_list(list, 0);
  EXPECT_EQ(names(list), (std::vector<std::string>{"a", "d/f", "<blank>", "d/f", "x", "<blank>"}));
  EXPECT_EQ(list->files[2]->mode, 0u);
  EXPECT_EQ(list->files[2]->dirname, nullptr);
}

// The sort ranks directory texts instead of comparing whole paths; it must
// give exactly the order of compare_entries, stable, on awkward trees: bytes
// below and above "/", directories that are prefixes of others, entries
// without a directory, "/name" entries, one directory text stored twice.
TEST_F(FileListSort, MatchesCompareEntriesOnGeneratedTrees) {
  std::mt19937 rng(99);
  const char* parts[] = {"a", "a-b", "a.c", "a0", "ab", "b", "\xe9", "a b", "~", "A"};
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE(round);
    file_list* list = own(new_file_list("test"));
    for (int i = 0; i < 800; i++) {
      std::string path;
      int depth = static_cast<int>(rng() % 4);
      if (rng() % 10 == 0) path = "/";
      for (int d = 0; d < depth; d++) path += std::string(parts[rng() % 10]) + "/";
      // Long shared starts and differences far into the name, past the
      // bytes the sort keeps beside each entry.
      if (rng() % 2 == 0) path += std::string("stem-shared-by-many-").substr(0, rng() % 21);
      path += parts[rng() % 10];
      if (rng() % 3 == 0) path += parts[rng() % 10];
      if (rng() % 4 == 0) path += std::string("0123456789abcdef") + parts[rng() % 10];
      file_entry* e = make_entry(path.c_str(), S_IFREG);
      if (rng() % 50 == 0) free_entry(e);
      add_to_file_list(list, e, "test");
    }
    std::vector<file_entry*> expect(list->files, list->files + list->count);
    std::stable_sort(expect.begin(), expect.end(), [](const file_entry* a, const file_entry* b) {
      return compare_entries(a, b) < 0;
    });
    // Blanking happens after the sort: compare before it by sorting a copy.
    file_list copy = *list;
    std::vector<file_entry*> files(list->files, list->files + list->count);
    copy.files = files.data();
    opt.verbose = 0;
    sort_file_list(&copy, 0);
    for (int i = 0; i < list->count; i++) {
      if (copy.files[i] != expect[static_cast<size_t>(i)]) {
        FAIL() << "position " << i << ": " << (expect[i]->basename ? entry_path(expect[i]) : "-")
               << " expected, got " << (copy.files[i]->basename ? entry_path(copy.files[i]) : "-");
      }
    }
  }
}

TEST_F(FileListSort, SortIsStableForEqualPaths) {
  // Both ends must agree on which copy of a duplicate survives.
  file_list* list = list_of({"same", "same"});
  file_entry* first = list->files[0];
  first->length = 1;
  sort_file_list(list, 0);
  EXPECT_EQ(list->files[0], first);
  EXPECT_EQ(list->files[0]->length, 1);
}

TEST_F(FileListSort, FindsEveryNamedEntryAcrossBlankedRuns) {
  file_list* list = list_of({"a", "b", "b", "c", "d", "d", "e", "e", "f", "f"});
  sort_file_list(list, 0);
  // Blank a run at the end too.
  free_entry(list->files[8]);
  for (const char* n : {"a", "b", "c", "d", "e"}) {
    SCOPED_TRACE(n);
    file_entry* probe = make_entry(n, S_IFREG);
    int i = find_entry(list, probe);
    ASSERT_GE(i, 0);
    EXPECT_STREQ(entry_path(list->files[i]), n);
  }
  for (const char* n : {"0", "bb", "f", "zz"}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(find_entry(list, make_entry(n, S_IFREG)), -1);
  }
  file_list* empty = own(new_file_list("test"));
  EXPECT_EQ(find_entry(empty, make_entry("a", S_IFREG)), -1);
}

TEST_F(FileListSort, EntryPathKeepsTenResults) {
  file_list* list =
      list_of({"d/0", "d/1", "d/2", "d/3", "d/4", "d/5", "d/6", "d/7", "d/8", "d/9", "d/10"});
  const char* paths[11];
  for (int i = 0; i < 11; i++) paths[i] = entry_path(list->files[i]);
  for (int i = 1; i < 10; i++) EXPECT_EQ(std::string(paths[i]), "d/" + std::to_string(i));
  EXPECT_EQ(paths[10], paths[0]);  // the eleventh call reuses the first buffer
  EXPECT_EQ(entry_path(nullptr), nullptr);
  free_entry(list->files[3]);
  EXPECT_EQ(entry_path(list->files[3]), nullptr);
}

TEST_F(FileListSort, GrowsByThousandThenDoubles) {
  file_list* list = own(new_file_list("test"));
  EXPECT_EQ(list->capacity, 1000);
  for (int i = 0; i < 1001; i++) add_to_file_list(list, make_entry("f", S_IFREG), "test");
  EXPECT_EQ(list->capacity, 2000);
  for (int i = 0; i < 1000; i++) add_to_file_list(list, make_entry("f", S_IFREG), "test");
  EXPECT_EQ(list->capacity, 4000);
}

}  // namespace
}  // namespace kavit
