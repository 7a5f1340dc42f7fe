/*
 * Tests the worker thread helpers: starting and joining, the policy for when threads may be used,
 * the bounded line that hands pieces from a producer to a consumer, and the ownership check across
 * fork. In the line tests a worker runs produce while the test's own thread takes pieces and gives
 * their cost back, which is what lets the producer continue. The shared records live on the test's
 * stack, so the worker is joined before they go out of scope.
 */
#include "support/workers.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <vector>

namespace kavit {
namespace {

struct mask_probe {
  sigset_t seen;
};

// With a null new set, pthread_sigmask changes nothing and only stores the calling thread's mask,
// which here is the worker's.
void read_mask(void* arg) {
  pthread_sigmask(SIG_SETMASK, nullptr, &static_cast<mask_probe*>(arg)->seen);
}

TEST(Workers, StartBlocksEverySignalInTheWorkerOnly) {
  sigset_t before, after;
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  mask_probe probe;
  std::thread t;
  ASSERT_TRUE(worker_start(&t, read_mask, &probe));
  // The join must come before probe.seen is read, since the worker writes it without a lock.
  worker_join(&t);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGUSR1, SIGALRM, SIGCHLD}) {
    SCOPED_TRACE(sig);
    EXPECT_EQ(sigismember(&probe.seen, sig), 1);
  }
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  for (int sig = 1; sig < NSIG; sig++) {
    // sigismember returns a negative value for numbers that are not valid signals; those are
    // skipped.
    if (sigismember(&before, sig) < 0) continue;
    EXPECT_EQ(sigismember(&before, sig), sigismember(&after, sig)) << sig;
  }
}

TEST(Workers, PolicyKeepsTheRunsThatCannotUseThreadsOnOneThread) {
  struct row {
    const char* what;
    thread_use use;
    thread_settings s;
    bool allowed_with_cores;
  };
  // Starts from default settings and applies one change, so each row shows the effect of exactly
  // the options it names.
  auto with = [](auto set) {
    thread_settings s;
    set(s);
    return s;
  };
  const row rows[] = {
      {"writers, plain", THREADS_WRITERS, {}, true},
      {"writers, dry run", THREADS_WRITERS, with([](auto& s) { s.dry_run = true; }), false},
      {"writers, partial", THREADS_WRITERS, with([](auto& s) { s.partial = true; }), false},
      {"writers, sparse", THREADS_WRITERS, with([](auto& s) { s.sparse = true; }), false},
      {"writers, progress", THREADS_WRITERS, with([](auto& s) { s.progress = true; }), false},
      {"writers, -vv", THREADS_WRITERS, with([](auto& s) { s.verbose = 2; }), true},
      {"writers, -vvv", THREADS_WRITERS, with([](auto& s) { s.verbose = 3; }), false},
      {"writers, compress", THREADS_WRITERS, with([](auto& s) { s.compress = true; }), true},
      {"look-ahead, plain", THREADS_LOOKAHEAD, {}, true},
      {"look-ahead, no openat2", THREADS_LOOKAHEAD, with([](auto& s) { s.no_openat2 = true; }),
       false},
      {"look-ahead, turned off", THREADS_LOOKAHEAD, with([](auto& s) { s.no_lookahead = true; }),
       false},
      {"look-ahead, dry run", THREADS_LOOKAHEAD, with([](auto& s) { s.dry_run = true; }), true},
      {"send-ahead, plain", THREADS_SEND_AHEAD, {}, true},
      {"send-ahead, dry run", THREADS_SEND_AHEAD, with([](auto& s) { s.dry_run = true; }), false},
      {"send-ahead, compress", THREADS_SEND_AHEAD, with([](auto& s) { s.compress = true; }), true},
      {"compress, plain", THREADS_COMPRESS, {}, false},
      {"compress", THREADS_COMPRESS, with([](auto& s) { s.compress = true; }), true},
      {"compress, dry run", THREADS_COMPRESS, with([](auto& s) {
         s.compress = true;
         s.dry_run = true;
       }),
       false},
      {"send-ahead, -vvv", THREADS_SEND_AHEAD, with([](auto& s) { s.verbose = 3; }), false},
      {"send-ahead, partial", THREADS_SEND_AHEAD, with([](auto& s) { s.partial = true; }), true},
      {"whole-file, compress", THREADS_WHOLE_FILE_AHEAD, with([](auto& s) { s.compress = true; }),
       true},
  };
  bool cores = worker_processors() >= 2;
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // The compressor's helpers count the processors this process may use.
    bool enough = r.use == THREADS_COMPRESS ? worker_processors_allowed() >= 2 : cores;
    // Apart from whole-file look-ahead, which is expected even on a single processor, a permitted
    // use also needs two processors. The expectation is worked out from the machine at hand, so
    // the table holds on small ones too.
    bool want = r.allowed_with_cores && (enough || r.use == THREADS_WHOLE_FILE_AHEAD);
    EXPECT_EQ(threads_allowed(r.use, r.s), want);
  }
}

struct line_run {
  piece_line<int>* line;
  std::atomic<int> put{0};  // pieces whose put returned
  int count;
  size_t cost;
};

// The counter is raised only after put returns, so a producer held inside put is not counted as
// having delivered that piece. Closing the line at the end is what makes take return false and
// ends the consumer's loop.
void produce(void* arg) {
  line_run* run = static_cast<line_run*>(arg);
  for (int i = 0; i < run->count; i++) {
    run->line->put(i, run->cost);
    run->put.store(i + 1);
  }
  run->line->close();
}

TEST(Workers, LineGivesPiecesInOrderAndHoldsTheProducerAtItsBound) {
  // Bound 10, pieces of 4: two are held at most, and a third waits until
  // the consumer gives one back.
  piece_line<int> line(10);
  line_run run{&line, {}, 100, 4};
  std::thread t;
  ASSERT_TRUE(worker_start(&t, produce, &run));
  std::vector<int> got;
  int piece;
  while (line.take(&piece)) {
    // With k pieces taken, k - 1 have been given back, so at most k + 1 can have been put. At the
    // first piece that is 2, a cost of 8 within the bound of 10; a third would make 12.
    got.push_back(piece);
    // Pieces taken so far: the producer is at most two pieces ahead of
    // what has been given back.
    EXPECT_LE(run.put.load(), static_cast<int>(got.size()) + 1);
    // The amount must equal the cost given to put. Returning less would use up the room bit by bit
    // until the producer waits for ever.
    line.give_back(4);
  }
  worker_join(&t);
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; i++) EXPECT_EQ(got[static_cast<size_t>(i)], i);
}

// A piece of cost 50 can never fit a bound of 10, so a strict check would hold the producer for
// ever and this test would hang instead of failing.
TEST(Workers, LineLetsAPieceLargerThanItsBoundThrough) {
  piece_line<int> line(10);
  line_run run{&line, {}, 3, 50};
  std::thread t;
  ASSERT_TRUE(worker_start(&t, produce, &run));
  int piece, taken = 0;
  while (line.take(&piece)) {
    EXPECT_EQ(piece, taken++);
    line.give_back(50);
  }
  worker_join(&t);
  EXPECT_EQ(taken, 3);
}

// The first call finds no owner, records this process and returns false; the second recognises it.
// A forked child inherits the record but not the threads, so there the call must return false,
// which the child reports as exit code 0.
TEST(Workers, PoolOwnerIsThisProcessOnly) {
  pid_t owner = 0;
  EXPECT_FALSE(worker_pool_owner(&owner));
  EXPECT_TRUE(worker_pool_owner(&owner));
  pid_t child = fork();
  if (child == 0) _exit(worker_pool_owner(&owner) ? 1 : 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace kavit
