#pragma once
// Small shared routines: fatal reporters, bounded strings, path cleaning, the
// tracked working directory, symlink safety, the daemon's wildcard expansion
// and thin descriptor/process wrappers.

#include <sys/types.h>
#include <unistd.h>

#include <cstdarg>
#include <cstddef>
#include <ctime>

namespace kavit {

constexpr int MAXPATHLEN = 1024;  // path buffers; a path holds at most 1023 characters

[[noreturn]] void out_of_memory(const char* operation);
[[noreturn]] void buffer_overflow(const char* operation);

// Copies min(strlen(src), limit) bytes and a NUL; dest holds limit + 1 bytes.
char* copy_limited(char* dest, const char* src, size_t limit);
// Appends what keeps strlen(dest) <= limit; returns the new length.
size_t append_limited(char* dest, const char* src, size_t limit);
// Text of at most limit - 1 characters; -1 when cut or formatting failed.
int format_bounded(char* buf, size_t limit, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int vformat_bounded(char* buf, size_t limit, const char* format, va_list ap)
    __attribute__((format(printf, 3, 0)));
void* realloc_or_alloc(void* block, size_t size);
int u_strcmp(const char* a, const char* b);
void lowercase(char* text);

void clean_name(char* path);
// Changes directory; with save set returns a malloc'd copy of the previous
// current_dir for pop_dir, else a non-null token.  Null on failure (errno set).
char* push_dir(const char* dir, int save);
int pop_dir(char* handle);
// The directory push_dir last set (empty until the first push_dir).
const char* current_dir_name();
bool unsafe_symlink(const char* target, const char* link_path);
void glob_expand(const char* module, char** argv, int* argc, int maxargs);

int set_nonblocking(int fd);
ssize_t write_full(int fd, const void* buf, size_t count);
// write() until done, a failure or no progress: the count written, or the
// failing result when nothing was written (errno set).  Unlike write_full, a
// short count tells the caller how far the data got.
ssize_t write_until_stuck(int fd, const char* buf, size_t len);
ssize_t read_retry(int fd, void* buf, ssize_t size);
void usec_sleep(int usec);
int name_to_uid(const char* name, uid_t* uid);
int name_to_gid(const char* name, gid_t* gid);
int lock_range(int fd, off_t offset, off_t length);

// Owns a descriptor that one routine opens and closes.
class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
  unique_fd& operator=(unique_fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~unique_fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace kavit
