// A library named "VOROzerer.dll" without the COM entry points: the client
// must refuse it.
extern "C" __attribute__((visibility("default"))) int ZfNotAHarness() { return 0; }
