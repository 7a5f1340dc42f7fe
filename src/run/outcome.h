#pragma once
// How a transfer ends: per-file failures are counted so that a run that
// went on past them still ends with the exit code that says so.

namespace kavit {

constexpr int EXIT_PARTIAL_TRANSFER = 23;  // some files could not be transferred

// Records one file that could not be sent, created, rebuilt or verified.
void note_file_failure();
int file_failures();
void reset_file_failures();

// 23 when a file failed in this process (or io_error is set), else 0.
int transfer_exit_code();

// The more severe of two exit codes: any fatal code over 23, 23 over 0.
int combine_exit_codes(int a, int b);

// Exit code from a wait status: the child's code, 1 when a signal ended it,
// 0 when the status says neither.
int exit_code_from_status(int status);

// Waits for pid (retrying after interrupts) and decodes its status; 0 when
// there is no such child.
int wait_for_child(int pid);

}  // namespace kavit
