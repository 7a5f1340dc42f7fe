#pragma once
// Hard-link groups on the receiving side: entries that share the sender's
// (dev, inode) are grouped; only the first member (smallest path) is
// transferred and every later member is linked to the one before it
// (finish_hard_links in transfer/fsops).

#include <cstdint>

namespace kavit {

struct file_list;
struct file_entry;

// Builds the table from a sorted, de-duplicated list (a copy of every
// record; texts shared with the list).  A list of fewer than two entries
// leaves the table as it was.  Call before the generator is forked off.
void init_hard_links(const file_list* list);

// Table order: non-regular entries first, then dev, inode (unsigned), path.
int compare_link_keys(const file_entry* a, const file_entry* b);

// True when entry, a record of the list the table was built from, is a
// regular file and a later member of its group, i.e. not the one that is
// transferred.  False while no table is built.
bool is_later_link(const file_entry* entry);

// Records in the table, in link-key order (0 while none is built).
int hard_link_table_size();

// True, with the two records, when table records i - 1 and i are members of
// one group (regular files of the same key): i is then linked to i - 1.
// The records stay valid until the table is dropped.
bool hard_link_pair(int i, const file_entry** earlier, const file_entry** later);

// Drops the table (tests).
void reset_hard_links();

}  // namespace kavit
