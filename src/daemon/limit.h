#pragma once
// The daemon's connection limit: connection processes count themselves by
// exclusive open-file-description locks (F_OFD_SETLK) on 4-byte slots of one
// lock file.  A slot stays taken until the claiming process and every process
// forked from it after the claim have ended; closing some other descriptor of
// the same file does not free it.  The file's content is never written.

namespace kavit {

// 1 when the connection may go on (no limit, or a slot was taken; the lock
// file then stays open for the life of the process), 0 when it may not.  On 0
// errno says why: non-zero when the lock file could not be used (open failed;
// ELOOP for a symbolic link, EINVAL for a file that is not a regular file,
// EPERM for a file not owned by the daemon's effective user), 0 when every
// slot was taken.  A limit of 0 or less is no limit and touches no file.
int claim_connection(const char* lock_file, int limit);

}  // namespace kavit
