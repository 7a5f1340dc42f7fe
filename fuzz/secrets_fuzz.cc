// Arbitrary bytes as a secrets file: the first line is the user name looked
// up, the rest the file.  A password found is never more than one line.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon/auth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const char* nl = static_cast<const char*>(memchr(text, '\n', size));
  if (nl == nullptr) return 0;
  std::string user(text, static_cast<size_t>(nl - text));
  if (user.find('\0') != std::string::npos) return 0;
  const char* file = nl + 1;
  size_t file_size = size - static_cast<size_t>(file - text);

  int fd = memfd_create("secrets", 0);
  if (fd < 0) return 0;
  if (write(fd, file, file_size) != static_cast<ssize_t>(file_size)) abort();
  if (lseek(fd, 0, SEEK_SET) != 0) abort();
  std::string password;
  kavit::secret_result r = kavit::read_secret(fd, user.c_str(), &password);
  close(fd);
  if (r == kavit::SECRET_FOUND) {
    if (password.find('\n') != std::string::npos || password.find('\r') != std::string::npos) {
      abort();
    }
    if (user.size() + 1 + strlen(password.c_str()) > 1023) abort();
    // The entry is in the file as written, line ends aside.
    std::string entry = user + ":" + password.c_str();
    std::string cleaned;
    for (size_t i = 0; i < file_size; i++) {
      if (file[i] != '\r') cleaned += file[i];
    }
    if (cleaned.find(entry) == std::string::npos) abort();
  } else if (r != kavit::SECRET_NONE) {
    abort();
  } else if (!password.empty()) {
    abort();
  }
  return 0;
}
