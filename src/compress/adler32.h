#pragma once
// Adler-32 (RFC 1950) of the data of a wrapped stream.

#include <cstddef>
#include <cstdint>

namespace kavit {

// Continues the checksum adler (1 for an empty stream) over len bytes.
uint32_t adler32_update(uint32_t adler, const uint8_t* buf, size_t len);

}  // namespace kavit
