/*
 * Turns an allow list and a deny list into a yes or no for one client, and separately finds a
 * peer's host name by a reverse lookup that a forward lookup must confirm. allow_access picks
 * which lists count and in what order; access_match cuts a list into tokens and stops at the first
 * hit. The look of a token alone decides whether it is compared with the address text or with the
 * host name. Address tokens are split at the slash and compared as masked 32-bit numbers for IPv4
 * or as 16-byte prefixes for IPv6. No state is kept between calls.
 */
#include "daemon/access.h"

#include <arpa/inet.h>
#include <fnmatch.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "support/log.h"
#include "support/util.h"

namespace kavit {

namespace {

constexpr const char* SEPARATORS = " ,\t";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ipv6_token(const char* token) { return strchr(token, ':') != nullptr; }

// Only the first character or a colon counts, so a host pattern such as 1host* is taken for an
// address and ends up logged as malformed.
bool is_address_token(const char* token) { return is_digit(token[0]) || is_ipv6_token(token); }

// A whole decimal number from low to high.
bool parse_count(const char* s, int low, int high, int* out) {
  // An empty count is refused, which makes a token with nothing after its slash a malformed mask
  // instead of one without a mask.
  if (*s == '\0') return false;
  int n = 0;
  for (; *s != '\0'; s++) {
    if (!is_digit(*s)) return false;
    n = n * 10 + (*s - '0');
    // Testing after every digit keeps n from overflowing: with high 32, the text 99999 is refused
    // at its second digit, when n is 99.
    if (n > high) return false;
  }
  if (n < low) return false;
  *out = n;
  return true;
}

// The client's address as 16 bytes (IPv4 in its v4-mapped form), and
// whether it is IPv4.  A "%zone" suffix is not part of the address.
bool parse_client(const char* addr, uint8_t bytes[16], bool* is_v4) {
  struct in_addr a4;
  if (inet_aton(addr, &a4) != 0) {
    // Ten zero bytes, two 0xff bytes and the four address bytes are the layout that inet_pton
    // gives for a v4-mapped address, so both ways through this function fill bytes alike.
    memset(bytes, 0, 10);
    bytes[10] = 0xff;
    bytes[11] = 0xff;
    memcpy(bytes + 12, &a4.s_addr, 4);
    *is_v4 = true;
    return true;
  }
  std::string text(addr);
  size_t zone = text.find('%');
  if (zone != std::string::npos) text.resize(zone);
  struct in6_addr a6;
  if (inet_pton(AF_INET6, text.c_str(), &a6) != 1) return false;
  memcpy(bytes, a6.s6_addr, 16);
  *is_v4 = IN6_IS_ADDR_V4MAPPED(&a6);
  return true;
}

// Compares the first bits bits of two addresses given as bytes.
bool prefix_equal(const uint8_t* a, const uint8_t* b, int bits) {
  int whole = bits / 8;
  if (memcmp(a, b, static_cast<size_t>(whole)) != 0) return false;
  int rest = bits % 8;
  // With 128 bits, whole is 16, so returning here also keeps the code below from reading past the
  // 16-byte arrays.
  if (rest == 0) return true;
  // For a prefix of 20 bits, whole is 2 and rest is 4, so the mask is 0xf0 and only the upper half
  // of the third byte is compared.
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

int ipv4_matches(const char* addr, const char* token, const std::string& address_part,
                 const char* mask_part) {
  // inet_aton rather than inet_addr: the latter cannot tell 255.255.255.255
  // (a valid address and the commonest mask) from an error.
  struct in_addr token_addr;
  if (inet_aton(address_part.c_str(), &token_addr) == 0) {
    log_message(MSG_ERROR, "malformed address %s\n", token);
    return 0;
  }
  uint32_t mask = 0xffffffffu;
  if (mask_part != nullptr) {
    if (strchr(mask_part, '.') != nullptr) {
      struct in_addr m;
      if (inet_aton(mask_part, &m) == 0) {
        log_message(MSG_ERROR, "malformed mask in %s\n", token);
        return 0;
      }
      // A dotted mask is used bit for bit as written; its one bits need not be contiguous.
      mask = ntohl(m.s_addr);
    } else {
      int bits = 0;
      if (!parse_count(mask_part, 1, 32, &bits)) {
        log_message(MSG_ERROR, "malformed mask in %s\n", token);
        return 0;
      }
      // Shifting a 32-bit value by 32 is undefined, so that width has its own case. For 24 bits
      // the shift leaves 0xff and the complement is 0xffffff00.
      mask = bits == 32 ? 0xffffffffu : ~(0xffffffffu >> bits);
    }
  }
  uint8_t client[16];
  bool client_v4 = false;
  // The token has been checked by now, so a malformed one is logged even when the client turns out
  // to be IPv6.
  if (!parse_client(addr, client, &client_v4) || !client_v4) return 0;
  uint32_t c;
  memcpy(&c, client + 12, 4);
  c = ntohl(c);
  uint32_t t = ntohl(token_addr.s_addr);
  return (c & mask) == (t & mask) ? 1 : 0;
}

int ipv6_matches(const char* addr, const char* token, const std::string& address_part,
                 const char* mask_part) {
  struct in6_addr token_addr;
  if (inet_pton(AF_INET6, address_part.c_str(), &token_addr) != 1) {
    log_message(MSG_ERROR, "malformed address %s\n", token);
    return 0;
  }
  int bits = 128;
  if (mask_part != nullptr && !parse_count(mask_part, 1, 128, &bits)) {
    log_message(MSG_ERROR, "malformed mask in %s\n", token);
    return 0;
  }
  // client_v4 is needed only for the call: an IPv4 client is already in mapped form here, so a
  // token must cover the mapped prefix to match it.
  uint8_t client[16];
  bool client_v4 = false;
  if (!parse_client(addr, client, &client_v4)) return 0;
  return prefix_equal(client, token_addr.s6_addr, bits) ? 1 : 0;
}

// The address a peer really has: a v4-mapped IPv6 address becomes IPv4.
struct peer_address {
  int family = AF_UNSPEC;
  uint8_t bytes[16] = {};
};

peer_address address_of(const struct sockaddr* sa, socklen_t len) {
  // The family stays AF_UNSPEC for another family or for a length too short for its structure, and
  // callers take that as no usable address.
  peer_address out;
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    out.family = AF_INET;
    memcpy(out.bytes, &in->sin_addr, 4);
  } else if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      out.family = AF_INET;
      memcpy(out.bytes, in6->sin6_addr.s6_addr + 12, 4);
    } else {
      out.family = AF_INET6;
      memcpy(out.bytes, in6->sin6_addr.s6_addr, 16);
    }
  }
  return out;
}

bool same_address(const peer_address& a, const peer_address& b) {
  // Two unspecified addresses are not equal, so a lookup result that address_of could not read
  // never confirms a name.
  if (a.family != b.family || a.family == AF_UNSPEC) return false;
  return memcmp(a.bytes, b.bytes, a.family == AF_INET ? 4 : 16) == 0;
}

}  // namespace

int host_matches(const char* host, const char* token) {
  // Without this test the pattern * would match a client that has no name.
  if (host == nullptr || host[0] == '\0') return 0;
  // With no flags set, a star also matches dots, so *.example.org covers a.b.example.org.
  return fnmatch(token, host, 0) == 0 ? 1 : 0;
}

int address_matches(const char* addr, const char* token) {
  if (addr == nullptr || addr[0] == '\0' || !is_address_token(token)) return 0;
  std::string address_part(token);
  const char* mask_part = nullptr;
  size_t slash = address_part.find('/');
  if (slash != std::string::npos) {
    // This points into token and not into address_part, so cutting address_part at the slash
    // leaves the mask text intact.
    mask_part = token + slash + 1;
    address_part.resize(slash);
  }
  if (is_ipv6_token(token)) return ipv6_matches(addr, token, address_part, mask_part);
  return ipv4_matches(addr, token, address_part, mask_part);
}

int access_match(const char* list, const char* addr, const char* host) {
  // Lowercasing writes in place, so it works on copies of the caller's strings. A null list
  // becomes an empty one, for which the loop does not run.
  std::string tokens(list != nullptr ? list : "");
  lowercase(tokens.data());
  std::string lower_host(host != nullptr ? host : "");
  lowercase(lower_host.data());
  size_t pos = 0;
  while (pos < tokens.size()) {
    size_t start = tokens.find_first_not_of(SEPARATORS, pos);
    if (start == std::string::npos) break;
    size_t end = tokens.find_first_of(SEPARATORS, start);
    if (end == std::string::npos) end = tokens.size();
    std::string token = tokens.substr(start, end - start);
    // The next round skips the whole run of separators from here, so a comma followed by a blank
    // does not give an empty token.
    pos = end;
    // A token that looks like an address is never tried as a name pattern.
    int hit = is_address_token(token.c_str()) ? address_matches(addr, token.c_str())
                                              : host_matches(lower_host.c_str(), token.c_str());
    // Tokens after the first hit are not looked at, so malformed ones among them are not logged.
    if (hit) return 1;
  }
  return 0;
}

int allow_access(const char* addr, const char* host, const char* allow_list,
                 const char* deny_list) {
  // A list of only separators still counts as set but matches nothing: as the sole allow list it
  // refuses everyone.
  bool allow_set = allow_list != nullptr && allow_list[0] != '\0';
  bool deny_set = deny_list != nullptr && deny_list[0] != '\0';
  if (!allow_set && !deny_set) return 1;
  if (allow_set && !deny_set) return access_match(allow_list, addr, host);
  if (!allow_set) return access_match(deny_list, addr, host) ? 0 : 1;
  // Both lists are set from here on, and a client found in both is allowed because this test comes
  // first.
  if (access_match(allow_list, addr, host)) return 1;
  return access_match(deny_list, addr, host) ? 0 : 1;
}

const char* verified_host_name(const struct sockaddr* peer, socklen_t peer_len, char* name,
                               size_t name_size) {
  // Every early return below leaves this text in place. name_size must be at least 1, since the
  // limit is computed as name_size - 1.
  copy_limited(name, "UNKNOWN", name_size - 1);
  peer_address want = address_of(peer, peer_len);
  if (want.family == AF_UNSPEC) {
    log_message(MSG_ERROR, "reverse name lookup failed\n");
    return name;
  }
  // Look the peer up in its real family, so that a v4-mapped peer is named
  // by its IPv4 entry.
  struct sockaddr_storage ss;
  memset(&ss, 0, sizeof ss);
  socklen_t ss_len;
  if (want.family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    memcpy(&in->sin_addr, want.bytes, 4);
    ss_len = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    memcpy(in6->sin6_addr.s6_addr, want.bytes, 16);
    ss_len = sizeof(sockaddr_in6);
  }
  char host[NI_MAXHOST];
  // NI_NAMEREQD makes a missing name an error. Otherwise the numeric address would come back as
  // the name, and its forward lookup would trivially confirm it.
  if (getnameinfo(reinterpret_cast<sockaddr*>(&ss), ss_len, host, sizeof host, nullptr, 0,
                  NI_NAMEREQD) != 0) {
    log_message(MSG_ERROR, "reverse name lookup failed\n");
    return name;
  }
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  // Fixing the socket type keeps getaddrinfo from listing the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0) {
    log_message(MSG_ERROR, "reverse name lookup failed\n");
    return name;
  }
  bool match = false;
  // A name may have several addresses; one that equals the peer's is enough.
  for (struct addrinfo* ai = found; ai != nullptr && !match; ai = ai->ai_next) {
    match = same_address(want, address_of(ai->ai_addr, ai->ai_addrlen));
  }
  freeaddrinfo(found);
  if (!match) {
    log_message(MSG_ERROR, "reverse name lookup mismatch - spoofed address?\n");
    return name;
  }
  copy_limited(name, host, name_size - 1 < 99 ? name_size - 1 : 99);
  return name;
}

}  // namespace kavit
