/* The C interface of liborvel_app_native.so, the app's native library.
 *
 * One entry point runs every numbered operation: its arguments and result are byte buffers in
 * the codec of native_codec.hpp. A synchronous operation answers at once. An asynchronous one is
 * accepted at once and completes later through the delivery function, with the ticket the caller
 * chose. A stream operation is accepted at once; its items, its end or its failure come through
 * the delivery function with its ticket, until it ends or the caller cancels it.
 *
 * Delivery happens on the library's own threads: the receiver copies what it needs and hands it
 * to its event loop; it must not call back into the library from inside the delivery.
 */
#ifndef ORVEL_APP_NATIVE_H
#define ORVEL_APP_NATIVE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What orvel_native_call answers. */
enum {
  ORVEL_NATIVE_OK = 0,       /* sync: *out holds the result; async and stream: accepted */
  ORVEL_NATIVE_FAILED = 1,   /* *out holds the error text (UTF-8) */
  ORVEL_NATIVE_REFUSED = 2,  /* unknown operation, undecodable arguments, not attached */
};

/* What a delivery carries. */
enum {
  ORVEL_NATIVE_DONE = 0,    /* an async result */
  ORVEL_NATIVE_ERROR = 1,   /* an async failure, or the failure that ends a stream: error text */
  ORVEL_NATIVE_ITEM = 2,    /* one stream item */
  ORVEL_NATIVE_END = 3,     /* the stream ended without failure */
};

typedef void (*OrvelNativeDeliver)(void* context, uint64_t ticket, int32_t kind,
                                   const uint8_t* data, size_t size);

/* The 32-bit content hash of the library's operation table. */
uint32_t orvel_native_table_hash(void);

/* Sets where completions and stream items go; before any call. */
void orvel_native_attach(OrvelNativeDeliver deliver, void* context);

/* Runs operation `op` with its encoded arguments. `ticket` names the completion of an async
 * operation or the stream of a stream operation (unused for sync ones). *out and *out_size
 * receive the sync result or an error text; release them with orvel_native_release. */
int32_t orvel_native_call(uint32_t op, const uint8_t* args, size_t args_size, uint64_t ticket,
                          uint8_t** out, size_t* out_size);

/* Ends the stream of `ticket`: no delivery for it follows once this returns. */
void orvel_native_cancel(uint64_t ticket);

void orvel_native_release(uint8_t* data);

/* The voice path's audio hooks, called on its audio thread: the capture chain on each 10 ms frame
 * of microphone audio, the render chain on each frame of received audio before it plays.
 * Interleaved float samples, processed in place. */
int32_t orvel_native_capture_process(float* samples, size_t frames, uint32_t rate, uint32_t channels);
int32_t orvel_native_render_process(float* samples, size_t frames, uint32_t rate, uint32_t channels);

/* Stops every thread of the library and drops the delivery function; before unloading it. */
void orvel_native_detach(void);

#ifdef __cplusplus
}
#endif

#endif
