// Whether this build runs under AddressSanitizer, whose shadow memory takes
// terabytes of address space: a test that sets an address-space limit skips.
// GCC says so by __SANITIZE_ADDRESS__, clang by __has_feature.
#pragma once

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVANE_UNDER_ASAN
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(KORVANE_UNDER_ASAN)
#define KORVANE_UNDER_ASAN
#endif
