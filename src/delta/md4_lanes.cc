// The many-lane MD4: eight independent messages per instruction, and two
// such groups side by side.  One MD4 stream is a chain of dependent steps;
// eight of them in the lanes of one vector register cost about as many
// instructions as one, and a second chain fills the time the first waits on
// its latency, so hashing the blocks of a signature or several files
// together runs several times faster than one after another
// (performance-critical; see bench/delta_bench.cc).
// The kernels are compiled for their instruction sets with target attributes
// and chosen at run time, so the program still runs on any x86-64 processor.

#include <cstring>

#include "delta/md4.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kavit {

namespace {

#if defined(__x86_64__)

#define LANE_KERNEL md4_lanes_avx2
#define LANE_KERNEL2 md4_lanes2_avx2
#define LANE_TARGET "avx2"
#define LANE_ROTL(v, s) _mm256_or_si256(_mm256_slli_epi32(v, s), _mm256_srli_epi32(v, 32 - (s)))
#define LANE_F(x, y, z) _mm256_xor_si256(z, _mm256_and_si256(x, _mm256_xor_si256(y, z)))
// The majority as (y & z) + (x & (y ^ z)): the two terms share no bit.
#define LANE_G(x, y, z) \
  _mm256_add_epi32(_mm256_and_si256(y, z), _mm256_and_si256(x, _mm256_xor_si256(y, z)))
#define LANE_H(x, y, z) _mm256_xor_si256(_mm256_xor_si256(x, y), z)
#include "delta/md4_lanes_kernel.inc"
#include "delta/md4_lanes_kernel2.inc"
#undef LANE_KERNEL
#undef LANE_KERNEL2
#undef LANE_TARGET
#undef LANE_ROTL
#undef LANE_F
#undef LANE_G
#undef LANE_H

// With AVX-512 on 256-bit registers a rotation is one instruction, and so is
// each of F, G and H (a three-input truth table): half the instructions of
// the AVX2 kernel and a shorter chain per step.
#define LANE_KERNEL md4_lanes_avx512
#define LANE_KERNEL2 md4_lanes2_avx512
#define LANE_TARGET "avx2,avx512f,avx512vl"
#define LANE_ROTL(v, s) _mm256_rol_epi32(v, s)
#define LANE_F(x, y, z) _mm256_ternarylogic_epi32(x, y, z, 0xCA)
#define LANE_G(x, y, z) _mm256_ternarylogic_epi32(x, y, z, 0xE8)
#define LANE_H(x, y, z) _mm256_ternarylogic_epi32(x, y, z, 0x96)
#include "delta/md4_lanes_kernel.inc"
#include "delta/md4_lanes_kernel2.inc"
#undef LANE_KERNEL
#undef LANE_KERNEL2
#undef LANE_TARGET
#undef LANE_ROTL
#undef LANE_F
#undef LANE_G
#undef LANE_H

#endif

md4_engine best_engine() {
#if defined(__x86_64__)
  // This runs among the static constructors, possibly before the compiler's
  // own set-up of what the processor supports.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")) {
    return md4_engine::avx512;
  }
  if (__builtin_cpu_supports("avx2")) return md4_engine::avx2;
#endif
  return md4_engine::plain;
}

// Process-wide: the processor's best engine, found once at start-up, and
// the one in use (md4_set_lanes_engine).
struct md4_engines {
  md4_engine processor_best;
  md4_engine chosen;
} engines = {best_engine(), best_engine()};

// Fewer messages than this go two at a time through the scalar code: a
// vector step with more than half its lanes idle is slower (four messages,
// one core: 3.3 GB/s two by two, 2.3 with AVX2, 3.0 with AVX-512).
constexpr size_t MIN_VECTOR_LANES = 5;

// The scalar way: messages two by two side by side, the odd one alone.
void plain_lanes(md4_state* const* states, const uint8_t* const* data, const size_t* blocks,
                 size_t count) {
  size_t i = 0;
  for (; i + 1 < count; i += 2) {
    size_t both = blocks[i] < blocks[i + 1] ? blocks[i] : blocks[i + 1];
    md4_blocks2(states[i], data[i], states[i + 1], data[i + 1], both);
    md4_blocks(states[i], data[i] + 64 * both, blocks[i] - both);
    md4_blocks(states[i + 1], data[i + 1] + 64 * both, blocks[i + 1] - both);
  }
  if (i < count) md4_blocks(states[i], data[i], blocks[i]);
}

}  // namespace

md4_engine md4_lanes_engine() { return engines.chosen; }

void md4_set_lanes_engine(md4_engine engine) {
  engines.chosen = static_cast<int>(engine) <= static_cast<int>(engines.processor_best)
                       ? engine
                       : engines.processor_best;
}

void md4_blocks_lanes(md4_state* const* states, const uint8_t* const* data, const size_t* blocks,
                      size_t count) {
#if defined(__x86_64__)
  const md4_engine engine = engines.chosen;
  if (engine == md4_engine::plain || count < MIN_VECTOR_LANES) {
    plain_lanes(states, data, blocks, count);
    return;
  }
  const bool wide = engine == md4_engine::avx512;
  void (*kernel)(uint32_t(*)[MD4_LANES], const uint8_t* const*, size_t) =
      wide ? md4_lanes_avx512 : md4_lanes_avx2;
  void (*kernel2)(uint32_t(*)[MD4_LANES], const uint8_t* const*, size_t) =
      wide ? md4_lanes2_avx512 : md4_lanes2_avx2;
  // Up to sixteen messages in the lanes; a lane whose message ends takes the
  // next one waiting.  Each kernel call runs as many blocks as the shortest
  // message in its lanes has left; more than eight messages take both groups
  // (nine: 4.9 GB/s with AVX2 on one core, against 2.5 for eight lanes and
  // then one).
  md4_state* lane_state[MD4_LANES];
  const uint8_t* lane_data[MD4_LANES];
  size_t left[MD4_LANES];
  size_t active = 0;
  size_t next = 0;
  for (;;) {
    for (; active < MD4_LANES && next < count; next++) {
      if (blocks[next] == 0) continue;
      lane_state[active] = states[next];
      lane_data[active] = data[next];
      left[active] = blocks[next];
      active++;
    }
    if (active < MIN_VECTOR_LANES) break;
    const size_t width = active > MD4_LANES / 2 ? MD4_LANES : MD4_LANES / 2;
    size_t run = left[0];
    for (size_t l = 1; l < active && l < width; l++) run = left[l] < run ? left[l] : run;
    // Idle lanes hash lane 0's bytes again; their results are dropped.
    alignas(32) uint32_t words[4][MD4_LANES];
    const uint8_t* ptrs[MD4_LANES];
    for (size_t l = 0; l < width; l++) {
      const md4_state* s = lane_state[l < active ? l : 0];
      words[0][l] = s->a;
      words[1][l] = s->b;
      words[2][l] = s->c;
      words[3][l] = s->d;
      ptrs[l] = lane_data[l < active ? l : 0];
    }
    (width == MD4_LANES ? kernel2 : kernel)(words, ptrs, run);
    size_t kept = 0;
    for (size_t l = 0; l < active; l++) {
      if (l >= width) {
        lane_state[kept] = lane_state[l];
        lane_data[kept] = lane_data[l];
        left[kept] = left[l];
        kept++;
        continue;
      }
      md4_state* s = lane_state[l];
      s->a = words[0][l];
      s->b = words[1][l];
      s->c = words[2][l];
      s->d = words[3][l];
      s->bit_count += static_cast<uint64_t>(run) * 512;
      if (left[l] == run) continue;
      lane_state[kept] = s;
      lane_data[kept] = lane_data[l] + 64 * run;
      left[kept] = left[l] - run;
      kept++;
    }
    active = kept;
  }
  // What is left: the lanes still running, then the messages not yet begun.
  plain_lanes(lane_state, lane_data, left, active);
  for (; next < count; next++) md4_blocks(states[next], data[next], blocks[next]);
#else
  plain_lanes(states, data, blocks, count);
#endif
}

}  // namespace kavit
