#include "delta/whole_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>

#include "delta/checksum.h"
#include "delta/deflate_token.h"
#include "delta/map_window.h"
#include "delta/token.h"
#include "io/channel.h"
#include "io/wire.h"
#include "report/report.h"
#include "run/cleanup.h"
#include "run/settings.h"
#include "support/util.h"
#include "support/workers.h"

namespace kavit {

namespace {

// A large reply without signatures is all literal data, and three threads
// share it: one of the service's helpers (the reader) preads the file a
// piece ahead, the other (the summer) adds each piece to the file checksum,
// and this thread writes the tokens straight from the pieces.  Each piece is read once and copied
// once more, into the channel; the checksum, the one cost no thread can avoid, is all the summer
// does. In a local transfer the pieces are lent to the pipe rather than copied into it (write_lent:
// copying into a pipe costs as much as the checksum), and a slot is read again only once the child
// has read what was lent from it.  The tokens on the wire are the chunks of for_each_whole_chunk.
constexpr size_t READ_AHEAD_PIECE = size_t{1} << 20;  // a multiple of LITERAL_CHUNK
// Sixteen pieces of slack between the reader and the slower of the summer
// and the channel: with fewer, a moment in which the child is slow to read
// holds up the reader and so the summer (a local copy of 1 GiB on a loaded
// machine is about an eighth slower with six; 32 gain nothing over 16).
constexpr int READ_AHEAD_SLOTS = 16;
// Literal tokens per write_vectored call: about one pipe's worth.
constexpr int TOKENS_PER_WRITE = 32;
// Behind each piece, room for the length words of the tokens that start in
// it (they are lent with the data).
constexpr size_t WORDS_ROOM = 4096;
constexpr size_t SLOT_SIZE = READ_AHEAD_PIECE + WORDS_ROOM;

// The pieces go from the reader to the summer and to the writing thread in
// file order, at most READ_AHEAD_SLOTS ahead of the slower of the two: the
// back-pressure that bounds the memory.  A slot's bytes belong to the reader
// until its piece is counted read, and are only read by the others until
// the piece is counted both summed and written.
struct read_ahead {
  worker_mutex m;
  worker_cond slot_free;   // the reader waits here
  worker_cond piece_read;  // the summer and the writer wait here
  char* buf[READ_AHEAD_SLOTS] = {};
  size_t len[READ_AHEAD_SLOTS] GUARDED_BY(m) = {};
  // Piece i lives in slot i % READ_AHEAD_SLOTS; pieces below each count are
  // read, summed, written.  A slot is free once its piece is both summed and
  // written.
  int64_t read GUARDED_BY(m) = 0;
  int64_t summed GUARDED_BY(m) = 0;
  int64_t written GUARDED_BY(m) = 0;
  bool short_read GUARDED_BY(m) = false;  // the file ended early: the rest read as zeros
  int fd = -1;
  int64_t length = 0;
  int64_t pieces = 0;
};

void read_pieces(void* arg) {
  read_ahead* ra = static_cast<read_ahead*>(arg);
  for (int64_t i = 0; i < ra->pieces; i++) {
    int slot = static_cast<int>(i % READ_AHEAD_SLOTS);
    {
      worker_lock lk(ra->m);
      while (i - std::min(ra->summed, ra->written) >= READ_AHEAD_SLOTS) ra->slot_free.wait(lk);
    }
    int64_t off = i * static_cast<int64_t>(READ_AHEAD_PIECE);
    size_t want = static_cast<size_t>(
        std::min<int64_t>(static_cast<int64_t>(READ_AHEAD_PIECE), ra->length - off));
    size_t got = 0;
    while (got < want) {
      ssize_t r = pread(ra->fd, ra->buf[slot] + got, want - got, off + static_cast<int64_t>(got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    if (got < want) memset(ra->buf[slot] + got, 0, want - got);
    {
      worker_lock g(ra->m);
      if (got < want) ra->short_read = true;
      ra->len[slot] = want;
      ra->read = i + 1;
    }
    ra->piece_read.notify_all();
  }
}

void sum_pieces(void* arg) {
  read_ahead* ra = static_cast<read_ahead*>(arg);
  for (int64_t i = 0; i < ra->pieces; i++) {
    int slot = static_cast<int>(i % READ_AHEAD_SLOTS);
    size_t len;
    {
      worker_lock lk(ra->m);
      while (ra->read <= i) ra->piece_read.wait(lk);
      len = ra->len[slot];
    }
    sum_update(ra->buf[slot], len);
    {
      worker_lock g(ra->m);
      ra->summed = i + 1;
    }
    ra->slot_free.notify_one();
  }
}

// The service's helpers and their one queue.  Work is taken in request order,
// a large file's two roles before any small file.
struct ahead_job;

struct ahead_pool {
  worker_mutex m;
  worker_cond work;  // idle helpers: work arrived
  worker_cond room;  // helpers over the byte bound: it may have moved, or a large file waits
  worker_cond done;  // the sender's thread: a small file or a large file's role is done
  bool sender_waiting GUARDED_BY(m) = false;
  int room_waiters GUARDED_BY(m) = 0;
  // Small files not yet taken by a helper, in request order.
  std::deque<ahead_job*> todo GUARDED_BY(m);
  // Every small file not yet taken by the sender, in request order.
  std::deque<ahead_job*> order GUARDED_BY(m);
  size_t bytes GUARDED_BY(m) = 0;  // data held by reserved small files
  // The large file whose roles are not all taken yet (0 reads, 1 sums), and
  // the roles of the large file being sent that have not ended.
  read_ahead* large GUARDED_BY(m) = nullptr;
  int large_taken GUARDED_BY(m) = 0;
  int large_running GUARDED_BY(m) = 0;
};

// Process-wide: one sender per process, and its helper threads reach it.
struct ahead_service {
  // Never freed: helpers wait on it as long as the process lives.
  ahead_pool* pool = nullptr;
  pid_t pool_pid = 0;  // a forked child has no helpers and starts its own
  int helpers = 0;     // started for pool
};
ahead_service service;

// A small file's request fields are set before it is queued; its file data
// and sum (the ahead_file part) belong to its helper until done is set, and
// to the sender's thread after it has seen done.
struct ahead_job : ahead_file {
  int index = -1;
  uint64_t end = 0;  // where the request ends in the request stream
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

enum read_result {
  READ_DONE,   // the job is read, or will be handed back unread
  READ_HOLD,   // untouched: finish the jobs read before it first
  READ_YIELD,  // untouched: a large file waits for this helper
};

// The helper's part: the file as the sender would read it, or nothing; its
// checksum is left to sum_jobs.  A helper that holds jobs it has read but not
// yet finished passes hold: it must not wait for room then (the sender may be
// waiting for one of those jobs), so it gives READ_HOLD where it would wait.
// While a large file waits for helpers, the job is given back (READ_YIELD).
read_result read_job(ahead_job* job, bool hold) {
  unique_fd fd(open(job->path, job->open_flags));
  if (!fd) return READ_DONE;
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size >= AHEAD_FILE_LIMIT)
    return READ_DONE;
  int64_t size = st.st_size;
  {
    // The oldest job is never held back: the sender waits for it, and the
    // bytes ahead of it are freed only as it goes on.
    worker_lock lk(service.pool->m);
    auto may_go = [&]() REQUIRES(service.pool->m) {
      return job->dropped || service.pool->bytes == 0 ||
             service.pool->bytes + size <= AHEAD_MAX_BYTES ||
             (!service.pool->order.empty() && service.pool->order.front() == job);
    };
    if (job->dropped) return READ_DONE;
    if (service.pool->large != nullptr) return READ_YIELD;
    if (hold && !may_go()) return READ_HOLD;
    service.pool->room_waiters++;
    while (!may_go() && service.pool->large == nullptr) service.pool->room.wait(lk);
    service.pool->room_waiters--;
    if (job->dropped) return READ_DONE;
    if (!may_go()) return READ_YIELD;
    service.pool->bytes += static_cast<size_t>(size);
    job->reserved = true;
  }
  char* data = static_cast<char*>(malloc(size > 0 ? static_cast<size_t>(size) : 1));
  if (data == nullptr) return READ_DONE;  // the sender's own path will say so
  // As the window reads a file that shrank: zeros for the rest, and a
  // checksum that cannot pass.
  if (!pread_or_zeros(fd.get(), data, 0, size)) job->short_read = true;
  // Written while read: the bytes may mix two versions, treated the same way.
  if (changed_since_open(fd.get(), st)) job->short_read = true;
  job->data = data;
  job->length = size;
  job->read = true;
  return READ_DONE;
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
    if (wake) service.pool->done.notify_all();
  }
}

// Puts jobs a helper took but did not start back at the head of the queue,
// in their order; those dropped meanwhile are freed.
void requeue_jobs(ahead_job* const* jobs, size_t count) {
  worker_lock g(service.pool->m);
  for (size_t i = count; i-- > 0;) {
    if (jobs[i]->dropped) {
      free_job(jobs[i]);
    } else {
      service.pool->todo.push_front(jobs[i]);
    }
  }
}

// Reads a batch of small files and hands them over, the files before one
// that must wait for room first.
void run_batch(ahead_job* const* batch, size_t taken) {
  size_t from = 0;  // batch[from, i) are read and not yet finished
  for (size_t i = 0; i < taken; i++) {
    read_result r = read_job(batch[i], i > from);
    if (r == READ_DONE) continue;
    finish_jobs(batch + from, i - from);
    from = i;
    if (r == READ_HOLD) r = read_job(batch[i], false);
    if (r == READ_YIELD) {
      requeue_jobs(batch + i, taken - i);
      return;
    }
  }
  finish_jobs(batch + from, taken - from);
}

// A helper: a large file's next role, else up to MD4_LANES waiting small
// files at once, so that their checksums share the lanes.
void helper_main(void*) {
  for (;;) {
    read_ahead* ra = nullptr;
    int role = 0;
    ahead_job* batch[MD4_LANES];
    size_t taken = 0;
    {
      worker_lock lk(service.pool->m);
      while (service.pool->large == nullptr && service.pool->todo.empty())
        service.pool->work.wait(lk);
      if (service.pool->large != nullptr) {
        ra = service.pool->large;
        role = service.pool->large_taken++;
        if (service.pool->large_taken == AHEAD_HELPERS) service.pool->large = nullptr;
      } else {
        while (taken < MD4_LANES && !service.pool->todo.empty()) {
          batch[taken++] = service.pool->todo.front();
          service.pool->todo.pop_front();
        }
      }
    }
    if (ra == nullptr) {
      run_batch(batch, taken);
      continue;
    }
    if (role == 0) {
      read_pieces(ra);
    } else {
      sum_pieces(ra);
    }
    // ra belongs to the sender's thread again once its last role has ended.
    {
      worker_lock g(service.pool->m);
      service.pool->large_running--;
    }
    service.pool->done.notify_all();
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

// Makes the pool this process's and starts helpers up to want: whether it
// has that many.
bool ensure_helpers(int want) {
  bool ours = worker_pool_owner(&service.pool_pid);
  if (service.pool == nullptr || !ours) {
    // A child forked from a process with helpers has none of them.
    service.pool = new ahead_pool;
    service.helpers = 0;
  }
  // The helpers take no signals (worker_start) and wait for work as long as
  // the process lives.
  while (service.helpers < want) {
    std::thread t;
    if (!worker_start(&t, helper_main, nullptr)) break;
    worker_detach(&t);
    service.helpers++;
  }
  return service.helpers >= want;
}

// The writing side: literal tokens [from, to) of the file, each a length
// word and its bytes, gathered into one write_vectored call per batch.
struct token_writer {
  read_ahead* ra = nullptr;
  int fd = -1;
  bool lend = false;
  struct iovec iov[2 * TOKENS_PER_WRITE + 2] = {};
  int iov_count = 0;
  int tokens = 0;
  int64_t gathered_to = 0;  // file bytes referenced by the gathered tokens
  int64_t ready = 0;        // pieces known to be read
  // Length words used behind each slot's piece, and which piece that was.
  int words_used[READ_AHEAD_SLOTS] = {};
  int64_t words_piece[READ_AHEAD_SLOTS] = {};
  // Lent writes: pieces whose every token has been written (covered), the
  // output position each needs the child to pass before its slot is read
  // again, and the pieces given back so far.
  int64_t covered = 0;
  int64_t lent_until[READ_AHEAD_SLOTS] = {};
  int64_t given_back = 0;
};

// Gives back the slots of covered pieces that the child has read.
void give_back(token_writer* tw) {
  int64_t upto = tw->covered;
  if (tw->lend) {
    int64_t taken = output_taken(tw->fd);
    upto = tw->given_back;
    while (upto < tw->covered && tw->lent_until[upto % READ_AHEAD_SLOTS] <= taken) upto++;
  }
  if (upto == tw->given_back) return;
  tw->given_back = upto;
  read_ahead* ra = tw->ra;
  {
    worker_lock g(ra->m);
    ra->written = upto;
  }
  ra->slot_free.notify_one();
}

// Writes what is gathered and gives back the pieces it covered entirely.
void flush_tokens(token_writer* tw) {
  if (tw->iov_count == 0) return;
  int64_t position = 0;
  if (tw->lend) {
    position = write_lent(tw->fd, tw->iov, tw->iov_count);
  } else {
    write_vectored(tw->fd, tw->iov, tw->iov_count);
  }
  tw->iov_count = 0;
  tw->tokens = 0;
  read_ahead* ra = tw->ra;
  int64_t done = tw->gathered_to == ra->length
                     ? ra->pieces
                     : tw->gathered_to / static_cast<int64_t>(READ_AHEAD_PIECE);
  for (; tw->covered < done; tw->covered++)
    tw->lent_until[tw->covered % READ_AHEAD_SLOTS] = position;
  give_back(tw);
}

// Waits until every piece up to the one holding byte `last` is read; what is
// gathered is written first, so that the reader never waits on this thread.
// While lent slots are out, the child's reading is looked at every
// millisecond: the reader may be waiting for one of them.
void wait_read(token_writer* tw, int64_t last) {
  int64_t need = last / static_cast<int64_t>(READ_AHEAD_PIECE) + 1;
  if (tw->ready >= need) return;
  read_ahead* ra = tw->ra;
  {
    worker_lock g(ra->m);
    tw->ready = ra->read;
  }
  if (tw->ready >= need) return;
  flush_tokens(tw);
  for (;;) {
    {
      worker_lock lk(ra->m);
      if (tw->lend && tw->given_back < tw->covered) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
        while (ra->read < need && ra->piece_read.wait_until(lk, deadline)) {
        }
      } else {
        while (ra->read < need) ra->piece_read.wait(lk);
      }
      tw->ready = ra->read;
    }
    if (tw->ready >= need) return;
    check_pending_signal();
    give_back(tw);
  }
}

void gather_token(token_writer* tw, int64_t from, int64_t to) {
  wait_read(tw, to - 1);
  // The length word lives behind the piece where the token starts.
  int64_t first = from / static_cast<int64_t>(READ_AHEAD_PIECE);
  int slot = static_cast<int>(first % READ_AHEAD_SLOTS);
  if (tw->words_piece[slot] != first) {
    tw->words_piece[slot] = first;
    tw->words_used[slot] = 0;
  }
  uint8_t* word = reinterpret_cast<uint8_t*>(tw->ra->buf[slot]) + READ_AHEAD_PIECE +
                  4 * static_cast<size_t>(tw->words_used[slot]++);
  encode_int32(word, static_cast<int32_t>(to - from));
  tw->iov[tw->iov_count++] = {word, 4};
  tw->tokens++;
  // The bytes lie in one piece or, near the end, in two.
  while (from < to) {
    int64_t piece = from / static_cast<int64_t>(READ_AHEAD_PIECE);
    int64_t piece_start = piece * static_cast<int64_t>(READ_AHEAD_PIECE);
    int64_t until = std::min(to, piece_start + static_cast<int64_t>(READ_AHEAD_PIECE));
    char* base = tw->ra->buf[piece % READ_AHEAD_SLOTS];
    tw->iov[tw->iov_count++] = {base + (from - piece_start), static_cast<size_t>(until - from)};
    from = until;
  }
  tw->gathered_to = to;
  if (tw->tokens == TOKENS_PER_WRITE) flush_tokens(tw);
}

// Maps the slots and hands window's file to the helpers, one to read and
// one to sum.
void start_read_ahead(read_ahead* ra, map_window* window, int64_t length, const char* operation) {
  ra->fd = window->fd;
  ra->length = length;
  ra->pieces = (length + static_cast<int64_t>(READ_AHEAD_PIECE) - 1) /
               static_cast<int64_t>(READ_AHEAD_PIECE);
  // Mapped, not allocated: a mapping's pages stay the pipe's after it is
  // gone, where freed heap memory could be written again while lent.
  for (char*& b : ra->buf) {
    void* p = mmap(nullptr, SLOT_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) out_of_memory(operation);
    b = static_cast<char*>(p);
  }
  // Signals stay with this thread, which handles them at its next wait.
  if (!ensure_helpers(AHEAD_HELPERS)) out_of_memory(operation);
  bool room;
  {
    worker_lock g(service.pool->m);
    service.pool->large = ra;
    service.pool->large_taken = 0;
    service.pool->large_running = AHEAD_HELPERS;
    room = room_wanted();
  }
  service.pool->work.notify_all();
  // A helper waiting for room for a small file gives it back.
  if (room) service.pool->room.notify_all();
}

// Waits for both roles to end once the whole file went out and releases the
// slots.
void end_read_ahead(read_ahead* ra, map_window* window) {
  {
    worker_lock lk(service.pool->m);
    while (service.pool->large_running > 0) service.pool->done.wait(lk);
  }
  bool short_read;
  {
    worker_lock g(ra->m);
    short_read = ra->short_read;
  }
  if (short_read) window->short_read = true;
  for (char* b : ra->buf) munmap(b, SLOT_SIZE);
}

bool send_whole_file_ahead(int fd, map_window* window, int64_t length) {
  read_ahead ra;
  start_read_ahead(&ra, window, length, "send_whole_file_ahead");

  token_writer tw;
  tw.ra = &ra;
  tw.fd = fd;
  tw.lend = opt.local_transfer && output_can_lend(fd);
  for_each_whole_chunk(length, [&](int64_t from, int64_t to, bool) {
    gather_token(&tw, from, to);
    progress_update(to, length);
  });
  flush_tokens(&tw);
  write_int32(fd, 0);
  progress_end();
  end_read_ahead(&ra, window);
  return true;
}

// Under --compress the same reader and summer feed this thread, which
// compresses each piece straight from its slot (the token layer copies it
// into the compressor's window) in the literal loop's chunks: the checksum
// and the reading leave the compressor's thread, which bounds a -z copy.
bool send_whole_file_deflated(deflate_sender* tokens, int fd, map_window* window, int64_t length) {
  read_ahead ra;
  start_read_ahead(&ra, window, length, "send_whole_file_deflated");

  // A chunk that spans two pieces goes in two calls.
  int64_t have = 0;  // pieces read
  for_each_whole_chunk(length, [&](int64_t from, int64_t to, bool last) {
    int32_t token = last ? -1 : -2;
    while (from < to) {
      int64_t piece = from / static_cast<int64_t>(READ_AHEAD_PIECE);
      if (have <= piece) {
        worker_lock lk(ra.m);
        while (ra.read <= piece) ra.piece_read.wait(lk);
        have = ra.read;
      }
      int64_t piece_start = piece * static_cast<int64_t>(READ_AHEAD_PIECE);
      int64_t until = std::min(to, piece_start + static_cast<int64_t>(READ_AHEAD_PIECE));
      send_deflated_literals(tokens, fd, until == to ? token : -2,
                             ra.buf[piece % READ_AHEAD_SLOTS] + (from - piece_start),
                             static_cast<int32_t>(until - from));
      from = until;
      // A piece fully taken by the compressor is free for the reader.
      int64_t done = from == length ? ra.pieces : from / static_cast<int64_t>(READ_AHEAD_PIECE);
      bool freed = false;
      {
        worker_lock g(ra.m);
        if (done > ra.written) {
          ra.written = done;
          freed = true;
        }
      }
      if (freed) ra.slot_free.notify_one();
    }
    progress_update(to, length);
    if (!last) check_pending_signal();
  });
  progress_end();
  end_read_ahead(&ra, window);
  return true;
}

}  // namespace

void send_whole_chunk(token_sender* tokens, int fd, const char* data, int64_t n, bool last) {
  if (opt.compress) {
    send_deflated_literals(&tokens->deflated, fd, last ? -1 : -2, data, static_cast<int32_t>(n));
    return;
  }
  if (n > 0) {
    write_int32(fd, static_cast<int32_t>(n));
    write_bytes(fd, data, static_cast<size_t>(n));
  }
  if (last) write_int32(fd, 0);
}

void send_whole_file(token_sender* tokens, int fd, map_window* window, int64_t length) {
  if (window != nullptr && length >= READ_AHEAD_MIN &&
      threads_allowed(THREADS_WHOLE_FILE_AHEAD, thread_settings_of(opt))) {
    if (opt.compress) {
      send_whole_file_deflated(&tokens->deflated, fd, window, length);
    } else {
      send_whole_file_ahead(fd, window, length);
    }
    return;
  }
  for_each_whole_chunk(length, [&](int64_t from, int64_t to, bool last) {
    int64_t n = to - from;
    // Summed while the chunk is still in the window: a sum that trails far
    // behind would pull the window back and read it twice.
    const char* p = n > 0 ? map_ptr(window, from, n) : nullptr;
    send_whole_chunk(tokens, fd, p, n, last);
    if (n > 0) sum_update(p, static_cast<size_t>(n));
    if (window != nullptr) progress_update(to, window->file_size);
  });
  progress_end();
}

bool ahead_start() {
  ensure_helpers(AHEAD_HELPERS);
  if (service.helpers == 0) return false;
  ahead_drop_all();
  return true;
}

void ahead_drop_all() {
  if (service.pool == nullptr) return;
  {
    worker_lock g(service.pool->m);
    for (ahead_job* job : service.pool->order) drop_locked(job);
    service.pool->order.clear();
  }
  service.pool->room.notify_all();
}

size_t ahead_count() {
  if (service.pool == nullptr) return 0;
  worker_lock g(service.pool->m);
  return service.pool->order.size();
}

void ahead_queue(const char* path, int open_flags, int32_t seed, int index, uint64_t end) {
  ahead_job* job = new ahead_job;
  copy_limited(job->path, path, MAXPATHLEN - 1);
  job->index = index;
  job->end = end;
  job->seed = seed;
  job->open_flags = open_flags;
  worker_lock g(service.pool->m);
  service.pool->order.push_back(job);
  service.pool->todo.push_back(job);
}

void ahead_kick() { service.pool->work.notify_all(); }

ahead_file* ahead_take(int index, uint64_t pos) {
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

void ahead_release(ahead_file* file) {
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
