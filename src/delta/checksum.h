#pragma once
// The weak rolling checksum, the seeded strong block checksum, the streaming
// whole-data checksum and the --checksum file checksum.

#include <cstddef>
#include <cstdint>

namespace kavit {

constexpr int SUM_LENGTH = 16;

// Strong-checksum bytes that travel and are compared per block: 2 or 16.
extern int32_t strong_sum_length;

// 2 when remote_version >= 14, else 16.
void set_strong_sum_length();

uint32_t weak_checksum(const char* buf, size_t len);
void get_checksum2(const char* buf, size_t len, char* sum);
void whole_file_checksum(const char* path, char* sum, int64_t size);

void sum_init();
void sum_update(const char* buf, size_t len);
void sum_end(char* sum);

}  // namespace kavit
