#pragma once
// Denormal floats flushed to zero for the span of one real-time call.
//
// Applications send denormal tails (a fade that decays towards zero), and
// arithmetic on denormals runs many times slower than on normal numbers;
// audio never needs them. The real-time entry points (the plug-in's IO
// operations, the daemon's output callback) run on threads owned by the host,
// so they set flush-to-zero and denormals-are-zero on entry and put the
// thread's previous mode back on return:
//
//   void callback(...) noexcept {
//     kestrella_core::ScopedFlushDenormals flush;
//     ...
//   }
//
// Reading and writing the control register are plain instructions: no
// system call, no allocation.

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64)
#include <xmmintrin.h>
#define KESTRELLA_FLUSH_DENORMALS_X86 1
#elif defined(__aarch64__)
#define KESTRELLA_FLUSH_DENORMALS_ARM64 1
#endif

namespace kestrella_core {

// The floating-point control word of the calling thread (MXCSR on x86-64,
// FPCR on 64-bit Arm; 0 elsewhere).
inline std::uint64_t float_control_word() noexcept {
#if defined(KESTRELLA_FLUSH_DENORMALS_X86)
  return _mm_getcsr();
#elif defined(KESTRELLA_FLUSH_DENORMALS_ARM64)
  std::uint64_t fpcr = 0;
  __asm__ __volatile__("mrs %0, fpcr" : "=r"(fpcr));
  return fpcr;
#else
  return 0;
#endif
}

inline void set_float_control_word(std::uint64_t word) noexcept {
#if defined(KESTRELLA_FLUSH_DENORMALS_X86)
  _mm_setcsr(static_cast<unsigned int>(word));
#elif defined(KESTRELLA_FLUSH_DENORMALS_ARM64)
  __asm__ __volatile__("msr fpcr, %0" : : "r"(word));
#else
  (void)word;
#endif
}

// The bits that make the thread flush denormal results and treat denormal
// inputs as zero: FTZ (bit 15) and DAZ (bit 6) of MXCSR; FZ (bit 24) of
// FPCR, which covers both.
inline constexpr std::uint64_t FLUSH_DENORMALS_BITS =
#if defined(KESTRELLA_FLUSH_DENORMALS_X86)
    0x8040;
#elif defined(KESTRELLA_FLUSH_DENORMALS_ARM64)
    std::uint64_t{1} << 24;
#else
    0;
#endif

class ScopedFlushDenormals {
 public:
  ScopedFlushDenormals() noexcept : saved_(float_control_word()) {
    if ((saved_ & FLUSH_DENORMALS_BITS) != FLUSH_DENORMALS_BITS) set_float_control_word(saved_ | FLUSH_DENORMALS_BITS);
  }
  ~ScopedFlushDenormals() {
    if ((saved_ & FLUSH_DENORMALS_BITS) != FLUSH_DENORMALS_BITS) set_float_control_word(saved_);
  }
  ScopedFlushDenormals(const ScopedFlushDenormals&) = delete;
  ScopedFlushDenormals& operator=(const ScopedFlushDenormals&) = delete;

 private:
  std::uint64_t saved_;
};

}  // namespace kestrella_core
