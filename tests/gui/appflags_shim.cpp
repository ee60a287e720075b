// Test-only, preloaded into a scenario's interpreter: records the application flags that
// QApplication's constructor receives, then passes the call on to Qt. The flags leave no trace
// in the application that Python could read.
#include <dlfcn.h>

namespace {

int gFlags = -1;

using Constructor = void (*)(void *, int *, char **, int);

// QApplication::QApplication(int &, char **, int), the base-object constructor that every
// derived application class calls.
constexpr char kName[] = "_ZN12QApplicationC2ERiPPci";

}  // namespace

extern "C" __attribute__((visibility("default"))) void InterposedConstructor(
    void *self, int *argc, char **argv, int flags) __asm__("_ZN12QApplicationC2ERiPPci");

void InterposedConstructor(void *self, int *argc, char **argv, int flags) {
  gFlags = flags;
  // Python loads Qt into a local scope of its extension modules, out of reach of RTLD_NEXT; it
  // is loaded by the time an application is made.
  static const auto real = reinterpret_cast<Constructor>(
      dlsym(dlopen("libQt6Widgets.so.6", RTLD_LAZY | RTLD_NOLOAD), kName));
  real(self, argc, argv, flags);
}

// The flags of the last application made, or -1 before the first.
extern "C" __attribute__((visibility("default"))) int harlune_test_application_flags() {
  return gFlags;
}
