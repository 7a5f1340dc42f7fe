// Arbitrary bytes as a daemon configuration file: the syntax reader alone
// with counting handlers, then the whole load (parameters, modules, lookups)
// from the same bytes.  Neither may crash, and the reader's two entries must
// agree on the result.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon/config.h"
#include "daemon/params.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  size_t sections = 0;
  size_t parameters = 0;
  kavit::message_list messages;
  int parsed = kavit::pm_parse(
      text, size,
      [&](const std::string& name) {
        if (name.empty() || name.find('\0') != std::string::npos) abort();
        sections++;
        return 1;
      },
      [&](const std::string& name, const std::string& value) {
        if (name.empty() || name.find('\n') != std::string::npos) abort();
        if (!value.empty() && isspace(static_cast<unsigned char>(value.back()))) abort();
        parameters++;
        return 1;
      },
      &messages);
  if (parsed == 1 && memchr(text, '\0', size) != nullptr) abort();  // fails closed

  int fd = memfd_create("kavitd.conf", 0);
  if (fd < 0) return 0;
  if (write(fd, data, size) != static_cast<ssize_t>(size)) abort();
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  kavit::message_list load_messages;
  int loaded = kavit::load_config(path, false, &load_messages);
  close(fd);
  if (loaded != parsed) abort();
  if (loaded == 1 && kavit::module_count() > static_cast<int>(sections)) abort();
  for (int i = 0; i < kavit::module_count(); i++) {
    if (kavit::find_module(kavit::mod_name(i)) < 0) abort();
    (void)kavit::mod_path(i);
    (void)kavit::mod_gid(i);
    (void)kavit::mod_read_only(i);
  }
  return 0;
}
