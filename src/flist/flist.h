#pragma once
// The file list: one record per file, directory, symlink and special file of
// a transfer, its compressed wire encoding, the sort that gives every entry
// its index, lookup by name and the printable path of an entry.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "run/protocol.h"  // io_error
#include "support/util.h"  // MAXPATHLEN

namespace kavit {

// Flag byte of an entry on the wire.  A lone 0 byte ends the list.
enum : uint32_t {
  FL_TOP_LEVEL = 0x01,    // named by a top-level argument (directories: scan for deletion)
  FL_SAME_MODE = 0x02,    // mode equals the previous entry's; not sent
  FL_SAME_RDEV = 0x04,    // rdev equals the previous entry's; not sent
  FL_SAME_UID = 0x08,     // uid equals the previous entry's; not sent
  FL_SAME_GID = 0x10,     // gid equals the previous entry's; not sent
  FL_SAME_PREFIX = 0x20,  // a prefix-length byte follows: the name reuses the previous one's start
  FL_LONG_NAME = 0x40,    // the suffix length is 4 bytes instead of 1
  FL_SAME_TIME = 0x80,    // modtime equals the previous entry's; not sent
};

// One file.  Records come only from make_file, receive_file_entry or
// new_file_entry and are released with free_entry / free_file_list.
// A blanked entry (free_entry) has every field zero and basename null; it
// keeps its place so that indices never move.
struct file_entry {
  uint32_t flags;   // flag byte the entry arrived with; 0 on entries made locally
  uint32_t mode;    // type and permission bits as stat reports them
  int64_t modtime;  // seconds since the epoch (32 bits on the wire)
  int64_t length;   // bytes (a 64-bit long integer on the wire)
  uint64_t inode;   // regular files: 32 bits travel under --hard-links
  uint64_t dev;     // regular files: 32 bits travel, sign-extended on receipt
  uint64_t rdev;    // devices, FIFOs, sockets: 32 bits travel, sign-extended on receipt
  uint32_t uid;
  uint32_t gid;
  // Last path component.  Stored inside the record's own allocation: never
  // free it or change it in place; null only in a blanked entry.
  char* basename;
  // Path before the last "/": null when the path has none, "" for "/name".
  // Shared among entries and never freed.
  const char* dirname;
  // Sending side: directory the argument was listed from; null when listed
  // from the current directory.  Shared, never freed.
  const char* basedir;
  char* link;  // symlink target (malloc'd) or null
  char* sum;   // 16-byte whole-file checksum under --checksum (malloc'd) or null
};

struct file_list {
  int32_t count = 0;
  int32_t capacity = 0;
  file_entry** files = nullptr;
  // Positions [strip_begin, strip_end) held the paths that began with "/"
  // before sort_file_list stripped that "/".  The order of the positions is
  // the one both ends agreed on, but it is no longer the order of the
  // stripped paths next to the others (a stripped "/z" stays before "a"), so
  // find_entry searches the three ranges apart.  Empty when nothing was
  // stripped.
  int32_t strip_begin = 0;
  int32_t strip_end = 0;
};

// An empty list with room for 1000 entries; out_of_memory(operation) on failure.
file_list* new_file_list(const char* operation);
// Makes room for one more entry (growth by 1000 below 1000, then doubling);
// out_of_memory(operation) on failure.
void grow_file_list(file_list* list, const char* operation);
// Appends (growing as needed); the list takes ownership of the entry.
void add_to_file_list(file_list* list, file_entry* entry, const char* operation);

// A zeroed record for path (not cleaned), its basename copied into the
// record and its dirname shared with the previous call's when equal.
// out_of_memory(operation) on failure.  For the list builders and tests.
file_entry* new_file_entry(const char* path, const char* operation);
// The same, sharing the dirname through *last_dirname: the caller's memory of
// the directory text it stored last (each routine keeps its own).
file_entry* new_entry_split(const char* path, const char** last_dirname, const char* operation);
// A never-freed copy of text[0, len), or *last itself when its text is equal;
// *last is updated.  Null when memory is exhausted.
const char* share_text(const char* text, size_t len, const char** last);

// One direction of a list's wire encoding: each entry is encoded against
// the previous one as it travelled.  The sending and the receiving side of
// a list each own one, zero-initialised before the first entry.
struct list_coder {
  char name[MAXPATHLEN] = {};
  size_t name_len = 0;
  uint32_t mode = 0;
  uint64_t rdev = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  int64_t modtime = 0;
  // Receiving side: the directory text stored last, shared with the next
  // entry in the same directory.
  const char* last_dirname = nullptr;
};

// Writes one entry (null: the end byte 0); descriptor -1 writes nothing and
// leaves the sending state alone.  base_flags is FL_TOP_LEVEL or 0.  Under
// --owner/--group records each id sent for the name lists.
void send_file_entry(list_coder* coder, const file_entry* entry, int fd, uint32_t base_flags);
// Reads the rest of an entry whose non-zero flag byte was already read and
// stores a new record in *slot.  A name that does not fit ends the process
// through buffer_overflow; a bad symlink length likewise.
void receive_file_entry(list_coder* coder, file_entry** slot, uint32_t flags, int fd);
// Told about a list while recv_file_list reads it: each entry in the order
// of arrival once its record is complete; then end, when the end byte has
// arrived and before the sort changes any record (a blanked duplicate, a
// stripped "/"); then sorted, where (*arrival)[i] is the position of arrival
// of sorted entry i (the vector may be taken over).
struct list_watcher {
  void (*entry)(const file_entry* entry);
  void (*end)();
  void (*sorted)(std::vector<int32_t>* arrival);
};

// Reads a whole list, sorts it (stripping leading "/" under --relative),
// refuses any absolute or ".." path (fatal, exit code 1) and reads the
// trailer the protocol calls for (name lists, io_error).  Sets file_count
// and file_list_bytes.  Never returns null.
// A watcher, when given, is told about every entry (see above).
file_list* recv_file_list(int fd, const list_watcher* watcher = nullptr);

// Sort order: blanked first, then full paths as unsigned bytes.
int compare_entries(const file_entry* a, const file_entry* b);
// Stable sort, then blanks each entry equal to the named one just before it;
// with strip set removes a leading "/" from every dirname.  With arrival,
// (*arrival)[i] is set to the position before the sort of sorted entry i.
void sort_file_list(file_list* list, int strip_root, std::vector<int32_t>* arrival = nullptr);
// Index of the named entry whose full path equals entry's in a list sorted
// by sort_file_list (stripped or not), or -1.
int find_entry(const file_list* list, const file_entry* entry);

// Full path in one of ten rotating buffers (the eleventh call reuses the
// first); null for a null or blanked entry.
const char* entry_path(const file_entry* entry);

// The path itself, or when it is longer than keep characters "..." and its
// last keep - 3 characters, written into buf (keep + 1 bytes).  A log line
// holds at most 1022 characters, so messages naming long paths use this.
constexpr size_t MESSAGE_PATH_KEEP = 900;
const char* message_path(const char* path, char* buf, size_t keep = MESSAGE_PATH_KEEP);

// Releases link and sum and zeroes every field: the entry becomes blanked.
// The record itself stays allocated until free_file_list.
void free_entry(file_entry* entry);
// Releases every record, the array and the list (local listings only).
void free_file_list(file_list* list);

// Frees every shared directory text.  Only for a process that holds no
// file list any more (the fuzz targets, between inputs).
void release_shared_texts();

}  // namespace kavit
