// Put in front with LD_PRELOAD, this makes the sound library impossible to load, as on a machine
// that lacks it, while the program under test stays exactly as shipped.
#include <dlfcn.h>

#include <cstring>

extern "C" void* dlopen(const char* file, int mode) {
  if (file != nullptr && std::strstr(file, "libasound") != nullptr) return nullptr;
  using Dlopen = void* (*)(const char*, int);
  static const auto real = reinterpret_cast<Dlopen>(dlsym(RTLD_NEXT, "dlopen"));
  return real(file, mode);
}
