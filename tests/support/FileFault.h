// A fault that a test program injects into one system call on one file, to
// see how the store meets it. The program defines the call itself (as an
// extern "C" function), so that every such call of the store, linked in
// statically, comes there first; that definition asks FileFault::strikes()
// whether this call is to fail, and reaches the real call through
// nextDefinition().
#pragma once

#include <dlfcn.h>

namespace kvtest {

// Arms the fault for its lifetime, on the descriptors of files named `name`
// (the last part of their path). One is armed at a time in a program.
//
// The armed name and the count live in static storage, set before the flag
// that arms them, so that a call on any thread reads them whole.
class FileFault {
 public:
  explicit FileFault(const char* name);
  ~FileFault();
  FileFault(const FileFault&) = delete;
  FileFault& operator=(const FileFault&) = delete;

  // How many calls the fault has struck since it was armed.
  int struck() const;

  // For the program's own definition of the call: true, and counted, when a
  // fault is armed and `fd` is a descriptor of its file.
  static bool strikes(int fd);
};

// True when `fd` is an open descriptor of a file whose name (the last part
// of its path) is `name`.
bool isDescriptorOf(int fd, const char* name);

// The C library's definition of `name`, which the program's own hides.
template <typename Function>
Function nextDefinition(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace kvtest
