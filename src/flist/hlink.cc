#include "flist/hlink.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "flist/flist.h"
#include "support/log.h"
#include "support/util.h"

namespace kavit {

namespace {

struct hard_links {
  // Copies of the received records, in link-key order.
  file_entry* hard_link_table = nullptr;
  int hard_link_count = 0;
};
// Process-wide: the run's received list has one table of hard links.
hard_links links;

bool is_regular(const file_entry* e) { return S_ISREG(e->mode) && e->basename; }

bool same_key(const file_entry* a, const file_entry* b) {
  return a->dev == b->dev && a->inode == b->inode;
}

}  // namespace

int compare_link_keys(const file_entry* a, const file_entry* b) {
  // Blanked records (mode 0) are keyless like every non-regular entry.
  bool ra = S_ISREG(a->mode);
  bool rb = S_ISREG(b->mode);
  if (!ra || !rb) return static_cast<int>(ra) - static_cast<int>(rb);
  if (a->dev != b->dev) return a->dev < b->dev ? -1 : 1;
  if (a->inode != b->inode) return a->inode < b->inode ? -1 : 1;
  return compare_entries(a, b);
}

void init_hard_links(const file_list* list) {
  if (!list || list->count < 2) return;
  std::free(links.hard_link_table);
  links.hard_link_table = nullptr;
  links.hard_link_count = 0;
  auto* table =
      static_cast<file_entry*>(std::malloc(sizeof(file_entry) * static_cast<size_t>(list->count)));
  if (!table) out_of_memory("init_hard_links");
  for (int i = 0; i < list->count; i++) table[i] = *list->files[i];
  std::stable_sort(table, table + list->count, [](const file_entry& a, const file_entry& b) {
    return compare_link_keys(&a, &b) < 0;
  });
  links.hard_link_table = table;
  links.hard_link_count = list->count;
}

bool is_later_link(const file_entry* entry) {
  if (links.hard_link_count == 0 || !entry || !is_regular(entry)) return false;
  // First record not below the entry.  Records compare equal to the entry
  // only when one path is in the list more than once (the sort leaves the
  // third of three equal names), and the entry's own copy is the one that
  // shares its basename text; taking another copy could make every copy of
  // the path a later member, and the file would never be transferred.
  int lo = 0, hi = links.hard_link_count;
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    if (compare_link_keys(&links.hard_link_table[mid], entry) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  int found = -1;
  for (int i = lo;
       i < links.hard_link_count && compare_link_keys(&links.hard_link_table[i], entry) == 0; i++) {
    if (found < 0 || links.hard_link_table[i].basename == entry->basename) found = i;
    if (links.hard_link_table[i].basename == entry->basename) break;
  }
  if (found <= 0) return false;
  const file_entry* prev = &links.hard_link_table[found - 1];
  return is_regular(prev) && same_key(prev, entry);
}

int hard_link_table_size() { return links.hard_link_count; }

bool hard_link_pair(int i, const file_entry** earlier, const file_entry** later) {
  if (i <= 0 || i >= links.hard_link_count) return false;
  const file_entry* a = &links.hard_link_table[i - 1];
  const file_entry* b = &links.hard_link_table[i];
  if (!is_regular(a) || !is_regular(b) || !same_key(a, b)) return false;
  *earlier = a;
  *later = b;
  return true;
}

void reset_hard_links() {
  std::free(links.hard_link_table);
  links.hard_link_table = nullptr;
  links.hard_link_count = 0;
}

}  // namespace kavit
