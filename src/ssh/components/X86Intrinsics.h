#pragma once

// <immintrin.h> for the hand-vectorised ChaCha20 and Poly1305 paths, on x86 only.
#if defined(__x86_64__) || defined(__i386__)
// GCC 12 reports its own _mm512_undefined_* placeholders as (maybe) uninitialized.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#else
#include <immintrin.h>
#endif
#endif
