#include "daemon/limit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/temp_dir.h"

namespace kavit {
namespace {

// A connection process holding (or failing to take) a slot until released.
struct holder {
  pid_t pid = -1;
  int release_fd = -1;
  int claimed = -1;
};

// Forks a child that claims a slot and reports; with reopen set it then opens
// the lock file again and closes that descriptor, as a connection serving a
// module that holds the lock file would.  The child waits for release().
holder hold(const std::string& lock, int limit, bool reopen = false) {
  int report[2], release[2];
  if (pipe(report) != 0 || pipe(release) != 0) abort();
  holder h;
  h.pid = fork();
  if (h.pid == 0) {
    close(report[0]);
    close(release[1]);
    char r = static_cast<char>(claim_connection(lock.c_str(), limit));
    if (reopen) {
      int fd = open(lock.c_str(), O_RDONLY);
      if (fd >= 0) close(fd);
    }
    if (write(report[1], &r, 1) != 1) _exit(2);
    // One byte releases it: later children inherit the write end, so the
    // end of the pipe would never come.
    char c;
    if (read(release[0], &c, 1) != 1) _exit(3);
    _exit(0);
  }
  close(report[1]);
  close(release[0]);
  char r = 0;
  if (read(report[0], &r, 1) != 1) r = -1;
  close(report[0]);
  h.claimed = r;
  h.release_fd = release[1];
  return h;
}

void release(holder* h) {
  if (write(h->release_fd, "x", 1) != 1) abort();
  close(h->release_fd);
  int status = 0;
  waitpid(h->pid, &status, 0);
}

// One claim in a short-lived child: the result, and errno on a refusal.
std::pair<int, int> probe(const std::string& lock, int limit) {
  int report[2];
  if (pipe(report) != 0) abort();
  pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    int result[2];
    result[0] = claim_connection(lock.c_str(), limit);
    result[1] = errno;
    if (write(report[1], result, sizeof result) != sizeof result) _exit(2);
    _exit(0);
  }
  close(report[1]);
  int result[2] = {-1, -1};
  if (read(report[0], result, sizeof result) != sizeof result) result[0] = -2;
  close(report[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {result[0], result[1]};
}

off_t size_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(ConnectionLimit, SlotsAreHeldUntilTheProcessEnds) {
  kavit_test::temp_dir tmp;
  std::string lock = tmp / "kavitd.lock";
  holder a = hold(lock, 2);
  holder b = hold(lock, 2);
  ASSERT_EQ(a.claimed, 1);
  ASSERT_EQ(b.claimed, 1);
  EXPECT_EQ(probe(lock, 2), std::make_pair(0, 0));  // full: errno cleared
  EXPECT_EQ(probe(lock, 3).first, 1);               // a larger limit has room
  release(&a);
  EXPECT_EQ(probe(lock, 2).first, 1);
  release(&b);
  struct stat st;
  ASSERT_EQ(stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(ConnectionLimit, ClosingAnotherDescriptorKeepsTheSlot) {
  kavit_test::temp_dir tmp;
  std::string lock = tmp / "kavitd.lock";
  holder a = hold(lock, 1, true);
  ASSERT_EQ(a.claimed, 1);
  EXPECT_EQ(probe(lock, 1), std::make_pair(0, 0));
  release(&a);
  EXPECT_EQ(probe(lock, 1).first, 1);
  EXPECT_EQ(size_of(lock), 0);
}

TEST(ConnectionLimit, NoLimitTouchesNoFile) {
  kavit_test::temp_dir tmp;
  std::string lock = tmp / "kavitd.lock";
  EXPECT_EQ(probe(lock, 0).first, 1);
  EXPECT_EQ(probe(lock, -5).first, 1);
  EXPECT_FALSE(kavit_test::path_exists(lock));
}

TEST(ConnectionLimit, UnsafeLockFilesAreRefused) {
  kavit_test::temp_dir tmp;
  std::string target = tmp / "target";
  kavit_test::write_file(target, "", 0600);
  std::string link = tmp / "link";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  std::string fifo = tmp / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string dir = tmp / "dir";
  kavit_test::make_dirs(dir);
  struct row {
    std::string path;
    int err;
  } rows[] = {
      {link, ELOOP},
      {fifo, EINVAL},
      {dir, EISDIR},
      {tmp / "missing/kavitd.lock", ENOENT},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(probe(r.path, 3), std::make_pair(0, r.err));
  }
  if (geteuid() == 0) {
    std::string foreign = tmp / "foreign";
    kavit_test::write_file(foreign, "", 0600);
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_EQ(probe(foreign, 3), std::make_pair(0, EPERM));
  }
}

}  // namespace
}  // namespace kavit
