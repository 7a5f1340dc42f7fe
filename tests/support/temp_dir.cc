/*
 * Gives tests a scratch directory that its destructor removes, plus helpers that write, read and
 * compare files and trees. Failures in the constructor and write_file() abort the process, while
 * read_file() and tree_diff() report a missing path in the string they return. Removal takes two
 * walks, one to restore access and one to delete; comparison descends both trees in step and stops
 * at the first difference.
 */
#include "support/temp_dir.h"

#include <dirent.h>
#include <errno.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace kavit_test {

namespace {

// Folders made unreadable or unwritable by a test must still go: a first
// walk, parents before children, opens them up.
int open_up(const char* path, const struct stat* st, int type, struct FTW*) {
  // Deleting an entry needs write and search permission on its folder; adding 0700 turns 0555 into
  // 0755.
  if (type == FTW_D || type == FTW_DNR) chmod(path, (st->st_mode & 07777) | 0700);
  return 0;
}

// Returning 0 keeps the walk going after a failed remove(), so one stubborn entry does not spare
// the rest.
int remove_one(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = opendir(path.c_str());
  if (d == nullptr) return names;
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Returns the first difference, or an empty string for a match. Modes are skipped for symbolic
// links, times are compared in whole seconds and for regular files alone, and types other than
// file, link and directory get no content check.
std::string diff_at(const std::string& a, const std::string& b, const std::string& rel,
                    bool check_modes, bool check_times) {
  struct stat sa, sb;
  bool ha = lstat(a.c_str(), &sa) == 0;
  bool hb = lstat(b.c_str(), &sb) == 0;
  if (!ha || !hb) return rel + ": missing on the " + (ha ? "second" : "first") + " side";
  if ((sa.st_mode & S_IFMT) != (sb.st_mode & S_IFMT)) return rel + ": types differ";
  if (check_modes && !S_ISLNK(sa.st_mode) && (sa.st_mode & 07777) != (sb.st_mode & 07777)) {
    char buf[64];
    snprintf(buf, sizeof buf, ": modes differ (%o vs %o)", sa.st_mode & 07777, sb.st_mode & 07777);
    return rel + buf;
  }
  if (check_times && S_ISREG(sa.st_mode) && sa.st_mtime != sb.st_mtime) {
    return rel + ": modification times differ";
  }
  if (S_ISREG(sa.st_mode)) {
    if (read_file(a) != read_file(b)) return rel + ": contents differ";
  } else if (S_ISLNK(sa.st_mode)) {
    char ta[4096], tb[4096];
    // readlink() adds no terminating zero, so lengths and raw bytes are compared.
    ssize_t na = readlink(a.c_str(), ta, sizeof ta);
    ssize_t nb = readlink(b.c_str(), tb, sizeof tb);
    if (na != nb || na < 0 || memcmp(ta, tb, static_cast<size_t>(na)) != 0) {
      return rel + ": link targets differ";
    }
  } else if (S_ISDIR(sa.st_mode)) {
    std::vector<std::string> na = list_dir(a), nb = list_dir(b);
    size_t i = 0, j = 0;
    while (i < na.size() || j < nb.size()) {
      // Both lists are sorted, so the smaller name has no partner: {a, c} against {b, c} stops at
      // a, because the second list already starts past it.
      if (j == nb.size() || (i < na.size() && na[i] < nb[j])) {
        return rel + "/" + na[i] + ": only on the first side";
      }
      if (i == na.size() || nb[j] < na[i]) return rel + "/" + nb[j] + ": only on the second side";
      std::string d =
          diff_at(a + "/" + na[i], b + "/" + nb[j], rel + "/" + na[i], check_modes, check_times);
      if (!d.empty()) return d;
      i++;
      j++;
    }
  }
  return "";
}

}  // namespace

temp_dir::temp_dir() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/kavit-test-XXXXXX";
  // mkdtemp() replaces the X's in place, so it needs a writable copy.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    perror("mkdtemp");
    abort();
  }
  path_ = buf.data();
}

temp_dir::~temp_dir() { remove_tree(path_); }

void make_dirs(const std::string& path) {
  // For "/a/b/c" this tries "/", "/a" and "/a/b", and the call after the loop makes the last part.
  // Results are ignored because existing directories are expected.
  for (size_t pos = 1; pos != std::string::npos; pos = path.find('/', pos + 1)) {
    mkdir(path.substr(0, pos).c_str(), 0755);
  }
  mkdir(path.c_str(), 0755);
}

void write_file(const std::string& path, const std::string& content, mode_t mode) {
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) make_dirs(path.substr(0, slash));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Closing before the check lets a failed flush show in the stream state; chmod() then sets the
  // exact mode whatever the umask.
  out.close();
  if (!out || chmod(path.c_str(), mode) != 0) {
    fprintf(stderr, "write_file %s: %s\n", path.c_str(), strerror(errno));
    abort();
  }
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool path_exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

void remove_tree(const std::string& path) {
  if (!path.empty() && path_exists(path)) {
    // FTW_PHYS keeps both walks from following symbolic links out of the tree, and FTW_DEPTH
    // visits a folder's contents before the folder, which must be empty to be removed.
    nftw(path.c_str(), open_up, 16, FTW_PHYS);
    nftw(path.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
  }
}

std::string tree_diff(const std::string& a, const std::string& b, bool check_modes,
                      bool check_times) {
  return diff_at(a, b, ".", check_modes, check_times);
}

}  // namespace kavit_test
