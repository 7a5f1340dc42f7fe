#pragma once
// Every change to the destination tree goes through these wrappers: they do
// nothing under --dry-run and refuse with EROFS on a read-only module.
// Plus apply_attributes, remove_path and move_into_place, plain copying and
// the creation of hard links.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>

namespace kavit {

struct file_entry;

int fs_unlink(const char* path);
int fs_symlink(const char* target, const char* path);
int fs_link(const char* existing, const char* path);
int fs_chown(const char* path, uid_t uid, gid_t gid);  // lchown; -1 leaves an id
int fs_mknod(const char* path, mode_t mode, uint64_t dev);
int fs_rmdir(const char* path);
int fs_open(const char* path, int flags, mode_t mode);
int fs_chmod(const char* path, mode_t mode);
int fs_rename(const char* from, const char* to);
int fs_mkdir(const char* path, mode_t mode);
char* fs_mktemp(char* path_template);
// fs_mktemp and an exclusive create in one: the X characters of the template
// are filled in and the file created with perms, the create itself being
// the test that the name is free (one lookup of the directory instead of
// two).  The descriptor, or -1 when that did not work (the template's X
// characters are back; the caller takes the fs_mktemp and fs_open route,
// whose failures and messages it keeps), or -2 when the directory leads
// outside the destination (logged, as fs_mktemp would have).
int fs_create_temp(char* path_template, mode_t perms);
// The temporary file a received file is written to: path_template ends in
// XXXXXX, filled in on success; under --relative a missing parent directory
// is made.  The descriptor, or -1 after logging why not.
int create_temp_file(char* path_template, mode_t perms);
int fs_stat(const char* path, struct stat* st);
int fs_lstat(const char* path, struct stat* st);
int fs_fstat(int fd, struct stat* st);

// Makes the missing directories above path (its last component excluded),
// with the saved umask; path is changed during the call and restored.
// Always 0: a directory that cannot be made shows in the caller's own
// failure to create the file.
int create_parent_dirs(char* path);
// Copies source to dest (an existing dest is replaced) with the given mode.
// 0, or -1 with the failure logged and nothing left at dest.
int copy_file(const char* source, const char* dest, mode_t mode);
int set_modtime(const char* path, time_t modtime);
// Links every later member of a hard-link group to the member before it,
// relative to the current directory.  Links made are logged at --verbose 1
// or more; a link that cannot be made is logged always and counts as a
// failed file.
void finish_hard_links();

// 1 when something changed, 0 when nothing did or it failed (logged).
int apply_attributes(const char* path, const file_entry* entry, const struct stat* st, int report);
// 0 when the path is gone, -1 on failure (logged).
int remove_path(const char* path);
void move_into_place(const char* final_name, const char* temp_name, const file_entry* entry);
// apply_attributes for a received file not yet in place, on its open
// descriptor, with the same decisions and messages (naming path).  Nothing
// but the descriptor is looked at, so no name can be swapped in between.
int apply_attributes_fd(int fd, const char* path, const file_entry* entry);
// move_into_place for a temporary file whose attributes apply_attributes_fd
// has set: true when the rename put it in place (what that call reported
// then stands); false when it did not, after doing and logging what
// move_into_place does then (a copy across file systems sets the
// attributes again).
bool move_into_place_prepared(const char* final_name, const char* temp_name,
                              const file_entry* entry);

}  // namespace kavit
