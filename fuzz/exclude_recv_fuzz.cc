// The exclude list a sending side receives, on arbitrary input, then used
// the way the sender uses it: names (taken from the rest of the input) are
// matched against it.  Refusals go through the fatal path; nothing may crash.

#include <sys/stat.h>

#include "exclude/exclude.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kavit_fuzz::init();
  if (size < 1) return 0;
  kavit_fuzz::reset(data[0] & 1 ? 19 : 18);
  kavit::opt.recursive = 1;
  kavit::free_exclude_list(&kavit::exclude_list);
  int fd = kavit_fuzz::memory_file(data + 1, size - 1);
  try {
    kavit::recv_exclude_list(fd);
  } catch (const kavit_fuzz::fatal_exit&) {
  }
  // Names: the input's bytes cut at NULs and newlines, a few of them.
  std::string text(reinterpret_cast<const char*>(data), size);
  struct stat dir_st {
  }, file_st{};
  dir_st.st_mode = S_IFDIR | 0755;
  file_st.st_mode = S_IFREG | 0644;
  size_t start = 0;
  for (int names = 0; names < 16 && start < text.size(); names++) {
    size_t end = text.find_first_of(std::string("\0\n", 2), start);
    if (end == std::string::npos) end = text.size();
    std::string name = text.substr(start, std::min<size_t>(end - start, 1023));
    start = end + 1;
    if (name.empty()) continue;
    kavit::is_excluded(name.c_str(), nullptr, &dir_st);
    kavit::is_excluded(name.c_str(), nullptr, &file_st);
  }
  kavit::free_exclude_list(&kavit::exclude_list);
  close(fd);
  return 0;
}
