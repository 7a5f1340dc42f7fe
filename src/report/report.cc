#include "report/report.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "io/channel.h"
#include "run/cleanup.h"
#include "run/settings.h"
#include "run/stats.h"
#include "support/log.h"

namespace kavit {

namespace {

// Process-wide: the process has one terminal line for its progress.
int64_t last_shown = 0;  // offset of the last progress line, 0 between files

double d(int64_t v) { return static_cast<double>(v); }

}  // namespace

void report_stats(int fd) {
  time_t now = time(nullptr);

  if (opt.daemon) {
    // The daemon's own record of the transfer: its log destination, never
    // the client (a plain syslog call would miss a log file, and after the
    // root change the system log's socket may be out of reach).
    log_to_destination(LOG_INFO, "wrote %.0f bytes  read %.0f bytes  total size %.0f\n",
                       d(io_totals.bytes_written), d(io_totals.bytes_read), d(stats.size_total));
    if (fd == -1 || !opt.is_sender) return;
  }

  if (opt.verbose == 0) return;

  if (opt.is_server) {
    if (!opt.is_sender) return;
    // A snapshot: writing the first total counts into bytes_written.
    channel_totals totals = io_totals;
    write_int64(fd, totals.bytes_read);
    write_int64(fd, totals.bytes_written);
    write_int64(fd, stats.size_total);
    return;
  }

  if (!opt.is_sender) {
    // The server's bytes read are this client's bytes written, and the other
    // way round.  All three are read before any is stored: reading counts
    // into bytes_read, which would otherwise grow past the server's figure.
    int64_t written = read_int64(fd);
    int64_t read = read_int64(fd);
    int64_t size_total = read_int64(fd);
    io_totals.bytes_written = written;
    io_totals.bytes_read = read;
    stats.size_total = size_total;
  }

  if (opt.stats) {
    log_message(MSG_INFO, "\nNumber of files: %d\n", stats.file_count);
    log_message(MSG_INFO, "Number of files transferred: %d\n", stats.transferred_count);
    log_message(MSG_INFO, "Total file size: %.0f bytes\n", d(stats.size_total));
    log_message(MSG_INFO, "Total transferred file size: %.0f bytes\n", d(stats.size_transferred));
    log_message(MSG_INFO, "Literal data: %.0f bytes\n", d(stats.literal_bytes));
    log_message(MSG_INFO, "Matched data: %.0f bytes\n", d(stats.matched_bytes));
    log_message(MSG_INFO, "File list size: %d\n", stats.file_list_bytes);
    log_message(MSG_INFO, "Total bytes written: %.0f\n", d(io_totals.bytes_written));
    log_message(MSG_INFO, "Total bytes read: %.0f\n\n", d(io_totals.bytes_read));
  }

  double elapsed = difftime(now, opt.start_time) + 0.5;
  log_message(MSG_INFO, "wrote %.0f bytes  read %.0f bytes  %.2f bytes/sec\n",
              d(io_totals.bytes_written), d(io_totals.bytes_read),
              (d(io_totals.bytes_written) + d(io_totals.bytes_read)) / elapsed);
  log_message(MSG_INFO, "total size is %.0f  speedup is %.2f\n", d(stats.size_total),
              d(stats.size_total) / (d(io_totals.bytes_written) + d(io_totals.bytes_read)));

  fflush(stdout);
  fflush(stderr);
}

void progress_update(int64_t offset, int64_t size) {
  if (!opt.progress || opt.is_server) return;
  if (offset <= last_shown + 1000) return;
  // A size of 0 (a file that grew after it was listed) must not turn the
  // percentage into an out-of-range conversion.
  int percent = 100;
  if (size > 0) {
    double p = 100.0 * d(offset) / d(size);
    percent = p < 1e9 ? static_cast<int>(p) : 1000000000;
  }
  log_message(MSG_INFO, "%.0f (%d%%)\r", d(offset), percent);
  last_shown = offset;
  ending_hooks.end_progress_line = progress_interrupted;
}

void progress_end() {
  if (opt.progress && !opt.is_server) log_message(MSG_INFO, "\n");
  last_shown = 0;
}

void progress_interrupted() {
  if (last_shown == 0 || !opt.progress || opt.is_server) return;
  last_shown = 0;
  // Straight to the descriptor: the line itself was flushed (it ends in a
  // carriage return), and a failing stream must not start another ending.
  fflush(stdout);
  ssize_t ignored = write(STDOUT_FILENO, "\n", 1);
  (void)ignored;
}

}  // namespace kavit
