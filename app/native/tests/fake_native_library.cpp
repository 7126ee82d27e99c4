// Stand-in native libraries: with ORVEL_FAKE_SILENT the app's table and async calls that are
// accepted and never answered; with ORVEL_FAKE_ASLEEP the same without an answer to initApp
// either; without them, every entry point but another table.
#include <cstdlib>

#include "native/native_ops.hpp"
#include "native/orvel_app_native.h"

#if defined(ORVEL_FAKE_SILENT) || defined(ORVEL_FAKE_ASLEEP)
#define ORVEL_FAKE_OUR_TABLE 1
#endif

extern "C" {

uint32_t orvel_native_table_hash(void) {
#ifdef ORVEL_FAKE_OUR_TABLE
  return orvel::native::kTableHash;
#else
  return orvel::native::kTableHash ^ 0x5a5a5a5au;
#endif
}
#ifdef ORVEL_FAKE_SILENT
static OrvelNativeDeliver deliverTo = nullptr;
static void* deliverContext = nullptr;
void orvel_native_attach(OrvelNativeDeliver deliver, void* context) {
  deliverTo = deliver;
  deliverContext = context;
}
#else
void orvel_native_attach(OrvelNativeDeliver, void*) {}
#endif
int32_t orvel_native_call(uint32_t op, const uint8_t*, size_t, uint64_t ticket, uint8_t** out, size_t* size) {
  *out = nullptr;
  *size = 0;
#ifdef ORVEL_FAKE_SILENT
  // Ready at once; everything else is accepted and never answered.
  if (op == orvel::native::op::InitApp::id && deliverTo) deliverTo(deliverContext, ticket, ORVEL_NATIVE_DONE, nullptr, 0);
  return ORVEL_NATIVE_OK;
#elif defined(ORVEL_FAKE_ASLEEP)
  static_cast<void>(op);
  static_cast<void>(ticket);
  return ORVEL_NATIVE_OK;
#else
  static_cast<void>(op);
  static_cast<void>(ticket);
  return ORVEL_NATIVE_REFUSED;
#endif
}
void orvel_native_cancel(uint64_t) {}
void orvel_native_release(uint8_t* data) {
  std::free(data);
}
void orvel_native_detach(void) {}
}
