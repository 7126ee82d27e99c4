// Stand-ins for liborvel-x264.so that a helper must refuse: another build, or an entry point
// missing. Built as loadable modules for the loader tests.

extern "C" {

__attribute__((visibility("default"))) int rx_build(void) {
  return FAKE_X264_BUILD;
}
__attribute__((visibility("default"))) void* rx_open(int, int, int, int, int, const char*, int, int,
                                                     int) {
  return nullptr;
}
__attribute__((visibility("default"))) int rx_set_bitrate(void*, int) {
  return -1;
}
__attribute__((visibility("default"))) int rx_encode(void*, const unsigned char*,
                                                     const unsigned char*, const unsigned char*,
                                                     int, int, long long, int, unsigned char**,
                                                     int*) {
  return -1;
}
#ifndef FAKE_X264_WITHOUT_CLOSE
__attribute__((visibility("default"))) void rx_close(void*) {}
#endif
}
