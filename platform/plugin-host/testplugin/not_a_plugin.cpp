// A loadable shared object that exports no plug-in factory (for load-failure
// tests of the plug-in host).
extern "C" __attribute__((visibility("default"))) int platform_not_a_plugin() { return 42; }
