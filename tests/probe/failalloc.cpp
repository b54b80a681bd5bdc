// A test-only allocator for the probe, loaded with LD_PRELOAD: allocations
// fail (null, ENOMEM) as ZAVLEN_FAIL_ALLOC says, and otherwise go to the C
// library's allocator, which also frees them.
//   threads   every allocation outside the main thread fails
//   above:N   every allocation of N bytes or more fails
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

extern "C" {
void* __libc_malloc(std::size_t n);               // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
void* __libc_calloc(std::size_t n, std::size_t size);  // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
void* __libc_realloc(void* p, std::size_t n);     // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
}

namespace {

// Set once, before main, while the process has one thread; allocations
// made before then all succeed.
bool failInThreads = false;
std::size_t failAbove = 0;  // 0: no size fails

__attribute__((constructor)) void configure() {
  const char* mode = std::getenv("ZAVLEN_FAIL_ALLOC");
  if (mode == nullptr) return;
  if (std::strcmp(mode, "threads") == 0) failInThreads = true;
  if (std::strncmp(mode, "above:", 6) == 0) failAbove = std::strtoul(mode + 6, nullptr, 10);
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
