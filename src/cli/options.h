#pragma once
// The command line: the parser that fills the settings (run/settings.h), the
// help text, and the option vector a client passes to the far end.

#include <vector>

#include "run/settings.h"

namespace kavit {

// Parses argv with getopt_long.  1 when the whole vector was read, 0 when an
// option was unknown or lacked its argument (getopt has printed why).  Ends the
// process itself for --help, --version and a misplaced --sender.  On return
// optind tells where the paths begin; the caller resets optind to 0 afterwards.
int parse_command_line(int argc, char** argv);

// Writes the help text through log_message with the given kind.
void print_usage(int kind);

// The server option vector for the far end ("--server", "--sender" when the
// far end sends, the letters, then the long options).  The texts are copies
// that stay valid until the process ends.
std::vector<char*> build_server_args();

}  // namespace kavit
