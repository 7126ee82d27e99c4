/*
 * Sets a thread's name through pthreads, which refuses more than 15 bytes plus NUL.
 */
#include "stream/thread_name.hpp"

#include <pthread.h>

#include <string>

namespace orvel::client {

void name_this_thread(std::string_view name) {
  const std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace orvel::client
