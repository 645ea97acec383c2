// Starting the threads that do the gzip work of libs/prv: the read-ahead thread, the deflate
// pool and the output thread of a parallel gzip writer. Private to libs/prv.
#pragma once

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "libs/support/program.h"

namespace prv::internal {

// A thread for the gzip work. No input makes starting one fail, so failing is an internal
// failure.
template <class Body>
std::thread start_thread(Body body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& error) {
    support::internal_failure(std::string("cannot start a gzip thread: ") + error.what());
  }
}

}  // namespace prv::internal
