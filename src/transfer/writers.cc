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
  int index = -1;
  const file_entry* entry = nullptr;
  char final_name[MAXPATHLEN];
  char temp_name[MAXPATHLEN];
  output_sink sink{};
  std::deque<data_chunk> chunks GUARDED_BY(writers.pool->m);
  worker_cond data_ready;  // its writer waits here for data
  bool writer_waiting GUARDED_BY(writers.pool->m) = false;
  bool input_done GUARDED_BY(writers.pool->m) = false;
  int verified = 0;  // 1 checked, 0 mismatch, -1 refused; final once done is set
  bool phase2 = false;
  // The sender's checksum of the file, when it sent one (set with input_done).
  bool has_sum = false;
  char sender_sum[SUM_LENGTH];
  bool done GUARDED_BY(writers.pool->m) = false;
  // The writer's outcome, read by the receiver once done is set.
  bool written = false;  // created, every byte written, closed
  bool fatal = false;    // a write failed: the run ends when this file retires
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

void run_job(write_job* job, writer_slot* slot) {
  set_thread_message_sink(keep_message, &job->messages);
  sum_stream stream;
  stream_init(&stream, proto.checksum_seed);
  int fd = -1;
  {
    worker_lock g(slot->lock);
    if (!writers.aborting) {
      fd = create_temp_file(job->temp_name, job->entry->mode & 0777);
      if (fd >= 0) slot->temp = job->temp_name;
    }
  }
  if (fd < 0 && !writers.aborting) note_file_failure();
  if (fd >= 0 && !opt.is_server && opt.verbose) log_message(MSG_INFO, "%s\n", job->final_name);

  write_behind* behind = nullptr;
  std::thread behind_thread;
  if (fd >= 0 && job->entry->length >= WRITE_BEHIND_MIN) {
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
  if (write_error != 0) {
    log_message(MSG_ERROR, "write failed on %s : %s\n", job->final_name, strerror(write_error));
    job->fatal = true;
  }
  // The check: the data as written against the sender's checksum.  Read
  // under the pool's lock: the receiver set them with input_done.
  {
    worker_lock g(writers.pool->m);
    if (job->verified == 1 && job->has_sum) {
      char sum[SUM_LENGTH];
      stream_end(&stream, sum);
      if (memcmp(sum, job->sender_sum, SUM_LENGTH) != 0) job->verified = 0;
    }
  }

  if (fd >= 0) {
    bool written = !job->fatal;
    // The attributes go on the descriptor before the move (no name to look
    // up again); what that reports is kept until the file is in place, where
    // the move would have set them.  A temporary folder elsewhere means a
    // copy, which sets them itself.
    bool prepared = written && job->verified == 1 && !writers.aborting && opt.temp_dir == nullptr;
    std::vector<kept_message> attribute_messages;
    if (prepared) {
      set_thread_message_sink(keep_message, &attribute_messages);
      apply_attributes_fd(fd, job->final_name, job->entry);
      set_thread_message_sink(keep_message, &job->messages);
    }
    if (close(fd) != 0 && written) {
      log_message(MSG_ERROR, "close %s : %s\n", job->temp_name, strerror(errno));
      written = false;
    }
    worker_lock g(slot->lock);
    // slot->temp is cleared once the ending has removed the file.  An ending
    // that began but has not yet reached this slot no longer sees the file
    // after slot->temp is cleared here, so this writer removes it itself.
    if (slot->temp != nullptr) {
      // A file that failed its check never replaces the one in place, and
      // nothing more is moved into place once the run is ending.
      if (!writers.aborting && written && job->verified == 1) {
        if (!prepared) {
          move_into_place(job->final_name, job->temp_name, job->entry);
        } else if (move_into_place_prepared(job->final_name, job->temp_name, job->entry)) {
          job->messages.insert(job->messages.end(), attribute_messages.begin(),
                               attribute_messages.end());
        }
      } else {
        fs_unlink(job->temp_name);
      }
    }
    slot->temp = nullptr;
    job->written = written;
    if (!written && !job->fatal) note_file_failure();
  }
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
  if (job->fatal) cleanup_and_exit(1);
  if (job->written && job->verified != 1)
    receiver_failed_check(job->final_name, job->index, job->verified, job->phase2,
                          writers.redo_request);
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
  if (!threads_allowed(THREADS_WRITERS, thread_settings_of(opt))) return false;
  writers.redo_request = redo;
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
  job->index = index;
  job->entry = entry;
  copy_limited(job->final_name, final_name, MAXPATHLEN - 1);
  copy_limited(job->temp_name, temp_template, MAXPATHLEN - 1);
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
    job->verified = verified;
    job->phase2 = phase2;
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
    for (write_job* job : writers.pool->order) found = found || job->index == index;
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

}  // namespace kavit
