// Leak checking in a process that dlopen()s the plug-in, whose own threads
// use thread-local storage of the loaded module: the leak checker of this
// toolchain misreads such dynamic TLS blocks with this C library and crashes
// at exit ("Tracer caught signal 11 ... DTLS"). Leak checking stays on, but
// without scanning TLS; the C library's DTV arrays, then referenced only from
// TLS, are not leaks of ours.

extern "C" {
__attribute__((visibility("default"), used)) const char* __lsan_default_options() { return "use_tls=0"; }
__attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:_dl_resize_dtv\nleak:_dl_allocate_tls\n";
}
}
