// What a test program built with a sanitizer cannot do, known when it is
// compiled, so that a test skips just the case it cannot run and says why.
#ifndef TESTS_SUPPORT_SANITIZERS_H
#define TESTS_SUPPORT_SANITIZERS_H

#if defined(__SANITIZE_THREAD__)
#define TESTSUPPORT_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TESTSUPPORT_THREAD_SANITIZER 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__)
#define TESTSUPPORT_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESTSUPPORT_ADDRESS_SANITIZER 1
#endif
#endif

namespace testsupport {

// Why a child forked from this (multithreaded) test program may not start
// threads of its own; NULL when it may.
inline const char *ChildThreadsRefused() {
#if defined(TESTSUPPORT_THREAD_SANITIZER)
    return "ThreadSanitizer ends a child forked from a multithreaded process as soon as "
           "the child starts a thread (its option die_after_fork)";
#elif defined(TESTSUPPORT_ADDRESS_SANITIZER)
    return "this AddressSanitizer runtime takes no lock of its allocator around fork: a "
           "thread the child starts, which allocates at once, may wait for good on one that "
           "a thread of the parent held at the fork";
#else
    return nullptr;
#endif
}

// Why this program may not run out of address space on purpose; NULL when
// it may. The sanitizers' allocators end the process where memory runs out
// instead of failing the allocation, and AddressSanitizer reserves more
// address space than any such limit leaves.
inline const char *AddressLimitRefused() {
#if defined(TESTSUPPORT_ADDRESS_SANITIZER) || defined(TESTSUPPORT_THREAD_SANITIZER)
    return "a sanitizer's allocator ends the process where memory runs out, instead of "
           "failing the allocation";
#else
    return nullptr;
#endif
}

}  // namespace testsupport

#endif  // TESTS_SUPPORT_SANITIZERS_H
