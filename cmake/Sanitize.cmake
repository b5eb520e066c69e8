# Sanitizer builds of the Linux unit tests: LC_SANITIZE=address (AddressSanitizer with
# UndefinedBehaviorSanitizer; the two share a build) or LC_SANITIZE=thread (ThreadSanitizer).
# Every target, GoogleTest included, is built with the sanitizer so that its reports see the whole
# test program; only libstdc++ and glibc stay uninstrumented. Frame pointers keep the stacks in the
# reports whole. Any undefined-behaviour finding stops the program, so a test that meets one fails.
set(LC_SANITIZE "" CACHE STRING "build with a sanitizer: address (with undefined) or thread; empty for none")
set_property(CACHE LC_SANITIZE PROPERTY STRINGS "" address thread)

if(LC_SANITIZE STREQUAL "")
  return()
endif()
if(WIN32)
  message(FATAL_ERROR "LC_SANITIZE: the sanitizer builds are Linux builds")
endif()

if(LC_SANITIZE STREQUAL "address")
  # Without the dynamic-type check (vptr): on a cache miss it asks the kernel, through a pipe of its
  # own, whether the object's memory is readable, and a process out of descriptors (which the lab
  # brings about on purpose) gets a false mismatch that stops it. AddressSanitizer still catches
  # calls through freed or stray objects.
  set(lc_sanitize_flags -fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=undefined)
  # Unoptimised: with the undefined-behaviour checks GCC 12 takes twice as long at -O1, and the unit
  # tests wait on sockets and timers far more than they compute.
  add_compile_options(${lc_sanitize_flags} -O0 -fno-omit-frame-pointer)
elseif(LC_SANITIZE STREQUAL "thread")
  set(lc_sanitize_flags -fsanitize=thread)
  # ThreadSanitizer slows unoptimised code far more than it slows the build at -O1.
  add_compile_options(${lc_sanitize_flags} -O1 -fno-omit-frame-pointer)
  # Three GCC 12 warnings are wrong or moot here, and the plain builds keep them all:
  # - "may be used uninitialized" where nothing is (inside libstdc++'s std::regex and std::function),
  #   once the instrumentation hides how values flow;
  # - "mismatched allocation function" on Asio coroutine frames: GCC inlines the frame's
  #   class-specific operator new down to aligned_alloc but not the matching operator delete, which
  #   frees it correctly;
  # - "atomic_thread_fence is not supported" for the fence Asio adds around each completion
  #   handler. ThreadSanitizer does not model fences; the ordering it needs there comes from the
  #   scheduler's mutex, which hands the operation from the reactor thread to the handler's thread.
  add_compile_options(-Wno-maybe-uninitialized -Wno-mismatched-new-delete -Wno-tsan)
else()
  message(FATAL_ERROR "LC_SANITIZE: unknown sanitizer \"${LC_SANITIZE}\" (address or thread)")
endif()
add_link_options(${lc_sanitize_flags})
