#pragma once
// The helper threads of one process, and what they share.
//
// Every helper thread is started here (worker_start), with every signal
// blocked: the process's own thread takes every signal at its next wait and
// ends the process through the one cleanup path.  Whether a part uses
// helpers at all is decided by threads_allowed, the one policy.
//
// What a helper may call: system calls on descriptors and names it was
// handed, the checksum and file-status routines (delta/checksum,
// delta/md4, transfer/fsops' creation, attribute and move routines), the
// compression engine on a stream of its own (compress/), the allocator, and log_message only while
// its thread's message sink keeps the text (support/log).  Never the channel (io/), the token
// streams, the file list's builders, the statistics or cleanup_and_exit: those belong to the
// process's own thread.
//
// What is ordered: a helper's results are taken by the process's thread in
// the order the work was handed out (a piece_line gives pieces in the order
// they were put; the receiver retires files in arrival order; the sender
// takes read-ahead files in request order), so every byte on the channel,
// every message and every total comes out as one line of work would give
// them.
//
// No thread exists at a fork: the destination look-ahead ends before the
// receiving side forks, and the pools that live as long as their process
// (the receiver's writers, the sender's read-ahead service) are started
// after the process's last fork; the helpers of one reply (the sender's
// file checksum beside the search, the generator's signature stretches) are
// joined before the call that started them returns.  A child that starts
// its own pool checks its pid (worker_pool_owner).
//
// Shared data says what guards it (GUARDED_BY); clang's -Wthread-safety
// checks it, and under other compilers the marks expand to nothing.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__clang__)
#define KAVIT_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define KAVIT_THREAD_ATTRIBUTE(x)
#endif
#define CAPABILITY(x) KAVIT_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY KAVIT_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) KAVIT_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) KAVIT_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define REQUIRES(...) KAVIT_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) KAVIT_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KAVIT_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define EXCLUDES(...) KAVIT_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS KAVIT_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace kavit {

// A mutex the analysis knows.
class CAPABILITY("mutex") worker_mutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  std::mutex& native() { return m_; }

 private:
  std::mutex m_;
};

// Holds a worker_mutex for a scope; a worker_cond waits with it.
class SCOPED_CAPABILITY worker_lock {
 public:
  explicit worker_lock(worker_mutex& m) ACQUIRE(m) : lk_(m.native()) {}
  ~worker_lock() RELEASE() {}
  worker_lock(const worker_lock&) = delete;
  worker_lock& operator=(const worker_lock&) = delete;
  std::unique_lock<std::mutex>& native() { return lk_; }

 private:
  std::unique_lock<std::mutex> lk_;
};

// A condition variable waited on under a worker_lock.  Callers loop on
// their own condition (while (!ready) cond.wait(lock);) so that the
// analysis sees the guarded reads under the lock.
struct worker_cond {
  std::condition_variable cv;
  void wait(worker_lock& lock) { cv.wait(lock.native()); }
  // False once the deadline has passed.
  bool wait_until(worker_lock& lock, std::chrono::steady_clock::time_point deadline) {
    return cv.wait_until(lock.native(), deadline) == std::cv_status::no_timeout;
  }
  void notify_one() { cv.notify_one(); }
  void notify_all() { cv.notify_all(); }
};

// Starts fn(arg) on a new thread with every signal blocked (the caller's
// mask is as it was on return).  False when the system refuses a thread.
// The thread is joined with worker_join, or left to run as long as the
// process with worker_detach.
bool worker_start(std::thread* thread, void (*fn)(void*), void* arg);
// As worker_start, for a part that cannot go on without its thread: a
// refusal ends the process as running out of memory does.
void worker_start_or_die(std::thread* thread, void (*fn)(void*), void* arg, const char* operation);
void worker_join(std::thread* thread);
void worker_detach(std::thread* thread);

// The parts of a run that may use helper threads.
enum thread_use {
  THREADS_WRITERS,           // the receiver's file writers
  THREADS_LOOKAHEAD,         // the destination look-ahead of the generator
  THREADS_SEND_AHEAD,        // the sender's read-ahead service, for small files
  THREADS_WHOLE_FILE_AHEAD,  // the sender's read-ahead service, for a large whole-file reply
  THREADS_COMPRESS,          // the compressor's helpers for long literal stretches
  THREADS_MATCH_SUM,         // the file checksum of a reply with signatures, beside the search
  THREADS_SIGNATURE          // the block sums of a large basis, in stretches side by side
};

// The settings the policy reads; thread_settings_of fills it from the run's
// settings record.
struct thread_settings {
  bool dry_run = false;
  bool partial = false;
  bool sparse = false;
  bool progress = false;
  bool compress = false;
  bool no_openat2 = false;
  bool no_lookahead = false;
  bool local_transfer = false;
  int verbose = 0;
};

template <class Settings>
thread_settings thread_settings_of(const Settings& s) {
  thread_settings t;
  t.dry_run = s.dry_run != 0;
  t.partial = s.partial != 0;
  t.sparse = s.sparse != 0;
  t.progress = s.progress != 0;
  t.compress = s.compress != 0;
  t.no_openat2 = s.no_openat2 != 0;
  t.no_lookahead = s.no_lookahead != 0;
  t.local_transfer = s.local_transfer != 0;
  t.verbose = s.verbose;
  return t;
}

// The one policy: whether this part of the run uses helper threads.
bool threads_allowed(thread_use use, const thread_settings& settings);
// The processors online (at least 1).
int worker_processors();
// The processors this process may run on (its affinity; at least 1).
int worker_processors_allowed();

// Whether a process-long pool recorded in *owner belongs to this process; a
// child forked from its owner has no threads and must start its own.  Sets
// *owner to this process.
bool worker_pool_owner(pid_t* owner);

// A bounded, ordered hand-over of pieces from one producing thread to one
// consuming thread: put waits while the pieces held cost more than the
// bound (one piece is always let through, however large, so that a piece
// larger than the bound cannot stop the line), take waits for the next
// piece in the order they were put, and close tells the consumer that no
// more will come.  The cost of a piece is given back with give_back once its
// consumer is done with it, which is when the producer may go on.
template <class Piece>
class piece_line {
 public:
  explicit piece_line(size_t bound) : bound_(bound) {}

  void put(const Piece& piece, size_t cost) EXCLUDES(m_) {
    worker_lock g(m_);
    while (held_ != 0 && held_ + cost > bound_) room_.wait(g);
    held_ += cost;
    pieces_.push_back(piece);
    if (consumer_waiting_) ready_.notify_one();
  }
  // False once the line is closed and every piece was taken.
  bool take(Piece* piece) EXCLUDES(m_) {
    worker_lock g(m_);
    while (pieces_.empty() && !closed_) {
      consumer_waiting_ = true;
      ready_.wait(g);
      consumer_waiting_ = false;
    }
    if (pieces_.empty()) return false;
    *piece = pieces_.front();
    pieces_.pop_front();
    return true;
  }
  void give_back(size_t cost) EXCLUDES(m_) {
    worker_lock g(m_);
    held_ -= cost;
    room_.notify_one();
  }
  void close() EXCLUDES(m_) {
    worker_lock g(m_);
    closed_ = true;
    ready_.notify_one();
  }

 private:
  worker_mutex m_;
  worker_cond ready_;
  worker_cond room_;
  const size_t bound_;
  size_t held_ GUARDED_BY(m_) = 0;
  bool closed_ GUARDED_BY(m_) = false;
  bool consumer_waiting_ GUARDED_BY(m_) = false;
  std::deque<Piece> pieces_ GUARDED_BY(m_);
};

}  // namespace kavit
