#pragma once
// The receiver's file in the process's ending: what cleanup_and_exit keeps
// (--partial) or removes when the process ends while a file is received.

namespace kavit {

struct file_entry;
struct map_window;
struct token_receiver;

// Registers the file being received with the ending (run/cleanup.h), and the
// steps that keep or remove it; tokens is the stream the file is rebuilt
// from (what it has gathered is written before the file is kept).
void cleanup_register(const char* temp_name, const char* final_name, const file_entry* entry,
                      map_window* window, int basis_fd, int temp_fd, token_receiver* tokens);

}  // namespace kavit
