#include "daemon/limit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kavit {

namespace {

constexpr off_t SLOT_BYTES = 4;

}  // namespace

int claim_connection(const char* lock_file, int limit) {
  if (limit <= 0) return 1;
  // Never through a symbolic link: the file is opened with the daemon's
  // privileges, usually root's, in a directory others may write to.
  int fd = open(lock_file, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return 0;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int err = errno;
    close(fd);
    errno = err;
    return 0;
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    close(fd);
    errno = S_ISREG(st.st_mode) ? EPERM : EINVAL;
    return 0;
  }
  for (int slot = 0; slot < limit; slot++) {
    // Open-file-description locks belong to this open file, not to the
    // process: a POSIX record lock would vanish as soon as the process closed
    // any other descriptor of the same file.
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(slot) * SLOT_BYTES;
    lock.l_len = SLOT_BYTES;
    if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return 1;  // the descriptor stays open
    if (errno != EAGAIN && errno != EACCES) {
      int err = errno;
      close(fd);
      errno = err;
      return 0;
    }
  }
  close(fd);
  errno = 0;
  return 0;
}

}  // namespace kavit
