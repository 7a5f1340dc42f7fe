/*
 * Ties the file being received to the process's ending: registration fills the shared cleanup
 * record and installs the two hooks that keep or remove the temporary file.
 */
#include "transfer/partial.h"

#include <unistd.h>

#include "delta/map_window.h"
#include "delta/token.h"
#include "run/cleanup.h"
#include "transfer/fsops.h"

namespace kavit {

namespace {

// Step 2 of the ending: keeps a partly received file under --partial.
void keep_partial_file() {
  // Each field is cleared before its resource is released, so an ending entered again from here
  // finds nothing to close or unmap twice.
  const char* temp_name = cleanup.temp_name;
  cleanup.temp_name = nullptr;
  if (cleanup.basis_window != nullptr) {
    map_window* window = cleanup.basis_window;
    cleanup.basis_window = nullptr;
    unmap_window(window);
  }
  if (cleanup.basis_fd != -1) {
    int fd = cleanup.basis_fd;
    cleanup.basis_fd = -1;
    close(fd);
  }
  if (cleanup.temp_fd != -1) {
    int fd = cleanup.temp_fd;
    cleanup.temp_fd = -1;
    if (cleanup.tokens != nullptr) flush_partial_output(cleanup.tokens, fd);
    close(fd);
  }
  // Runs even when temp_fd was already -1; only the flush and the close depend on an open
  // descriptor.
  move_into_place(cleanup.final_name, temp_name, cleanup.entry);
}

void remove_temp_file(const char* path) { fs_unlink(path); }

}  // namespace

void cleanup_register(const char* temp_name, const char* final_name, const file_entry* entry,
                      map_window* window, int basis_fd, int temp_fd, token_receiver* tokens) {
  cleanup.tokens = tokens;
  ending_hooks.keep_partial_file = keep_partial_file;
  ending_hooks.remove_file = remove_temp_file;
  cleanup_set_file(temp_name, final_name, entry, window, basis_fd, temp_fd);
}

}  // namespace kavit
