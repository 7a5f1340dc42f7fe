#include "support/workers.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <system_error>

#include "support/util.h"

namespace kavit {

namespace {

struct start_args {
  void (*fn)(void*);
  void* arg;
};

void run_worker(start_args args) { args.fn(args.arg); }

}  // namespace

bool worker_start(std::thread* thread, void (*fn)(void*), void* arg) {
  // The new thread inherits the mask in force here: all blocked.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  bool started = true;
  try {
    *thread = std::thread(run_worker, start_args{fn, arg});
  } catch (const std::system_error&) {
    started = false;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return started;
}

void worker_start_or_die(std::thread* thread, void (*fn)(void*), void* arg, const char* operation) {
  if (!worker_start(thread, fn, arg)) out_of_memory(operation);
}

void worker_join(std::thread* thread) {
  if (thread->joinable()) thread->join();
}

void worker_detach(std::thread* thread) {
  if (thread->joinable()) thread->detach();
}

int worker_processors() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n < 1 ? 1 : static_cast<int>(n);
}

int worker_processors_allowed() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return worker_processors();
  int n = CPU_COUNT(&set);
  return n < 1 ? 1 : n;
}

bool threads_allowed(thread_use use, const thread_settings& s) {
  switch (use) {
    case THREADS_WRITERS:
      // --dry-run writes nothing; a partial file kept at an interrupt
      // (--partial) and holes (--sparse) are written by the receiver's own
      // path; --progress and -vvv print lines that follow each write as it
      // happens.  On one processor the hand-overs would only add work.
      return !s.dry_run && !s.partial && !s.sparse && !s.progress && s.verbose <= 2 &&
             worker_processors() >= 2;
    case THREADS_LOOKAHEAD:
      // The look-ahead resolves names with openat2, which KAVIT_NO_OPENAT2
      // rules out; KAVIT_NO_LOOKAHEAD turns it off.  It overlaps the two
      // walks only beside another processor.
      return !s.no_openat2 && !s.no_lookahead && worker_processors() >= 2;
    case THREADS_SEND_AHEAD:
      // --dry-run sends no data; -vvv logs each step of a reply as it
      // happens.  Under --compress the reading and the checksum leave the
      // sender's thread, which compresses.
      return !s.dry_run && s.verbose <= 2 && worker_processors() >= 2;
    case THREADS_WHOLE_FILE_AHEAD:
      // Always: on one processor too the reads overlap the channel's waits,
      // and a local pipe borrows the pieces from the reader's slots.
      return true;
    case THREADS_COMPRESS:
      // Under --compress the sender's thread is bound by the compressor;
      // the pieces of a long literal stretch compress independently once
      // each has the 32 KiB before it, and their output goes out in order,
      // so the wire carries one stream as before.  --dry-run sends no data.
      // The helpers only pay beside another processor this process may use.
      return s.compress && !s.dry_run && worker_processors_allowed() >= 2;
    case THREADS_MATCH_SUM:
      // The file checksum is one serial MD4 chain over every byte, as long
      // as the block search's own work on a file that mostly matches; beside
      // it on another processor the search's thread is left the block sums,
      // which it hashes many at once.  On the search's thread the checksum
      // is nearly free (it runs beside each block's strong sum, filling the
      // time that chain waits), so a helper costs CPU time: in a local
      // transfer the receiver's two busy threads share the processors, and
      // on two of them that time is what the run waits for.
      return worker_processors_allowed() >= (s.local_transfer ? 3 : 2);
    case THREADS_SIGNATURE:
      // The sender can search nothing before it has every block's sums, so
      // the generator's one thread would have the run to itself meanwhile.
      return worker_processors_allowed() >= 2;
  }
  return false;
}

bool worker_pool_owner(pid_t* owner) {
  pid_t self = getpid();
  bool same = *owner == self;
  *owner = self;
  return same;
}

}  // namespace kavit
