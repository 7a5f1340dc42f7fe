#pragma once
// Runs a program (normally the built kavit) with arguments and extra
// environment, collecting its exit code and both output streams.

#include <string>
#include <vector>

namespace kavit_test {

struct run_result {
  int exit_code = -1;  // 128 + signal number when killed by a signal
  bool timed_out = false;
  std::string out;  // standard output
  std::string err;  // standard error
};

struct run_options {
  std::vector<std::string> env;  // "NAME=value" entries added to (or replacing) ours
  std::string cwd;               // working directory; empty keeps ours
  std::string input;             // written to the program's standard input
  int timeout_seconds = 20;      // then the program and its process group are killed
  bool ignore_sigchld = false;   // start it with SIGCHLD ignored, as a careless parent may
};

// Runs program with argv[0] = program and the given arguments.
run_result run_program(const std::string& program, const std::vector<std::string>& args,
                       const run_options& options = {});
// run_program with KAVIT_BINARY.
run_result run_kavit(const std::vector<std::string>& args, const run_options& options = {});

// Path of the stand-in remote shell (tests/support/fake-rsh).
std::string fake_rsh_path();

}  // namespace kavit_test
