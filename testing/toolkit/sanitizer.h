#pragma once

// Which sanitizer this build carries, for tests whose figures a sanitizer changes (its
// allocator replaces malloc's arenas and reserves terabytes of address space; its
// runtime runs threads of its own) so they can skip with the reason.
namespace vux::sanitizer {

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VUX_SANITIZER_NAME "AddressSanitizer"
#elif __has_feature(thread_sanitizer)
#define VUX_SANITIZER_NAME "ThreadSanitizer"
#endif
#endif
#if !defined(VUX_SANITIZER_NAME) && defined(__SANITIZE_ADDRESS__)
#define VUX_SANITIZER_NAME "AddressSanitizer"
#endif
#if !defined(VUX_SANITIZER_NAME) && defined(__SANITIZE_THREAD__)
#define VUX_SANITIZER_NAME "ThreadSanitizer"
#endif

// The sanitizer's name, or null in an ordinary build.
#ifdef VUX_SANITIZER_NAME
inline constexpr const char* kActive = VUX_SANITIZER_NAME;
#else
inline constexpr const char* kActive = nullptr;
#endif

}  // namespace vux::sanitizer
