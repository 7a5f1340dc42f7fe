// Arbitrary host lists against arbitrary client addresses and names: the
// input is address, NUL, host name, NUL, allow list, NUL, deny list.  Every
// path must end with 0 or 1 and the allow/deny rule must hold.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/access.h"
#include "run/settings.h"
#include "support/log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Malformed tokens are reported: as a daemon logging to /dev/null, so the
  // run's own output stays readable.
  kavit::opt.daemon = 1;
  kavit::set_log_file("/dev/null");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> parts(4);
  size_t k = 0;
  for (size_t i = 0; i < size; i++) {
    if (data[i] == '\0' && k < 3) {
      k++;
    } else {
      parts[k] += static_cast<char>(data[i]);
    }
  }
  const char* addr = parts[0].c_str();
  const char* host = parts[1].c_str();
  const char* allow = parts[2].c_str();
  const char* deny = parts[3].c_str();
  int in_allow = kavit::access_match(allow, addr, host);
  int in_deny = kavit::access_match(deny, addr, host);
  if ((in_allow | in_deny) & ~1) abort();
  int allowed = kavit::allow_access(addr, host, allow, deny);
  int want;
  if (*allow == '\0' && *deny == '\0') {
    want = 1;
  } else if (*deny == '\0') {
    want = in_allow;
  } else if (*allow == '\0') {
    want = !in_deny;
  } else {
    want = in_allow || !in_deny;
  }
  if (allowed != want) abort();
  return 0;
}
