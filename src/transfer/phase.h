#pragma once
// What changes when the second phase begins.  Phase 2 asks again for the
// files whose rebuilt copy failed its whole-file check; each side makes its
// change with one call, at the point where it sees the phase end (the
// generator after sending the first -1, the sender and the receiver when
// they read it).

namespace kavit {

// Full-length strong sums, every file asked for whatever its size and time
// (--ignore-times on), and no channel time-out: from here on the generator
// waits on the receiver's redo pipe, which may stay quiet for a long time.
void begin_generator_phase2();

// Full-length strong sums, to check the requests' signatures.
void begin_sender_phase2();

// Full-length strong sums, to read the replies' signatures.
void begin_receiver_phase2();

// A received file that failed its whole-file check (verified 0) or whose
// layout was refused (verified -1, already logged): in the second phase the
// failure is final ("file corruption" for a mismatch), in the first
// redo(index) asks for the file again.
void receiver_failed_check(const char* name, int index, int verified, bool phase2,
                           void (*redo)(int index));

}  // namespace kavit
