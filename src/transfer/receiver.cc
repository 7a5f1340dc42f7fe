#include "transfer/receiver.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "delta/checksum.h"
#include "delta/map_window.h"
#include "delta/token.h"
#include "exclude/exclude.h"
#include "flist/build.h"
#include "flist/flist.h"
#include "flist/hlink.h"
#include "io/channel.h"
#include "io/wire.h"
#include "run/cleanup.h"
#include "run/outcome.h"
#include "run/settings.h"
#include "run/stats.h"
#include "support/log.h"
#include "support/util.h"
#include "transfer/beneath.h"
#include "transfer/fsops.h"
#include "transfer/generator.h"
#include "transfer/partial.h"
#include "transfer/phase.h"
#include "transfer/writers.h"

namespace kavit {

namespace {

struct dev_inode {
  uint64_t dev;
  uint64_t inode;
};

struct receiver_state {
  std::vector<dev_inode> delete_list{};
  // Redo indices wait here until the pipe takes them: the generator reads the
  // pipe only after its first pass, and a full pipe must never stall this
  // process while the sender waits for it to read.
  std::vector<uint8_t> redo_pending{};
  // The redo pipe, for the redo requests of files the writers retire.
  int writers_redo_fd = -1;
};
// Process-wide: one receiver per process; the writers' callback takes no context.
receiver_state receiving;

void flush_redo(int fd, bool wait) {
  size_t done = 0;
  while (done < receiving.redo_pending.size()) {
    ssize_t n =
        write(fd, receiving.redo_pending.data() + done, receiving.redo_pending.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait) break;
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 1000);
      continue;
    }
    log_message(MSG_ERROR, "write to the redo pipe failed : %s\n", strerror(errno));
    cleanup_and_exit(1);
  }
  receiving.redo_pending.erase(receiving.redo_pending.begin(),
                               receiving.redo_pending.begin() + static_cast<ptrdiff_t>(done));
}

void queue_redo(int fd, int32_t index) {
  uint8_t b[4];
  encode_int32(b, index);
  receiving.redo_pending.insert(receiving.redo_pending.end(), b, b + 4);
  flush_redo(fd, false);
}

// The redo requests of files that failed their check, on the redo pipe.
void request_redo(int index) { queue_redo(receiving.writers_redo_fd, index); }

// Reads one reply and drops it; the basis window, if any, keeps the token
// reader in step.
void drop_reply(token_receiver* tokens, int in_fd, map_window* window, const char* name,
                const file_entry* entry) {
  rebuild_file(tokens, in_fd, window, -1, name, entry->length);
}

// Opens the basis, the file of that name already here (when there is one),
// and maps it when it is not empty; its size in *size (0 without a basis).
// False after logging why when the name is taken by something that cannot
// serve as a basis; the caller then drops the file's reply.
bool open_basis(const char* final_name, unique_fd& basis, unique_map_window& window, off_t* size) {
  *size = 0;
  basis.reset(open_beneath(final_name, O_RDONLY | O_NONBLOCK, 0));
  if (!basis) return true;
  struct stat st;
  if (fstat(basis.get(), &st) != 0) {
    log_message(MSG_ERROR, "fstat %s : %s\n", final_name, strerror(errno));
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    log_message(MSG_ERROR, "%s : not a regular file (recv_files)\n", final_name);
    return false;
  }
  *size = st.st_size;
  if (st.st_size > 0) window.reset(map_file(basis.get(), st.st_size));
  return true;
}

// --temp-dir names a directory of the user's: made absolute once so that it
// is never taken for a path inside the destination.
void fix_temp_dir() {
  static char absolute[MAXPATHLEN];
  if (!opt.temp_dir || opt.temp_dir[0] == '/') return;
  char cwd[MAXPATHLEN];
  if (!getcwd(cwd, sizeof cwd)) return;
  if (format_bounded(absolute, MAXPATHLEN, "%s/%s", cwd, opt.temp_dir) < 0) return;
  bool was_frozen = settings_thaw();
  opt.temp_dir = absolute;
  if (was_frozen) settings_freeze();
}

// The part of receive_one that the writers take over when they run: this
// thread rebuilds (and checks) the data while a writer creates, writes and
// finishes the file.
void hand_over(token_receiver* tokens, int in_fd, int index, const file_entry* entry,
               const char* final_name, const char* temp_name, unique_fd& basis,
               unique_map_window& window) {
  write_job* job = writers_submit(index, entry, final_name, temp_name);
  char sender_sum[SUM_LENGTH];
  bool has_sum = false;
  int result = rebuild_file_into(tokens, in_fd, window.get(), writers_sink(job), final_name,
                                 entry->length, sender_sum, &has_sum);
  window.reset();
  basis.reset();
  writers_finish_input(job, result, proto.strong_sum_length == SUM_LENGTH, sender_sum, has_sum);
}

// Receives one file whose index has been read and checked.  With the
// writers running, what this thread logs for the file waits for the
// messages of the files before it; without them this thread writes the
// file itself.
void receive_one(token_receiver* tokens, int in_fd, int index, const file_entry* entry,
                 const char* name) {
  static char final_name[MAXPATHLEN];
  static char temp_name[MAXPATHLEN];
  copy_limited(final_name, name, MAXPATHLEN - 1);
  bool handed = writers_active();
  if (handed) {
    writers_retire(false);
    writers_wait_index(index);
    writers_capture_main();
  }
  if (opt.verbose > 2) log_message(MSG_INFO, "recv_files(%s)\n", final_name);

  unique_fd basis;
  unique_map_window window;
  off_t basis_size;
  // A file that cannot be received: its reply is read and dropped.
  auto give_up = [&](map_window* keep_in_step) {
    if (handed) writers_replay_main();
    drop_reply(tokens, in_fd, keep_in_step, final_name, entry);
    note_file_failure();
  };
  if (!open_basis(final_name, basis, window, &basis_size)) {
    give_up(nullptr);
    return;
  }
  if (basis_size > 0 && opt.verbose > 2)
    log_message(MSG_INFO, "recv mapped %s of size %lld\n", final_name, (long long)basis_size);

  if (!make_temp_name(temp_name, final_name)) {
    give_up(window.get());
    return;
  }
  if (handed) {
    hand_over(tokens, in_fd, index, entry, final_name, temp_name, basis, window);
    return;
  }
  writers_receive_here(tokens, in_fd, index, entry, final_name, temp_name, basis, window);
}

}  // namespace

int make_temp_name(char* buf, const char* name) {
  if (opt.temp_dir) {
    const char* slash = strrchr(name, '/');
    const char* base = slash ? slash + 1 : name;
    if (strlen(opt.temp_dir) + strlen(base) + 10 > MAXPATHLEN) {
      log_message(MSG_ERROR, "filename too long\n");
      return 0;
    }
    format_bounded(buf, MAXPATHLEN, "%s/.%s.XXXXXX", opt.temp_dir, base);
    return 1;
  }
  if (strlen(name) + 9 > MAXPATHLEN) {
    log_message(MSG_ERROR, "filename too long\n");
    return 0;
  }
  const char* slash = strrchr(name, '/');
  if (slash) {
    format_bounded(buf, MAXPATHLEN, "%.*s/.%s.XXXXXX", static_cast<int>(slash - name), name,
                   slash + 1);
  } else {
    format_bounded(buf, MAXPATHLEN, ".%s.XXXXXX", name);
  }
  return 1;
}

void add_delete_entry(const file_entry* entry) {
  receiving.delete_list.push_back({entry->dev, entry->inode});
  if (opt.verbose > 3) log_message(MSG_INFO, "added %s to delete list\n", entry_path(entry));
}

bool already_scanned(const file_list* list, int index) {
  struct stat st;
  const char* path = entry_path(list->files[index]);
  if (!path || (opt.copy_links ? fs_stat(path, &st) : fs_lstat(path, &st)) != 0) return true;
  for (const dev_inode& d : receiving.delete_list) {
    if (d.dev == static_cast<uint64_t>(st.st_dev) && d.inode == static_cast<uint64_t>(st.st_ino))
      return true;
  }
  return false;
}

// An entry that is gone by the time it is removed (taken away meanwhile by
// the generator, which replaces entries of the wrong type while this pass
// runs) leaves nothing to report.
bool gone_meanwhile(int err) { return err == ENOENT || err == ENOTDIR; }

void remove_entry(const file_entry* entry) {
  const char* path = entry_path(entry);
  if (S_ISDIR(entry->mode)) {
    if (fs_rmdir(path) == 0) {
      if (opt.verbose > 0) log_message(MSG_INFO, "deleting directory %s\n", path);
    } else if (errno != ENOTEMPTY && errno != EEXIST && !gone_meanwhile(errno)) {
      log_message(MSG_ERROR, "rmdir %s : %s\n", path, strerror(errno));
      note_file_failure();
    }
    return;
  }
  if (fs_unlink(path) == 0) {
    if (opt.verbose > 0) log_message(MSG_INFO, "deleting %s\n", path);
  } else if (!gone_meanwhile(errno)) {
    log_message(MSG_ERROR, "unlink %s : %s\n", path, strerror(errno));
    note_file_failure();
  }
}

void delete_pass(file_list* list) {
  if (opt.cvs_exclude) add_cvs_excludes();
  if (proto.io_error) {
    log_message(MSG_INFO, "IO error encountered - skipping file deletion\n");
    return;
  }
  for (int i = 0; i < list->count; i++) {
    const file_entry* entry = list->files[i];
    if (!entry->basename || !S_ISDIR(entry->mode) || !(entry->flags & FL_TOP_LEVEL)) continue;
    if (proto.remote_version < 19 && already_scanned(list, i)) continue;
    char name[MAXPATHLEN];
    copy_limited(name, entry_path(entry), MAXPATHLEN - 1);
    // The directory itself must lie inside the destination; what is found
    // below it is removed only through paths resolved beneath it as well.
    {
      // A refusal is counted (and reported) where it is made.
      unique_fd dir(open_beneath(name, O_PATH | O_DIRECTORY, 0));
      if (!dir) continue;
    }
    char* argv[] = {name, nullptr};
    file_list* local = send_file_list(-1, 1, argv);
    if (!local) continue;
    if (opt.verbose > 1) log_message(MSG_INFO, "deleting in %s\n", name);
    for (int j = local->count - 1; j >= 0; j--) {
      const file_entry* le = local->files[j];
      if (!le->basename) continue;
      if (proto.remote_version < 19 && S_ISDIR(le->mode)) add_delete_entry(le);
      if (find_entry(list, le) < 0) remove_entry(le);
    }
    free_file_list(local);
  }
}

int recv_files(int in_fd, file_list* list, const char* local_name, int redo_fd) {
  if (opt.verbose > 2) log_message(MSG_INFO, "recv_files(%d) starting\n", list->count);
  fix_temp_dir();
  if (opt.recursive && opt.delete_mode && !local_name && list->count > 0) delete_pass(list);
  receiving.writers_redo_fd = redo_fd;
  writers_start(request_redo);

  // One for the run: the compressed stream's decoder is set up once.
  token_receiver tokens;
  int phase = 0;
  for (;;) {
    cleanup_clear();
    flush_redo(redo_fd, false);
    int32_t index = read_int32(in_fd);
    if (index == -1) {
      if (phase == 0 && proto.remote_version >= 13) {
        phase = 1;
        begin_receiver_phase2();
        if (opt.verbose > 2) log_message(MSG_INFO, "recv_files phase=%d\n", phase);
        // Every redo request of the first phase goes before its end.
        writers_retire(true);
        queue_redo(redo_fd, -1);
        flush_redo(redo_fd, true);
        continue;
      }
      break;
    }
    // Only regular files are ever asked for: anything else is a peer that no
    // longer agrees on the list.
    if (index < 0 || index >= list->count || !list->files[index]->basename ||
        !S_ISREG(list->files[index]->mode)) {
      log_message(MSG_ERROR, "Invalid file index %d in recv_files (count=%d)\n", index,
                  list->count);
      cleanup_and_exit(1);
    }
    const file_entry* entry = list->files[index];
    stats.transferred_count++;
    stats.size_transferred += entry->length;
    const char* name = local_name ? local_name : entry_path(entry);
    if (opt.dry_run) {
      if (!opt.is_server && opt.verbose) log_message(MSG_INFO, "%s\n", name);
      continue;
    }
    receive_one(&tokens, in_fd, index, entry, name);
  }
  writers_retire(true);
  flush_redo(redo_fd, true);

  if (opt.hard_links) finish_hard_links();

  // Directories get their real attributes now that their contents are written.
  for (int i = 0; i < list->count; i++) {
    const file_entry* entry = list->files[i];
    if (!entry->basename || !S_ISDIR(entry->mode)) continue;
    recv_generator(local_name ? local_name : entry_path(entry), list, i, -1);
  }
  release_token_receiver(&tokens);
  if (opt.verbose > 2) log_message(MSG_INFO, "recv_files finished\n");
  return transfer_exit_code();
}

void reset_receiver_state() {
  receiving.delete_list.clear();
  receiving.redo_pending.clear();
}

}  // namespace kavit
