#include "transfer/send_ahead.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>

#include "delta/map_window.h"
#include "flist/flist.h"
#include "io/channel.h"
#include "io/wire.h"
#include "run/settings.h"
#include "support/util.h"
#include "support/workers.h"

namespace kavit {

namespace {

struct ahead_job;

struct pool_state {
  worker_mutex m;
  worker_cond work;  // idle helpers: a job arrived
  worker_cond room;  // helpers over the byte bound: it may have moved
  worker_cond done;  // the sender's thread: a job is done
  bool sender_waiting GUARDED_BY(m) = false;
  int room_waiters GUARDED_BY(m) = 0;
  // Not yet taken by a helper, in request order.
  std::deque<ahead_job*> todo GUARDED_BY(m);
  // Every job not yet taken by the sender, in request order.
  std::deque<ahead_job*> order GUARDED_BY(m);
  size_t bytes GUARDED_BY(m) = 0;  // data held by reserved jobs
};

// The sender's read-ahead.  Process-wide: one sender per process, and its
// helper threads reach it.
struct read_ahead_service {
  // Never freed: helpers may still wait on it while the process exits.
  pool_state* pool = nullptr;
  pid_t pool_pid = 0;  // a forked child has no helpers and starts its own
  bool enabled = false;
  const file_list* files = nullptr;
  int channel_fd = -1;
  uint64_t scanned_to = 0;  // requests up to here are queued or passed over
};
read_ahead_service service;

// A job's request fields are set before it is queued; its file data and
// sum (the ahead_file part) belong to its helper until done is set, and to
// the sender's thread after it has seen done.
struct ahead_job : ahead_file {
  int index = -1;
  uint64_t end = 0;  // where the request ends in the generator's stream
  int open_flags = 0;
  int32_t seed = 0;
  char path[MAXPATHLEN];
  bool done GUARDED_BY(service.pool->m) = false;
  bool dropped GUARDED_BY(service.pool->m) = false;   // no longer wanted: its helper frees it
  bool reserved GUARDED_BY(service.pool->m) = false;  // its bytes count in pool.bytes
  bool read = false;                                  // data holds the whole file
};

void free_job(ahead_job* job) {
  free(const_cast<char*>(job->data));
  delete job;
}

// Whether a helper waits for room.
bool room_wanted() REQUIRES(service.pool->m) { return service.pool->room_waiters > 0; }

// The helper's part: the file as the sender would read it, or nothing; its
// checksum is left to sum_jobs.  A helper that holds jobs it has read but not
// yet finished passes hold: it must not wait for room then (the sender may be
// waiting for one of those jobs), so it returns false, the job untouched,
// where it would wait.
bool read_job(ahead_job* job, bool hold) {
  unique_fd fd(open(job->path, job->open_flags));
  if (!fd) return true;
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size >= SEND_AHEAD_FILE_LIMIT)
    return true;
  int64_t size = st.st_size;
  {
    // The oldest job is never held back: the sender waits for it, and the
    // bytes ahead of it are freed only as it goes on.
    worker_lock lk(service.pool->m);
    bool may_go = job->dropped || service.pool->bytes == 0 ||
                  service.pool->bytes + size <= SEND_AHEAD_MAX_BYTES ||
                  (!service.pool->order.empty() && service.pool->order.front() == job);
    if (hold && !may_go) return false;
    service.pool->room_waiters++;
    while (!job->dropped && service.pool->bytes != 0 &&
           service.pool->bytes + size > SEND_AHEAD_MAX_BYTES &&
           (service.pool->order.empty() || service.pool->order.front() != job)) {
      service.pool->room.wait(lk);
    }
    service.pool->room_waiters--;
    if (job->dropped) return true;
    service.pool->bytes += static_cast<size_t>(size);
    job->reserved = true;
  }
  char* data = static_cast<char*>(malloc(size > 0 ? static_cast<size_t>(size) : 1));
  if (data == nullptr) return true;  // the sender's own path will say so
  int64_t got = 0;
  while (got < size) {
    ssize_t r = read(fd.get(), data + got, static_cast<size_t>(size - got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += r;
  }
  if (got < size) {
    // As the window reads a file that shrank: zeros for the rest, and a
    // checksum that cannot pass.
    memset(data + got, 0, static_cast<size_t>(size - got));
    job->short_read = true;
  }
  // Written while read: the bytes may mix two versions, treated the same way.
  if (changed_since_open(fd.get(), st)) job->short_read = true;
  job->data = data;
  job->length = size;
  job->read = true;
  return true;
}

// The checksums of the jobs read, side by side in the lanes of the many-lane
// MD4: one file at a time, MD4 took a third of a helper's time.
void sum_jobs(ahead_job* const* jobs, size_t count) {
  if (count == 0) return;
  const char* bufs[MD4_LANES];
  size_t lens[MD4_LANES];
  char* sums[MD4_LANES];
  size_t lanes = 0;
  for (size_t i = 0; i < count; i++) {
    ahead_job* job = jobs[i];
    if (!job->read) continue;
    if (job->seed != jobs[0]->seed) {
      stream_checksum(job->seed, job->data, static_cast<size_t>(job->length), job->sum);
      continue;
    }
    bufs[lanes] = job->data;
    lens[lanes] = static_cast<size_t>(job->length);
    sums[lanes] = job->sum;
    lanes++;
  }
  stream_checksum_lanes(jobs[0]->seed, bufs, lens, sums, lanes);
}

// Hands the jobs over to the sender, or frees those it no longer wants.
void finish_jobs(ahead_job* const* jobs, size_t count) {
  sum_jobs(jobs, count);
  for (size_t i = 0; i < count; i++) {
    ahead_job* job = jobs[i];
    bool wake = false;
    bool release = false;
    bool room = false;
    {
      worker_lock g(service.pool->m);
      if (job->dropped) {
        if (job->reserved) service.pool->bytes -= static_cast<size_t>(job->length);
        release = true;
        room = room_wanted();
      } else {
        job->done = true;
        wake = service.pool->sender_waiting;
      }
    }
    if (release) free_job(job);
    if (room) service.pool->room.notify_all();
    if (wake) service.pool->done.notify_one();
  }
}

// Takes up to MD4_LANES waiting jobs at once, so that their checksums share
// the lanes.
void helper_main(void*) {
  for (;;) {
    ahead_job* batch[MD4_LANES];
    size_t taken = 0;
    {
      worker_lock lk(service.pool->m);
      while (service.pool->todo.empty()) service.pool->work.wait(lk);
      while (taken < MD4_LANES && !service.pool->todo.empty()) {
        batch[taken++] = service.pool->todo.front();
        service.pool->todo.pop_front();
      }
    }
    size_t from = 0;  // batch[from, i) are read and not yet finished
    for (size_t i = 0; i < taken; i++) {
      if (read_job(batch[i], i > from)) continue;
      finish_jobs(batch + from, i - from);
      from = i;
      read_job(batch[i], false);
    }
    finish_jobs(batch + from, taken - from);
  }
}

// The sender's thread: a job the sender will not take.
void drop_locked(ahead_job* job) REQUIRES(service.pool->m) {
  if (!job->done) {
    job->dropped = true;  // its helper frees it; one still queued is freed here
    for (auto it = service.pool->todo.begin(); it != service.pool->todo.end(); ++it) {
      if (*it == job) {
        service.pool->todo.erase(it);
        free_job(job);
        return;
      }
    }
    return;
  }
  if (job->reserved) service.pool->bytes -= static_cast<size_t>(job->length);
  free_job(job);
}

void drop_all() {
  if (service.pool == nullptr) return;
  {
    worker_lock g(service.pool->m);
    for (ahead_job* job : service.pool->order) drop_locked(job);
    service.pool->order.clear();
  }
  service.pool->room.notify_all();
}

// The path the sender opens for an entry, or false when it would be cut.
bool source_path(const file_entry* entry, char* path) {
  path[0] = '\0';
  if (entry->basedir) {
    copy_limited(path, entry->basedir, MAXPATHLEN - 1);
    if (strlen(path) >= MAXPATHLEN - 1) return false;
    append_limited(path, "/", MAXPATHLEN - 1);
  }
  const char* name = entry_path(entry);
  if (strlen(path) + strlen(name) > MAXPATHLEN - 1) return false;
  append_limited(path, name, MAXPATHLEN - 1);
  return true;
}

}  // namespace

bool send_ahead_start(const file_list* list, int in_fd) {
  service.enabled = false;
  if (!threads_allowed(THREADS_SEND_AHEAD, thread_settings_of(opt))) return false;
  bool ours = worker_pool_owner(&service.pool_pid);
  if (service.pool == nullptr || !ours) {
    // A child forked from a process with helpers has none of them.  The
    // helpers take no signals (worker_start) and wait for work as long as
    // the process lives.
    service.pool = new pool_state;
    int started = 0;
    for (int i = 0; i < SEND_AHEAD_HELPERS; i++) {
      std::thread t;
      if (!worker_start(&t, helper_main, nullptr)) break;
      worker_detach(&t);
      started++;
    }
    if (started == 0) {
      // Without a helper the sender reads every file itself.
      delete service.pool;
      service.pool = nullptr;
      return false;
    }
  }
  drop_all();
  service.files = list;
  service.channel_fd = in_fd;
  service.scanned_to = 0;
  service.enabled = true;
  return true;
}

void send_ahead_stop() {
  if (!service.enabled) return;
  service.enabled = false;
  drop_all();
}

void send_ahead_scan() {
  if (!service.enabled) return;
  size_t len;
  uint64_t pos;
  const uint8_t* p = peek_read_ahead(service.channel_fd, &len, &pos);
  if (service.scanned_to < pos) service.scanned_to = pos;
  size_t off = static_cast<size_t>(service.scanned_to - pos);
  size_t header = 16;
  bool added = false;
  for (;;) {
    {
      worker_lock g(service.pool->m);
      if (service.pool->order.size() >= static_cast<size_t>(SEND_AHEAD_MAX_FILES)) break;
    }
    if (p == nullptr || off + header > len) break;
    int32_t index = decode_int32(p + off);
    int32_t count = decode_int32(p + off + 4);
    // An end marker, or what the sender's own loop will refuse: the scan
    // stops there and goes on once the sender has read past it.
    if (index < 0 || index >= service.files->count || count < 0 ||
        count > (1 << 24) / (4 + proto.strong_sum_length))
      break;
    size_t request =
        header + static_cast<size_t>(count) * (4 + static_cast<size_t>(proto.strong_sum_length));
    if (off + request > len) break;
    off += request;
    service.scanned_to = pos + off;
    const file_entry* entry = service.files->files[index];
    if (count != 0 || !entry->basename || !S_ISREG(entry->mode) ||
        entry->length >= SEND_AHEAD_FILE_LIMIT)
      continue;
    ahead_job* job = new ahead_job;
    if (!source_path(entry, job->path)) {
      delete job;
      continue;
    }
    job->index = index;
    job->end = service.scanned_to;
    job->seed = proto.checksum_seed;
    job->open_flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (opt.copy_links ? 0 : O_NOFOLLOW);
    {
      worker_lock g(service.pool->m);
      service.pool->order.push_back(job);
      service.pool->todo.push_back(job);
    }
    added = true;
  }
  if (added) service.pool->work.notify_all();
}

ahead_file* send_ahead_take(int index) {
  if (!service.enabled) return nullptr;
  size_t len;
  uint64_t pos;
  peek_read_ahead(service.channel_fd, &len, &pos);
  ahead_job* job = nullptr;
  bool room = false;
  {
    worker_lock lk(service.pool->m);
    // Jobs for requests already behind the sender go (there are none unless
    // the scan and the sender disagree); the first left is this request's
    // when it ends where the sender now is.
    while (!service.pool->order.empty() && service.pool->order.front()->end < pos) {
      drop_locked(service.pool->order.front());
      service.pool->order.pop_front();
      room = true;
    }
    if (!service.pool->order.empty() && service.pool->order.front()->end == pos &&
        service.pool->order.front()->index == index) {
      job = service.pool->order.front();
      while (!job->done) {
        service.pool->sender_waiting = true;
        service.pool->done.wait(lk);
        service.pool->sender_waiting = false;
      }
      service.pool->order.pop_front();
      room = true;
      if (!job->read) {
        drop_locked(job);
        job = nullptr;
      }
    }
    room = room && room_wanted();
  }
  // The next job is now the oldest, which a helper may be waiting to read.
  if (room) service.pool->room.notify_all();
  return job;
}

void send_ahead_release(ahead_file* file) {
  if (file == nullptr) return;
  ahead_job* job = static_cast<ahead_job*>(file);
  bool room;
  {
    worker_lock g(service.pool->m);
    if (job->reserved) service.pool->bytes -= static_cast<size_t>(job->length);
    room = room_wanted();
  }
  free_job(job);
  if (room) service.pool->room.notify_all();
}

}  // namespace kavit
