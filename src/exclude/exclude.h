#pragma once
// Exclude and include patterns: parsing, the process-wide list and the
// per-directory ".cvsignore" list, matching, pattern files, the CVS defaults
// and the list's wire exchange.

#include <sys/stat.h>

namespace kavit {

struct exclude_pattern {
  char* orig = nullptr;     // as added, with any "+ " / "- " prefix
  char* pattern = nullptr;  // text to match: no prefix, no trailing "/"
  int wildcard = 0;
  int include = 0;
  int directory_only = 0;
  int last_component = 0;
};

// A list is a null-terminated array of pattern pointers; empty = nullptr.
using exclude_list_t = exclude_pattern**;

extern exclude_list_t exclude_list;

exclude_pattern* make_exclude(const char* text, int include);
// "!" clears the list instead of adding.
void add_exclude(const char* text, exclude_list_t* list, int include);
int pattern_matches(const char* path, const exclude_pattern* pattern, const struct stat* st);
// 1 when the path is to be left out.
int is_excluded(const char* path, exclude_list_t local_list, const struct stat* st);
exclude_list_t read_exclude_file(const char* file, exclude_list_t list, int fatal, int include);
void add_exclude_file(const char* file, int fatal, int include);
void add_exclude_line(const char* text);
void add_cvs_excludes();
void send_exclude_list(int fd);
void recv_exclude_list(int fd);
// Empties both lists (tests, and the deletion pass between directories).
void free_exclude_list(exclude_list_t* list);

}  // namespace kavit
