/*
 * Keeps the full name in thread-local storage, one per thread.
 */
#include "base/thread_name.hpp"

#include <pthread.h>

namespace orvel::base {
namespace {

thread_local std::string tFullName;

}  // namespace

std::string kernelThreadName(std::string_view name) {
  return std::string(name.substr(0, 15));
}

void nameThisThread(std::string_view name) {
  tFullName = std::string(name);
  // Uncut, a name over 15 bytes would make this call fail with ERANGE.
  pthread_setname_np(pthread_self(), kernelThreadName(name).c_str());
}

const std::string& currentThreadName() {
  return tFullName;
}

}  // namespace orvel::base
