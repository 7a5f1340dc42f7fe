#include "transfer/sender.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "delta/checksum.h"
#include "delta/map_window.h"
#include "delta/match.h"
#include "delta/signature.h"
#include "flist/flist.h"
#include "io/channel.h"
#include "io/multiplex.h"
#include "run/cleanup.h"
#include "run/outcome.h"
#include "run/settings.h"
#include "run/stats.h"
#include "support/log.h"
#include "support/util.h"
#include "transfer/phase.h"
#include "transfer/send_ahead.h"

namespace kavit {

namespace {

// The reply for a file read ahead: what the plain path below writes and
// logs for a reply without signatures, from the data already at hand.
void send_read_ahead(matcher* m, int out_fd, int32_t index, const sum_set* sums, ahead_file* ahead,
                     const char* path, size_t base_len, int phase) {
  write_int32(out_fd, index);
  write_int32(out_fd, sums->count);
  write_int32(out_fd, sums->n);
  write_int32(out_fd, sums->rem);
  if (!opt.is_server && opt.verbose) log_message(MSG_INFO, "%s\n", path + base_len);
  send_whole_buffer(m, out_fd, ahead->data, ahead->length, ahead->sum, ahead->short_read);
  if (ahead->short_read) {
    log_message(MSG_ERROR, "%s changed while being sent\n", path);
    if (phase == 1 || proto.remote_version < 13) note_file_failure();
  }
}

// What is read ahead is dropped however send_files ends.
struct read_ahead_run {
  read_ahead_run(const file_list* list, int in_fd) { send_ahead_start(list, in_fd); }
  ~read_ahead_run() { send_ahead_stop(); }
};

}  // namespace

int send_files(file_list* list, int out_fd, int in_fd) {
  if (opt.verbose > 2) log_message(MSG_INFO, "send_files starting\n");
  set_read_ahead_fd(in_fd);
  // Replies go out in blocks; pending output always leaves before the next
  // request is waited for.
  start_output_buffering(out_fd);
  int phase = 0;
  char path[MAXPATHLEN];
  read_ahead_run ahead_run(list, in_fd);
  // One for the run: the compressor is set up once and reset for each file.
  matcher_scope run;
  matcher& m = run.m;

  for (;;) {
    int32_t index = read_int32(in_fd);
    if (index == -1) {
      if (phase == 0 && proto.remote_version >= 13) {
        phase = 1;
        begin_sender_phase2();
        write_int32(out_fd, -1);
        if (opt.verbose > 2) log_message(MSG_INFO, "send_files phase=%d\n", phase);
        continue;
      }
      break;
    }
    if (index >= list->count && take_peer_message(in_fd, index)) continue;
    if (index < 0 || index >= list->count || !list->files[index]->basename) {
      log_message(MSG_ERROR, "Invalid file index %d (count=%d)\n", index, list->count);
      cleanup_and_exit(1);
    }
    const file_entry* entry = list->files[index];
    stats.transferred_count++;
    stats.size_transferred += entry->length;

    path[0] = '\0';
    size_t base_len = 0;
    if (entry->basedir) {
      copy_limited(path, entry->basedir, MAXPATHLEN - 1);
      if (strlen(path) >= MAXPATHLEN - 1) {
        proto.io_error = 1;
        log_message(MSG_ERROR, "send_files failed on long-named directory %s\n", path);
        return -1;
      }
      append_limited(path, "/", MAXPATHLEN - 1);
      base_len = strlen(path);
    }
    append_limited(path, entry_path(entry), MAXPATHLEN - 1);
    if (opt.verbose > 2) log_message(MSG_INFO, "send_files(%d,%s)\n", index, path);

    if (opt.dry_run) {
      if (!opt.is_server && opt.verbose) log_message(MSG_INFO, "%s\n", path);
      write_int32(out_fd, index);
      continue;
    }

    // The signatures come first, whatever happens to the file: the request
    // stream stays in step.
    sum_set* sums = receive_sums(in_fd);
    ahead_file* ahead = send_ahead_take(index);
    send_ahead_scan();
    // Only what the list holds as a regular file is ever sent: the requester
    // (a stranger, over a daemon) must not get a link's target or a device.
    if (!S_ISREG(entry->mode)) {
      note_file_failure();
      log_message(MSG_ERROR, "send_files: %s is not a regular file\n", path);
      free_sum_set(sums);
      send_ahead_release(ahead);
      continue;
    }
    if (ahead != nullptr) {
      send_read_ahead(&m, out_fd, index, sums, ahead, path, base_len, phase);
      send_ahead_release(ahead);
      free_sum_set(sums);
      continue;
    }
    // Non-blocking: a FIFO that took the file's place must not hang the run.
    // A final link is followed only where the list followed links: one that
    // took the file's place since gives ELOOP.
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (opt.copy_links ? 0 : O_NOFOLLOW);
    unique_fd fd(open(path, flags));
    if (!fd) {
      proto.io_error = 1;
      note_file_failure();
      log_message(MSG_ERROR, "send_files failed to open %s: %s\n", path, strerror(errno));
      free_sum_set(sums);
      continue;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0) {
      proto.io_error = 1;
      log_message(MSG_ERROR, "fstat failed : %s\n", strerror(errno));
      free_sum_set(sums);
      return -1;
    }
    if (!S_ISREG(st.st_mode)) {
      proto.io_error = 1;
      note_file_failure();
      log_message(MSG_ERROR, "send_files: %s is no longer a regular file\n", path);
      free_sum_set(sums);
      continue;
    }
    int64_t size = st.st_size;
    unique_map_window window(size > 0 ? map_file(fd.get(), size) : nullptr);
    if (window) {
      window->watched = true;
      window->at_open = st;
    }
    if (opt.verbose > 2)
      log_message(MSG_INFO, "send_files mapped %s of size %lld\n", path, (long long)size);

    write_int32(out_fd, index);
    write_int32(out_fd, sums->count);
    write_int32(out_fd, sums->n);
    write_int32(out_fd, sums->rem);
    if (opt.verbose > 2) log_message(MSG_INFO, "calling match_sums %s\n", path);
    if (!opt.is_server && opt.verbose) log_message(MSG_INFO, "%s\n", path + base_len);
    match_sums(&m, out_fd, sums, window.get(), size);
    if (window && window->short_read) {
      // The receiver cannot match the checksum and asks again; in the
      // second pass (or with no second pass) the file stays as it was there.
      log_message(MSG_ERROR, "%s changed while being sent\n", path);
      if (phase == 1 || proto.remote_version < 13) note_file_failure();
    }

    window.reset();
    fd.reset();
    free_sum_set(sums);
    if (opt.verbose > 2) log_message(MSG_INFO, "sender finished %s\n", path);
  }

  if (opt.verbose > 2) log_message(MSG_INFO, "send files finished\n");
  report_match_totals(&m);
  write_int32(out_fd, -1);
  // The replies were held in blocks for speed; once the last end marker is
  // out the channel is as if every write had been made at once, so byte
  // totals taken now count every byte before them.  A multiplexed channel
  // holds its frame as always.
  if (!multiplex_out_on()) flush_output();
  return 0;
}

}  // namespace kavit
