// The receiving side of the file list on arbitrary input: entries, the owner
// and group name lists and the I/O-error word, under the options that change
// what an entry carries.  The first byte picks the options, the second the
// peer's protocol version; the rest is the stream.  A list that is accepted
// is sorted (but for blanked duplicates) and holds no absolute or ".." path,
// and no path longer than 1023 characters; anything else must be refused
// through the program's fatal path, never by a crash.

#include <cstring>

#include "fuzz_util.h"

namespace {

bool climbs_out(const char* path) {
  if (path[0] == '/') return true;
  for (const char* p = path; *p;) {
    const char* slash = strchr(p, '/');
    size_t len = slash ? static_cast<size_t>(slash - p) : strlen(p);
    if (len == 2 && p[0] == '.' && p[1] == '.') return true;
    if (!slash) break;
    p = slash + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kavit_fuzz::init();
  if (size < 2) return 0;
  static const int versions[] = {19, 19, 19, 18, 17, 16, 15, 14, 13, 12, 11, 30};
  kavit_fuzz::reset(versions[data[1] % (sizeof versions / sizeof versions[0])]);
  uint8_t o = data[0];
  kavit::opt.links = o & 1;
  kavit::opt.hard_links = (o >> 1) & 1;
  kavit::opt.owner = (o >> 2) & 1;
  kavit::opt.group = (o >> 3) & 1;
  kavit::opt.devices = (o >> 4) & 1;
  kavit::opt.checksum = (o >> 5) & 1;
  kavit::opt.relative = (o >> 6) & 1;
  kavit::opt.numeric_ids = (o >> 7) & 1;
  kavit::opt.recursive = 1;
  int fd = kavit_fuzz::memory_file(data + 2, size - 2);
  kavit::file_list* list = nullptr;
  try {
    list = kavit::recv_file_list(fd);
  } catch (const kavit_fuzz::fatal_exit&) {
  }
  if (list != nullptr) {
    // Duplicates are blanked where they lie; --relative strips a leading "/"
    // after the sort, which may reorder names.
    const kavit::file_entry* prev = nullptr;
    for (int i = 0; i < list->count; i++) {
      const kavit::file_entry* e = list->files[i];
      if (e->basename == nullptr) continue;
      if (prev != nullptr && !kavit::opt.relative && kavit::compare_entries(prev, e) > 0) abort();
      prev = e;
      const char* path = kavit::entry_path(e);
      if (path != nullptr && (climbs_out(path) || strlen(path) > 1023)) abort();
    }
    kavit::free_file_list(list);
  }
  close(fd);
  return 0;
}
