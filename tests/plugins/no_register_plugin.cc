// A shared library that is not a plugin: it lacks the registration function.
extern "C" __attribute__((visibility("default"))) int kiv_not_a_plugin() { return 42; }
