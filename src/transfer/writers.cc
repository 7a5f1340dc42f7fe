#include "transfer/writers.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "delta/checksum.h"
#include "delta/token.h"
#include "flist/flist.h"
#include "io/channel.h"
#include "run/cleanup.h"
#include "run/outcome.h"
#include "run/settings.h"
#include "support/log.h"
#include "support/util.h"
#include "support/workers.h"
#include "transfer/fsops.h"
#include "transfer/partial.h"
#include "transfer/phase.h"

namespace kavit {

namespace {

struct kept_message {
  int kind;
  std::string text;
};

// A piece of a file's data on its way to the writer.  cost is what it counts
// against the bound: a whole batch buffer, or the bytes of a small copy.
struct data_chunk {
  char* buf;
  size_t len;
  size_t cost;
};

struct writer_slot {
  // Held across the creation, the move into place or the removal of the
  // temporary file, so that an ending never races one of them.
  worker_mutex lock;
  const char* temp GUARDED_BY(lock) = nullptr;  // the temporary file this writer holds
};

struct pool_state {
  worker_mutex m;
  worker_cond work;                             // idle writers: a job arrived
  worker_cond progress;                         // receiver: space freed, a job done
  bool receiver_waiting GUARDED_BY(m) = false;  // the receiver waits on progress
  std::deque<write_job*> queue GUARDED_BY(m);   // submitted, not yet taken
  std::deque<write_job*> order GUARDED_BY(m);   // every unretired job, in arrival order
  std::vector<char*> spare GUARDED_BY(m);       // empty batch buffers
  size_t bytes GUARDED_BY(m) = 0;               // held by chunks not yet written
  writer_slot slots[WRITERS_COUNT];
};

// The receiver's writers.  Process-wide: one receiver per process, and the
// writer threads and the exit path (an ending from a signal) reach it.
struct writers_state {
  // Never freed: writer threads may still run while the process exits.
  pool_state* pool = nullptr;
  std::atomic<bool> aborting{false};
  bool enabled = false;  // this run hands its files to the writers
  void (*redo_request)(int index) = nullptr;
  // The receiver's thread: what it logged for the file being started.
  bool capturing = false;
  std::vector<kept_message> main_kept;
  // Set while the receiver's thread holds the pool's lock (an ending from a
  // signal then leaves the lock alone).
  bool main_holds_pool = false;
};
writers_state writers;

}  // namespace

// A job belongs to the receiver's thread until it is submitted, is shared
// under the pool's lock while its data flows, belongs to its writer from
// input_done until done, and to the receiver again once it has seen done.
struct write_job {
  // verified is set with input_done, final once done is set; written and
  // fatal are the writer's outcome, read by the receiver once done is set.
  received_file file;
  output_sink sink{};
  std::deque<data_chunk> chunks GUARDED_BY(writers.pool->m);
  worker_cond data_ready;  // its writer waits here for data
  bool writer_waiting GUARDED_BY(writers.pool->m) = false;
  bool input_done GUARDED_BY(writers.pool->m) = false;
  // The sender's checksum of the file, when it sent one (set with input_done).
  bool has_sum = false;
  char sender_sum[SUM_LENGTH];
  bool done GUARDED_BY(writers.pool->m) = false;
  std::vector<kept_message> messages;
  // What the receiver's thread logged while it rebuilt the data.
  std::vector<kept_message> late_messages;
};

namespace {

constexpr size_t SPARE_BUFFERS = 16;

class SCOPED_CAPABILITY main_lock {
 public:
  main_lock() ACQUIRE(writers.pool->m) : lk(writers.pool->m) { writers.main_holds_pool = true; }
  ~main_lock() RELEASE() { writers.main_holds_pool = false; }
  worker_lock lk;
};

void keep_message(void* ctx, int kind, const char* text, size_t len) {
  static_cast<std::vector<kept_message>*>(ctx)->push_back({kind, std::string(text, len)});
}

void log_kept(const std::vector<kept_message>& kept) {
  for (const kept_message& k : kept) log_message(k.kind, "%s", k.text.c_str());
}

void stop_capture() {
  if (!writers.capturing) return;
  set_thread_message_sink(nullptr, nullptr);
  writers.capturing = false;
}

// Wakes the receiver if it waits for progress (one waiter, so one wake-up,
// and none at all when it does not wait).
void tell_receiver(bool waiting) {
  if (waiting) writers.pool->progress.notify_one();
}

void release_chunk(const data_chunk& c) {
  bool keep = false;
  bool waiting;
  {
    worker_lock g(writers.pool->m);
    writers.pool->bytes -= c.cost;
    if (c.cost == OUTPUT_BATCH && writers.pool->spare.size() < SPARE_BUFFERS) {
      writers.pool->spare.push_back(c.buf);
      keep = true;
    }
    waiting = writers.pool->receiver_waiting;
  }
  if (!keep) free(c.buf);
  tell_receiver(waiting);
}

// A large file's data is summed by its writer and written by a second
// thread behind it, so that neither the checksum nor the page-cache copy
// waits for the other: each alone keeps up with the channel, the two in one
// thread do not.
constexpr int64_t WRITE_BEHIND_MIN = int64_t{4} << 20;

struct write_behind {
  // Summed, not yet written.  The pool's bound holds the data in flight, so
  // this line's own bound is never reached.
  piece_line<data_chunk> chunks{WRITERS_MAX_BYTES_IN_FLIGHT};
  int fd = -1;
  int error = 0;  // errno of the first failed write; nothing is written after it
};

// Writes one chunk to the temporary file; 0, or the errno of a failed write.
int write_chunk(int fd, const data_chunk& c) {
  ssize_t r = write_until_stuck(fd, c.buf, c.len);
  if (r == static_cast<ssize_t>(c.len)) return 0;
  return r >= 0 ? ENOSPC : errno;
}

void write_behind_main(void* arg) {
  write_behind* wb = static_cast<write_behind*>(arg);
  data_chunk c{};
  while (wb->chunks.take(&c)) {
    if (wb->error == 0 && !writers.aborting) wb->error = write_chunk(wb->fd, c);
    wb->chunks.give_back(c.cost);
    release_chunk(c);
  }
}

// How a finished file leaves its temporary name (place_file).
struct placing {
  bool written;                                   // created, every byte written, closed
  bool prepared;                                  // its attributes are set on it already
  std::vector<kept_message>* attribute_messages;  // what setting them reported
  std::vector<kept_message>* messages;            // the thread's kept messages, or null
};

// What differs between the threads that take a received file through its
// steps: a writer holds the temporary file in its slot, under the slot's
// lock, and keeps its messages with the file; the receiver's own thread
// registers the file with the ending (which keeps it under --partial) and
// holds signals while it changes hands.
struct finish_hooks {
  void* ctx;
  // create_temp_file, and the ending learns of the file: the descriptor, or
  // -1 (logged, or the run is ending).
  int (*create)(void* ctx, received_file* f);
  // The data into fd (read and dropped when fd is -1): 0, or the errno of a
  // failed write.  Sets f->verified.
  int (*write)(void* ctx, received_file* f, int fd);
  // The last byte is written: the file begins to change hands.
  void (*written)(void* ctx);
  // place_file where no ending can race it (nothing when the ending has
  // removed the file already), after which the ending forgets the file.
  void (*place)(void* ctx, received_file* f, const placing& p);
  // Where this thread's messages are kept; null when they are logged at once.
  std::vector<kept_message>* messages;
};

void restore_sink(std::vector<kept_message>* messages) {
  if (messages != nullptr)
    set_thread_message_sink(keep_message, messages);
  else
    set_thread_message_sink(nullptr, nullptr);
}

// The move into place, or the removal of a file that failed its check (it
// never replaces the one in place), or of any file once the run is ending.
void place_file(received_file* f, const placing& p) {
  if (writers.aborting || !p.written || f->verified != 1) {
    fs_unlink(f->temp_name);
    return;
  }
  if (!p.prepared) {
    move_into_place(f->final_name, f->temp_name, f->entry);
    return;
  }
  if (!move_into_place_prepared(f->final_name, f->temp_name, f->entry)) return;
  if (p.messages != nullptr)
    p.messages->insert(p.messages->end(), p.attribute_messages->begin(),
                       p.attribute_messages->end());
  else
    log_kept(*p.attribute_messages);
}

// Every received file's steps, whichever thread runs them: create, write,
// check, attributes, close, move into place or remove, failure accounting.
// What a failed check asks for is decided by settle_file, in the file's turn.
void finish_file(received_file* f, const finish_hooks& h) {
  int fd = h.create(h.ctx, f);
  if (fd < 0 && !writers.aborting) note_file_failure();
  if (fd >= 0 && !opt.is_server && opt.verbose) log_message(MSG_INFO, "%s\n", f->final_name);

  int write_error = h.write(h.ctx, f, fd);
  if (write_error != 0) {
    log_message(MSG_ERROR, "write failed on %s : %s\n", f->final_name, strerror(write_error));
    f->fatal = true;
  }
  if (fd < 0) return;

  h.written(h.ctx);
  bool written = !f->fatal;
  // The attributes go on the descriptor before the move (no name to look
  // up again); what that reports is kept until the file is in place, where
  // the move would have set them.  A temporary folder elsewhere means a
  // copy, which sets them itself.
  bool prepared = written && f->verified == 1 && !writers.aborting && opt.temp_dir == nullptr;
  std::vector<kept_message> attribute_messages;
  if (prepared) {
    set_thread_message_sink(keep_message, &attribute_messages);
    apply_attributes_fd(fd, f->final_name, f->entry);
    restore_sink(h.messages);
  }
  if (close(fd) != 0 && written) {
    log_message(MSG_ERROR, "close %s : %s\n", f->temp_name, strerror(errno));
    written = false;
  }
  if (opt.verbose > 2) log_message(MSG_INFO, "renaming %s to %s\n", f->temp_name, f->final_name);
  h.place(h.ctx, f, placing{written, prepared, &attribute_messages, h.messages});
  f->written = written;
  if (!written && !f->fatal) note_file_failure();
}

// A finished file in its turn, on the receiver's thread: a failed write ends
// the run; a failed check is final in the second phase and asks for the
// file again in the first.
void settle_file(const received_file* f) {
  if (f->fatal) cleanup_and_exit(1);
  if (f->written && f->verified != 1)
    receiver_failed_check(f->final_name, f->index, f->verified, f->phase2, writers.redo_request);
}

struct writer_run {
  write_job* job;
  writer_slot* slot;
};

int writer_create(void* ctx, received_file* f) {
  writer_slot* slot = static_cast<writer_run*>(ctx)->slot;
  // Under the slot's lock, so that an ending never races the creation.
  worker_lock g(slot->lock);
  if (writers.aborting) return -1;
  int fd = create_temp_file(f->temp_name, f->entry->mode & 0777);
  if (fd >= 0) slot->temp = f->temp_name;
  return fd;
}

void writer_written(void*) {}

void writer_place(void* ctx, received_file* f, const placing& p) {
  writer_slot* slot = static_cast<writer_run*>(ctx)->slot;
  worker_lock g(slot->lock);
  // slot->temp is cleared once the ending has removed the file.  An ending
  // that began but has not yet reached this slot no longer sees the file
  // after slot->temp is cleared here, so this writer removes it itself.
  if (slot->temp != nullptr) place_file(f, p);
  slot->temp = nullptr;
}

// The job's chunks as they come, summed and written (a large file's by the
// write-behind thread); the check against the sender's checksum at the end.
int writer_write(void* ctx, received_file* f, int fd) {
  write_job* job = static_cast<writer_run*>(ctx)->job;
  sum_stream stream;
  stream_init(&stream, proto.checksum_seed);
  write_behind* behind = nullptr;
  std::thread behind_thread;
  if (fd >= 0 && f->entry->length >= WRITE_BEHIND_MIN) {
    behind = new write_behind;
    behind->fd = fd;
    // Without a second thread this writer writes the file itself.
    if (!worker_start(&behind_thread, write_behind_main, behind)) {
      delete behind;
      behind = nullptr;
    }
  }
  int write_error = 0;
  for (;;) {
    data_chunk c{};
    {
      worker_lock lk(writers.pool->m);
      while (job->chunks.empty() && !job->input_done) {
        job->writer_waiting = true;
        job->data_ready.wait(lk);
        job->writer_waiting = false;
      }
      if (job->chunks.empty()) break;
      c = job->chunks.front();
      job->chunks.pop_front();
    }
    bool wanted = fd >= 0 && write_error == 0 && !writers.aborting;
    if (wanted) stream_update(&stream, c.buf, c.len);
    if (wanted && behind != nullptr) {
      behind->chunks.put(c, c.cost);
      continue;
    }
    if (wanted) write_error = write_chunk(fd, c);
    release_chunk(c);
  }
  if (behind != nullptr) {
    behind->chunks.close();
    worker_join(&behind_thread);
    write_error = behind->error;
    delete behind;
  }
  // The check: the data as written against the sender's checksum.  Read
  // under the pool's lock: the receiver set them with input_done.
  worker_lock g(writers.pool->m);
  if (f->verified == 1 && job->has_sum) {
    char sum[SUM_LENGTH];
    stream_end(&stream, sum);
    if (memcmp(sum, job->sender_sum, SUM_LENGTH) != 0) f->verified = 0;
  }
  return write_error;
}

void run_job(write_job* job, writer_slot* slot) {
  set_thread_message_sink(keep_message, &job->messages);
  writer_run run{job, slot};
  finish_hooks hooks{&run,           writer_create, writer_write,
                     writer_written, writer_place,  &job->messages};
  finish_file(&job->file, hooks);
  set_thread_message_sink(nullptr, nullptr);
}

void writer_main(void* arg) {
  writer_slot* slot = static_cast<writer_slot*>(arg);
  for (;;) {
    write_job* job;
    {
      worker_lock lk(writers.pool->m);
      while (writers.pool->queue.empty()) writers.pool->work.wait(lk);
      job = writers.pool->queue.front();
      writers.pool->queue.pop_front();
    }
    run_job(job, slot);
    bool waiting;
    {
      worker_lock g(writers.pool->m);
      job->done = true;
      waiting = writers.pool->receiver_waiting;
    }
    tell_receiver(waiting);
  }
}

// Receiver thread: a batch of the job's data joins its queue, within the
// bound; gives back an empty batch buffer.
char* take_batch(void* ctx, char* buf, size_t len) {
  write_job* job = static_cast<write_job*>(ctx);
  bool small = len <= OUTPUT_BATCH / 4;
  data_chunk c{buf, len, OUTPUT_BATCH};
  char* back = nullptr;
  if (small) {
    // A small file's data is copied out, so that the bound counts its bytes
    // and not a whole buffer.
    c.buf = static_cast<char*>(malloc(len > 0 ? len : 1));
    if (c.buf == nullptr) out_of_memory("take_batch");
    memcpy(c.buf, buf, len);
    c.cost = len;
    back = buf;
  }
  bool wake;
  {
    main_lock g;
    while (writers.pool->bytes != 0 && writers.pool->bytes + c.cost > WRITERS_MAX_BYTES_IN_FLIGHT) {
      writers.pool->receiver_waiting = true;
      writers.pool->progress.wait(g.lk);
      writers.pool->receiver_waiting = false;
    }
    writers.pool->bytes += c.cost;
    job->chunks.push_back(c);
    if (back == nullptr && !writers.pool->spare.empty()) {
      back = writers.pool->spare.back();
      writers.pool->spare.pop_back();
    }
    wake = job->writer_waiting;
  }
  if (wake) job->data_ready.notify_one();
  if (back == nullptr) back = static_cast<char*>(malloc(OUTPUT_BATCH));
  return back;
}

void retire_job(write_job* job) {
  log_kept(job->messages);
  log_kept(job->late_messages);
  settle_file(&job->file);
  delete job;
}

// Retires the finished files at the front of the line, in order; with
// wait_oldest the oldest file is waited for when it has not finished.
void retire_finished(bool wait_oldest) {
  for (bool may_wait = wait_oldest;; may_wait = false) {
    write_job* job;
    {
      main_lock g;
      if (writers.pool->order.empty()) return;
      job = writers.pool->order.front();
      if (!job->done) {
        if (!may_wait) return;
        while (!job->done) {
          writers.pool->receiver_waiting = true;
          writers.pool->progress.wait(g.lk);
          writers.pool->receiver_waiting = false;
        }
      }
      writers.pool->order.pop_front();
    }
    retire_job(job);
  }
}

}  // namespace

bool writers_start(void (*redo)(int index)) {
  writers.enabled = false;
  writers.redo_request = redo;
  if (!threads_allowed(THREADS_WRITERS, thread_settings_of(opt))) return false;
  if (writers.pool != nullptr) {
    writers.enabled = true;
    return true;
  }
  // The writers take no signals (worker_start): the receiver's thread
  // handles every one, and its ending stops them through writers_abort.
  // They wait for work as long as the process lives.
  writers.pool = new pool_state;
  int started = 0;
  for (writer_slot& slot : writers.pool->slots) {
    std::thread t;
    if (!worker_start(&t, writer_main, &slot)) break;
    worker_detach(&t);
    started++;
  }
  // Not a single writer: the receiver writes its files itself.
  if (started == 0) {
    delete writers.pool;
    writers.pool = nullptr;
    return false;
  }
  writers.enabled = true;
  cleanup_set_abort_hook(writers_abort);
  return true;
}

bool writers_active() { return writers.enabled && writers.pool != nullptr && !writers.aborting; }

void writers_capture_main() {
  writers.main_kept.clear();
  set_thread_message_sink(keep_message, &writers.main_kept);
  writers.capturing = true;
}

void writers_replay_main() {
  stop_capture();
  if (writers.main_kept.empty()) return;
  writers_retire(true);
  std::vector<kept_message> kept;
  kept.swap(writers.main_kept);
  log_kept(kept);
}

write_job* writers_submit(int index, const file_entry* entry, const char* final_name,
                          const char* temp_template) {
  stop_capture();
  write_job* job = new write_job;
  job->file.index = index;
  job->file.entry = entry;
  copy_limited(job->file.final_name, final_name, MAXPATHLEN - 1);
  copy_limited(job->file.temp_name, temp_template, MAXPATHLEN - 1);
  job->sink = output_sink{take_batch, job, nullptr};
  job->messages.swap(writers.main_kept);
  for (;;) {
    {
      main_lock g;
      if (writers.pool->order.size() < static_cast<size_t>(WRITERS_MAX_FILES_IN_FLIGHT)) {
        writers.pool->queue.push_back(job);
        writers.pool->order.push_back(job);
        break;
      }
    }
    // Room for one more is enough: the oldest file is waited for, and what
    // has finished behind it retires too, while the other writers keep on.
    retire_finished(true);
  }
  writers.pool->work.notify_one();
  writers_capture_main();
  return job;
}

const output_sink* writers_sink(write_job* job) { return &job->sink; }

void writers_finish_input(write_job* job, int verified, bool phase2, const char* sender_sum,
                          bool has_sum) {
  stop_capture();
  bool wake;
  {
    main_lock g;
    job->late_messages.swap(writers.main_kept);
    job->file.verified = verified;
    job->file.phase2 = phase2;
    job->has_sum = has_sum;
    if (has_sum) memcpy(job->sender_sum, sender_sum, SUM_LENGTH);
    job->input_done = true;
    wake = job->writer_waiting;
  }
  if (wake) job->data_ready.notify_one();
}

void writers_retire(bool wait) {
  if (writers.pool == nullptr) return;
  if (!wait) {
    retire_finished(false);
    return;
  }
  for (;;) {
    {
      main_lock g;
      if (writers.pool->order.empty()) return;
    }
    retire_finished(true);
  }
}

void writers_wait_index(int index) {
  if (writers.pool == nullptr) return;
  bool found = false;
  {
    main_lock g;
    for (write_job* job : writers.pool->order) found = found || job->file.index == index;
  }
  if (found) writers_retire(true);
}

void writers_abort() {
  if (writers.pool == nullptr || writers.aborting.exchange(true)) return;
  stop_capture();
  // Finished files' messages first, in order, then this thread's own.
  std::vector<kept_message> kept;
  if (!writers.main_holds_pool) {
    worker_lock g(writers.pool->m);
    for (write_job* job : writers.pool->order) {
      if (!job->done) break;
      kept.insert(kept.end(), job->messages.begin(), job->messages.end());
    }
    writers.pool->order.clear();
  }
  kept.insert(kept.end(), writers.main_kept.begin(), writers.main_kept.end());
  writers.main_kept.clear();
  log_kept(kept);
  for (writer_slot& slot : writers.pool->slots) {
    worker_lock g(slot.lock);
    if (slot.temp != nullptr) fs_unlink(slot.temp);
    slot.temp = nullptr;
  }
}

namespace {

// The receiver's own thread on one file.
struct own_run {
  token_receiver* tokens;
  int in_fd;
  unique_fd* basis;
  unique_map_window* window;
  bool signals_held = false;
};

int own_create(void* ctx, received_file* f) {
  own_run* run = static_cast<own_run*>(ctx);
  int fd = create_temp_file(f->temp_name, f->entry->mode & 0777);
  if (fd >= 0)
    cleanup_register(f->temp_name, f->final_name, f->entry, run->window->get(), run->basis->get(),
                     fd, run->tokens);
  return fd;
}

// A failed write ends the process inside rebuild_file, with its message.
int own_write(void* ctx, received_file* f, int fd) {
  own_run* run = static_cast<own_run*>(ctx);
  f->verified = rebuild_file(run->tokens, run->in_fd, run->window->get(), fd, f->final_name,
                             f->entry->length);
  return 0;
}

// From here until the ending forgets the file an interrupt must wait: it
// would release what is being released, or keep under --partial a file that
// has just failed its check.
void own_written(void* ctx) {
  own_run* run = static_cast<own_run*>(ctx);
  hold_signals();
  run->signals_held = true;
  cleanup.basis_window = nullptr;
  run->window->reset();
  cleanup.basis_fd = -1;
  run->basis->reset();
  cleanup.temp_fd = -1;
}

void own_place(void*, received_file* f, const placing& p) {
  place_file(f, p);
  cleanup_clear();
}

}  // namespace

void writers_receive_here(token_receiver* tokens, int in_fd, int index, const file_entry* entry,
                          const char* final_name, const char* temp_template, unique_fd& basis,
                          unique_map_window& window) {
  received_file f;
  f.index = index;
  f.entry = entry;
  copy_limited(f.final_name, final_name, MAXPATHLEN - 1);
  copy_limited(f.temp_name, temp_template, MAXPATHLEN - 1);
  f.phase2 = proto.strong_sum_length == SUM_LENGTH;
  own_run run{tokens, in_fd, &basis, &window};
  finish_hooks hooks{&run, own_create, own_write, own_written, own_place, nullptr};
  finish_file(&f, hooks);
  settle_file(&f);
  if (run.signals_held) release_signals();
}

}  // namespace kavit
