// Put in front with LD_PRELOAD, this stands in for the sound library as a hung sound server can
// make it behave: the first write of samples blocks for good while it holds the library's lock,
// and the library's exit handler takes that lock. A process that runs exit handlers behind such a
// tone thread hangs at its end. No device is opened; the program under test stays as shipped.
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <cstring>

namespace {

pthread_mutex_t library_lock = PTHREAD_MUTEX_INITIALIZER;
char device;  // what the stand-in hands out as its open device

// The library's cleanup at exit, as a real one tidies up its state under its lock.
__attribute__((destructor)) void library_exit() {
  pthread_mutex_lock(&library_lock);
  pthread_mutex_unlock(&library_lock);
}

// This very library, for dlsym to find the functions below in.
void* self() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&library_exit), &info) == 0) return nullptr;
  using Dlopen = void* (*)(const char*, int);
  static const auto real = reinterpret_cast<Dlopen>(dlsym(RTLD_NEXT, "dlopen"));
  return real(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
}

}  // namespace

extern "C" {

void* dlopen(const char* file, int mode) {
  if (file != nullptr && std::strstr(file, "libasound") != nullptr) return self();
  using Dlopen = void* (*)(const char*, int);
  static const auto real = reinterpret_cast<Dlopen>(dlsym(RTLD_NEXT, "dlopen"));
  return real(file, mode);
}

// The functions the program looks up, with the library's types reduced to what the calls pass.
int snd_lib_error_set_handler(void*) { return 0; }
int snd_pcm_open(void** pcm, const char*, int, int) {
  *pcm = &device;
  return 0;
}
int snd_pcm_nonblock(void*, int) { return 0; }
int snd_pcm_set_params(void*, int, int, unsigned, unsigned, int, unsigned) { return 0; }
long snd_pcm_writei(void*, const void*, unsigned long) {
  pthread_mutex_lock(&library_lock);
  // Waiting for a server that never answers; the thread's signals are blocked, so this stays.
  for (;;) pause();
}
int snd_pcm_recover(void*, int, int) { return 0; }
int snd_pcm_drain(void*) { return 0; }
int snd_pcm_prepare(void*) { return 0; }
int snd_pcm_close(void*) { return 0; }

}  // extern "C"
