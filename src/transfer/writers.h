#pragma once
// The receiver's file writers: worker threads that create each received
// file's temporary file, write the data the receiver rebuilds, and finish the
// file (attributes and the move into place, or its removal when it failed its
// check) while the receiver reads and checks the next file's tokens.  With no
// writer running, the receiver's own thread takes each file through the same
// steps (writers_receive_here).
//
// The receiver's thread stays the only one that reads the channel, talks to
// the generator and ends the process.  A writer logs nothing itself: its
// messages are kept with its file, and files are retired on the receiver's
// thread in the order they arrived, so messages, redo requests and totals come
// out in the order one line of work would give them.  The data in flight is
// bounded (WRITERS_MAX_BYTES_IN_FLIGHT, WRITERS_MAX_FILES_IN_FLIGHT).

#include <cstddef>
#include <cstdint>

#include "delta/map_window.h"
#include "support/util.h"

namespace kavit {

struct file_entry;
struct output_sink;
struct token_receiver;
struct write_job;

constexpr int WRITERS_COUNT = 4;
constexpr size_t WRITERS_MAX_BYTES_IN_FLIGHT = 32u << 20;
constexpr int WRITERS_MAX_FILES_IN_FLIGHT = 64;

// Starts the writers when this run can use them: more than one processor,
// and none of --dry-run, --partial, --sparse, --progress or a --verbose level
// above 2 (whose lines follow each step as it happens).  False when the receiver must
// write its files itself.  redo(index) asks the generator for a file again.
bool writers_start(void (*redo)(int index));
bool writers_active();

// One received file on its way from a temporary file into place.
struct received_file {
  int index = -1;
  const file_entry* entry = nullptr;
  char final_name[MAXPATHLEN];
  char temp_name[MAXPATHLEN];  // the template until the file is created
  int verified = 0;            // 1 checked, 0 mismatch, -1 refused layout
  bool phase2 = false;         // a failed check is final
  bool written = false;        // created, every byte written, closed
  bool fatal = false;          // a write failed: the run ends in the file's turn
};

// Receives one file on the calling (receiver) thread when no writer runs,
// with the writers' steps: the data is rebuilt from basis/window straight
// into the temporary file (temp_template, X characters still to fill in),
// which the ending knows of (kept under --partial), and basis and window are
// released before the file changes hands.  A failed check asks redo (given
// to writers_start) for the file in the first phase.
void writers_receive_here(token_receiver* tokens, int in_fd, int index, const file_entry* entry,
                          const char* final_name, const char* temp_template, unique_fd& basis,
                          unique_map_window& window);

// Messages logged by the calling (receiver) thread are kept until
// writers_replay_main: they belong to the file being started, and must come
// after the messages of the files before it.
void writers_capture_main();
// Logs what writers_capture_main kept, after retiring every earlier file.
void writers_replay_main();

// Hands a file over, with what writers_capture_main kept as its first
// messages; what this thread logs until writers_finish_input is kept too.  temp_template is the
// temporary name with its X characters still to fill in; the writer creates it with the entry's
// permission bits.  Waits while too many files are in flight.
write_job* writers_submit(int index, const file_entry* entry, const char* final_name,
                          const char* temp_template);
// Where rebuild_file_into puts the job's data.
const output_sink* writers_sink(write_job* job);
// The data is complete; verified is rebuild_file_into's result (1 complete,
// -1 a refused layout), and phase2 says whether a failure is final or asks
// for a redo.  The writer sums the data it takes and, when has_sum is set,
// compares it with sender_sum (SUM_LENGTH bytes): a mismatch is the file's
// failed check, decided when it retires.
void writers_finish_input(write_job* job, int verified, bool phase2, const char* sender_sum,
                          bool has_sum);

// Retires finished files in arrival order: logs their messages and, for a
// file that failed its check in phase 1, asks for it again.  With wait,
// every file in flight is waited for.  A writer's fatal failure (a write that
// failed) ends the process here, in its turn.
void writers_retire(bool wait);
// Waits until no file with this index is in flight (the same name must not
// be written by two writers at once).
void writers_wait_index(int index);

// Stops the writers for good: nothing is moved into place after it returns,
// and the temporary files they hold are removed.  Finished files' messages
// are logged first.  Called by cleanup_and_exit.
void writers_abort();

}  // namespace kavit
