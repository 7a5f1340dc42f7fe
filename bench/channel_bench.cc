// Throughput of the channel layer over a pipe: writes of one size through
// write_bytes (direct or through the output buffer) against a child that
// drains, and reads of one size through read_bytes (with or without the
// read-ahead) from a child that fills.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "io/channel.h"
#include "run/settings.h"

namespace kavit {
namespace {

struct peer {
  pid_t pid = -1;
  int fd = -1;  // our end of the pipe
};

// A child that reads (drain) or writes (fill) the other end until killed.
peer start_peer(bool drain) {
  int p[2];
  if (pipe(p) != 0) abort();
  pid_t pid = fork();
  if (pid < 0) abort();
  if (pid == 0) {
    std::vector<char> buf(1 << 20);
    int fd = drain ? p[0] : p[1];
    close(drain ? p[1] : p[0]);
    for (;;) {
      ssize_t n = drain ? read(fd, buf.data(), buf.size()) : write(fd, buf.data(), buf.size());
      if (n <= 0) _exit(0);
    }
  }
  int mine = drain ? p[1] : p[0];
  close(drain ? p[0] : p[1]);
  // The size the channel gives its own pipes at the version exchange.
  fcntl(mine, F_SETPIPE_SZ, 1 << 20);
  fcntl(mine, F_SETFL, fcntl(mine, F_GETFL) | O_NONBLOCK);
  return {pid, mine};
}

void stop_peer(peer& p) {
  close(p.fd);
  kill(p.pid, SIGTERM);
  waitpid(p.pid, nullptr, 0);
}

void BM_WriteBytes(benchmark::State& state) {
  size_t size = static_cast<size_t>(state.range(0));
  bool buffered = state.range(1) != 0;
  opt = settings{};
  io_reset_state();
  peer p = start_peer(true);
  if (buffered) start_output_buffering(p.fd);
  std::vector<char> data(size, 'x');
  for (auto _ : state) write_bytes(p.fd, data.data(), size);
  flush_output();
  end_output_buffering();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  stop_peer(p);
  io_reset_state();
}
BENCHMARK(BM_WriteBytes)
    ->ArgsProduct({{4, 700, 4092, 32768, 1 << 20}, {0, 1}})
    ->ArgNames({"size", "buffered"})
    ->UseRealTime();

void BM_ReadBytes(benchmark::State& state) {
  size_t size = static_cast<size_t>(state.range(0));
  opt = settings{};
  io_reset_state();
  peer p = start_peer(false);
  if (state.range(1) != 0) set_read_ahead_fd(p.fd);
  std::vector<char> data(size);
  for (auto _ : state) read_bytes(p.fd, data.data(), size);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  stop_peer(p);
  io_reset_state();
}
BENCHMARK(BM_ReadBytes)
    ->ArgsProduct({{4, 700, 32768, 1 << 20}, {0, 1}})
    ->ArgNames({"size", "read_ahead"})
    ->UseRealTime();

}  // namespace
}  // namespace kavit

BENCHMARK_MAIN();
