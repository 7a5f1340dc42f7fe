#pragma once
// Scratch folders and small file helpers for tests.

#include <sys/types.h>

#include <string>

namespace kavit_test {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it when
// the object goes away.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes content to path (creating missing parent folders); aborts the test
// program on failure.
void write_file(const std::string& path, const std::string& content, mode_t mode = 0644);
// Whole contents, or "<missing>" when the file cannot be read.
std::string read_file(const std::string& path);
bool path_exists(const std::string& path);
void make_dirs(const std::string& path);
// Removes path and everything below it; no error when it is missing.
void remove_tree(const std::string& path);

// Compares two trees: names, types, regular-file contents and symlink
// targets, and, when asked, permission bits and modification times.  Returns
// "" when equal, else a description of the first difference.
std::string tree_diff(const std::string& a, const std::string& b, bool check_modes = false,
                      bool check_times = false);

}  // namespace kavit_test
