#include "run/settings.h"

#include <unistd.h>

#include <cstdlib>

namespace kavit {

// Settings: parsed once, read by every layer.
settings opt;

namespace {

// Settings: whether the settings may still be written.
bool frozen = false;
#ifndef NDEBUG
settings frozen_copy;
#endif

}  // namespace

void settings_freeze() {
  frozen = true;
#ifndef NDEBUG
  frozen_copy = opt;
#endif
}

bool settings_thaw() {
  settings_check_frozen();
  bool was_frozen = frozen;
  frozen = false;
  return was_frozen;
}

bool settings_frozen() { return frozen; }

void settings_check_frozen() {
#ifndef NDEBUG
  if (frozen && !(opt == frozen_copy)) {
    // No logger here: this layer sits below it, and the fault is the
    // program's own, for its developer.
    static const char text[] = "kavit: the settings were written after they were frozen\n";
    ssize_t ignored = write(STDERR_FILENO, text, sizeof text - 1);
    (void)ignored;
    abort();
  }
#endif
}

}  // namespace kavit
