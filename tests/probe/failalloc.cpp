// A test-only allocator for the probe, loaded with LD_PRELOAD: allocations
// fail (null, ENOMEM) as ZAVLEN_FAIL_ALLOC says, and otherwise go to the C
// library's allocator, which also frees them.
//   threads   every allocation outside the main thread fails
//   above:N   every allocation of N bytes or more fails
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

// The C library's own entry points to its allocator. Its declarations of
// malloc and its kin (<cstdlib>) are left out: the definitions below name
// their parameters differently.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" {
void* __libc_malloc(std::size_t n);
void* __libc_calloc(std::size_t n, std::size_t size);
void* __libc_realloc(void* p, std::size_t n);
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

namespace {

// Set once, before main, while the process has one thread; allocations
// made before then all succeed.
bool failInThreads = false;
std::size_t failAbove = 0;  // 0: no size fails

__attribute__((constructor)) void configure() {
  constexpr const char* name = "ZAVLEN_FAIL_ALLOC=";
  const char* mode = nullptr;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, name, std::strlen(name)) == 0) mode = *e + std::strlen(name);
  }
  if (mode == nullptr) return;
  if (std::strcmp(mode, "threads") == 0) failInThreads = true;
  if (std::strncmp(mode, "above:", 6) == 0) {
    for (const char* d = mode + 6; *d >= '0' && *d <= '9'; ++d)
      failAbove = failAbove * 10 + static_cast<std::size_t>(*d - '0');
  }
}

bool fails(std::size_t n) {
  if (failAbove != 0 && n >= failAbove) return true;
  return failInThreads && ::syscall(SYS_gettid) != ::getpid();
}

}  // namespace

extern "C" {

void* malloc(std::size_t n) {  // NOLINT(cert-dcl58-cpp)
  if (fails(n)) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_malloc(n);
}

void* calloc(std::size_t n, std::size_t size) {  // NOLINT(cert-dcl58-cpp)
  if (fails(n * size)) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_calloc(n, size);
}

void* realloc(void* p, std::size_t n) {  // NOLINT(cert-dcl58-cpp)
  if (fails(n)) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_realloc(p, n);
}

}  // extern "C"
