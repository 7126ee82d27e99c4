// The library's C entry points and its operation table: each numbered operation decoded,
// run on the caller's thread (sync), on a worker (async) or as a stream, and encoded back.

#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

#include "base/log.hpp"
#include "native/audio_chains.hpp"
#include "native/audio_endpoints.hpp"
#include "native/audio_recording.hpp"
#include "native/autostart_file.hpp"
#include "native/desktop_facts.hpp"
#include "native/mixer_watch.hpp"
#include "native/native_ops.hpp"
#include "native/native_runtime.hpp"
#include "native/ptt_hub.hpp"
#include "native/pulse_audio.hpp"

// The C linkage keeps the names unmangled for lookup by name, and the visibility attribute exports
// them even in a build that hides symbols by default.
#define ORVEL_EXPORT extern "C" __attribute__((visibility("default")))

namespace orvel::native {

namespace {

using Handler = std::function<std::int32_t(std::span<const std::uint8_t> args,
                                           std::uint64_t ticket, Bytes& out)>;

// The workers that run asynchronous operations: desktop and file work, questions to the sound
// server, and the test tone (which takes as long as it sounds), so that a slow one never holds
// up the others.
struct Lanes {
  std::unique_ptr<Worker> desktop;
  std::unique_ptr<Worker> audio;
  std::unique_ptr<Worker> tone;
  DesktopFacts facts;  // used on the desktop lane only
};

std::mutex& lanesMutex() {
  static std::mutex mutex;
  return mutex;
}

// A plain pointer, so nothing is destroyed at process exit; the set is deleted in stopLanes().
// Read or write it under lanesMutex() only.
Lanes*& lanesPointer() {
  static Lanes* lanes = nullptr;
  return lanes;
}

// Makes all the workers at the first use. After stopLanes() the pointer is null again, so a later
// call builds a fresh set.
Lanes& lanes() {
  std::lock_guard lock(lanesMutex());
  Lanes*& lanes = lanesPointer();
  if (!lanes) {
    lanes = new Lanes;
    lanes->desktop = std::make_unique<Worker>("orvel-native");
    lanes->audio = std::make_unique<Worker>("orvel-audio");
    lanes->tone = std::make_unique<Worker>("orvel-tone");
  }
  return *lanes;
}

// Stops the workers before deleting the set. The order matters because facts is declared last and
// is therefore destroyed first, before the desktop worker whose jobs use it. A call with no set
// made does nothing.
void stopLanes() {
  Lanes* stopping;
  {
    std::lock_guard lock(lanesMutex());
    // Only the exchange happens under the lock. Stopping happens outside it, because a job on the
    // desktop lane may itself enter lanes() through facts() and would wait for the mutex.
    stopping = std::exchange(lanesPointer(), nullptr);
  }
  if (!stopping) return;
  stopping->desktop->stop();
  stopping->audio->stop();
  stopping->tone->stop();
  delete stopping;
}

// Failure and refusal texts travel as bare bytes, without the codec's length prefix: "no" is 2
// bytes here but 6 through encodeAll. The caller must look at the status before decoding.
Bytes textBytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

template <class Tuple, std::size_t... I>
Tuple decodeTuple(Reader& reader, std::index_sequence<I...>) {
  // The braces are needed: a braced list is evaluated left to right, so the arguments are read in
  // the order they were written. With parentheses the order would be unspecified and values could
  // be swapped.
  return Tuple{reader.get<std::tuple_element_t<I, Tuple>>()...};
}

// Bytes left over after the last argument are a DecodeError too, so a caller that passes too many
// arguments is refused instead of half understood.
template <class Tuple>
Tuple decodeArgs(std::span<const std::uint8_t> bytes) {
  Reader reader(bytes);
  Tuple args = decodeTuple<Tuple>(reader, std::make_index_sequence<std::tuple_size_v<Tuple>>{});
  reader.finish();
  return args;
}

// Runs f and encodes what it returns. The result is first converted to Op::Result, so the byte
// form follows the operation's declaration and not whatever type f happens to return. An operation
// whose result is None gives no bytes at all.
template <class Op, class F, class Tuple>
Bytes runEncoded(F& f, Tuple& args) {
  if constexpr (std::is_same_v<typename Op::Result, None>) {
    std::apply(f, args);
    return {};
  } else {
    return encodeAll(typename Op::Result(std::apply(f, args)));
  }
}

// Rethrows the exception to sort it by type. The text of a Failure is passed on as it is;
// everything else is marked as an internal error, so the two can be told apart by the prefix.
std::string failureText(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const Failure& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("internal error: ") + e.what();
  } catch (...) {
    return "internal error";
  }
}

// Binds operation `Op` to `f`. Sync and async: f(args...) gives the result. Stream:
// f(sink, args...) starts the stream; a Failure thrown there refuses it.
template <class Op, class F>
Handler bindOp(F f, std::unique_ptr<Worker> Lanes::*lane = &Lanes::desktop) {
  // The lane is held as a pointer to member and looked up at each call, because the table is built
  // once while the set of workers can be replaced. Only asynchronous operations use it; sync
  // handlers and the start of a stream run on the caller's thread.
  return [f, lane](std::span<const std::uint8_t> bytes, std::uint64_t ticket,
                   Bytes& out) mutable -> std::int32_t {
    // Decoding comes first and outside the try blocks: a DecodeError goes up to orvel_native_call,
    // which reports a refusal. By then no job has been posted and no stream opened.
    auto args = decodeArgs<typename Op::Args>(bytes);
    if constexpr (Op::kind == OpKind::sync) {
      try {
        out = runEncoded<Op>(f, args);
        return ORVEL_NATIVE_OK;
      } catch (...) {
        out = textBytes(failureText(std::current_exception()));
        return ORVEL_NATIVE_FAILED;
      }
    } else if constexpr (Op::kind == OpKind::async) {
      (lanes().*lane)->post([f, args = std::move(args), ticket]() mutable {
        // The job owns copies of f and the arguments, since the caller's bytes may be gone when it
        // runs. Its exceptions end here and become a failed delivery for the ticket.
        try {
          Delivery::instance().done(ticket, runEncoded<Op>(f, args));
        } catch (...) {
          Delivery::instance().failed(ticket, failureText(std::current_exception()));
        }
      });
      // Means only that the job was posted. The result or the failure comes later through
      // Delivery, under the same ticket.
      return ORVEL_NATIVE_OK;
    } else {
      StreamSink<typename Op::Result> sink(ticket);
      // The ticket is opened before f runs, so that f can already emit events while it starts. The
      // sink is a local of this call: an f that emits later must keep its own copy, not the
      // reference.
      Delivery::instance().open(ticket);
      try {
        std::apply([&](auto&... a) { f(sink, a...); }, args);
        return ORVEL_NATIVE_OK;
      } catch (...) {
        // Takes back the open() above, so that a refused stream does not leave its ticket open.
        // The reason goes out in the call's own result.
        Delivery::instance().cancel(ticket);
        out = textBytes(failureText(std::current_exception()));
        return ORVEL_NATIVE_FAILED;
      }
    }
  };
}

// Looks the set up at each call instead of keeping a reference, which would dangle after
// stopLanes(). Operations that use it must stay on bindOp's default lane, since the facts belong
// to the desktop worker.
DesktopFacts& facts() {
  return lanes().facts;
}

constexpr auto kAudio = &Lanes::audio;

// Each handler sits at the index given by its operation's id, so an id must be below the array's
// size. A slot without a binding stays an empty function, which orvel_native_call refuses. A new
// operation with a higher id needs a larger array here and in table().
std::array<Handler, 47> makeTable() {
  std::array<Handler, 47> t;
  t[op::ActivitySample::id] = bindOp<op::ActivitySample>([] { return facts().activitySample(); });
  t[op::AudioDefaultInput::id] = bindOp<op::AudioDefaultInput>(defaultInput, kAudio);
  t[op::AudioDefaultOutput::id] = bindOp<op::AudioDefaultOutput>(defaultOutput, kAudio);
  t[op::AudioSessionsSnapshot::id] = bindOp<op::AudioSessionsSnapshot>(audioSessionsSnapshot, kAudio);
  t[op::CaptureChainConfigure::id] = bindOp<op::CaptureChainConfigure>(
      [](const CaptureSettings& s) { CaptureChain::instance().configure(s); });
  t[op::CaptureChainGain::id] = bindOp<op::CaptureChainGain>([] { return CaptureChain::instance().gainDb(); });
  t[op::CaptureChainHealth::id] = bindOp<op::CaptureChainHealth>([] { return CaptureChain::instance().health(); });
  t[op::CaptureChainLevelError::id] =
      bindOp<op::CaptureChainLevelError>([] { return CaptureChain::instance().levelError(); });
  t[op::CaptureChainSeedGain::id] =
      bindOp<op::CaptureChainSeedGain>([](float db) { CaptureChain::instance().seedGain(db); });
  t[op::CaptureChainSetLearning::id] =
      bindOp<op::CaptureChainSetLearning>([](bool on) { CaptureChain::instance().setLearning(on); });
  t[op::CaptureChainState::id] = bindOp<op::CaptureChainState>([] { return CaptureChain::instance().state(); });
  t[op::CaptureChainStrongReset::id] =
      bindOp<op::CaptureChainStrongReset>([] { CaptureChain::instance().strongReset(); });
  t[op::CaptureChainStrongState::id] =
      bindOp<op::CaptureChainStrongState>([] { return CaptureChain::instance().strongState(); });
  t[op::CaptureEndpoints::id] = bindOp<op::CaptureEndpoints>(captureEndpoints, kAudio);
  // The desktop has no communications ducking: the watch stays open and silent.
  t[op::DuckWatchStart::id] = bindOp<op::DuckWatchStart>([](const StreamSink<DuckEvent>&) {});
  t[op::DuckWatchStop::id] = bindOp<op::DuckWatchStop>([] {});
  t[op::DuckingPreference::id] = bindOp<op::DuckingPreference>([] { return std::optional<std::uint32_t>(); });
  t[op::EndpointSetMute::id] = bindOp<op::EndpointSetMute>(endpointSetMute, kAudio);
  t[op::EndpointSetVolume::id] = bindOp<op::EndpointSetVolume>(endpointSetVolume, kAudio);
  t[op::EndpointStateOf::id] = bindOp<op::EndpointStateOf>(endpointState, kAudio);
  t[op::ForegroundProcessName::id] = bindOp<op::ForegroundProcessName>([] { return facts().foregroundProcessName(); });
  t[op::InitApp::id] = bindOp<op::InitApp>([] { KeyHub::instance().loadLayout(); });
  t[op::InputIdleMillis::id] = bindOp<op::InputIdleMillis>([] { return facts().inputIdleMillis(); });
  // No per-app microphone privacy switches here: every value unset.
  t[op::MicConsentOf::id] = bindOp<op::MicConsentOf>([](const std::string&) { return MicConsent{}; });
  t[op::MicProbeRead::id] = bindOp<op::MicProbeRead>([] { return MicProbe::instance().read(); });
  t[op::MicProbeStart::id] = bindOp<op::MicProbeStart>(
      [](const std::vector<std::string>& exclude, bool handsFree) { return MicProbe::instance().start(exclude, handsFree); },
      kAudio);
  t[op::MicProbeStop::id] = bindOp<op::MicProbeStop>([] { MicProbe::instance().stop(); }, kAudio);
  t[op::PttCapture::id] = bindOp<op::PttCapture>([](const StreamSink<PttKey>& sink) { KeyHub::instance().capture(sink); });
  t[op::PttCaptureShortcut::id] = bindOp<op::PttCaptureShortcut>(
      [](const StreamSink<PttShortcut>& sink) { KeyHub::instance().captureShortcut(sink); });
  t[op::PttLabel::id] = bindOp<op::PttLabel>([](const PttKey& key) { return KeyHub::instance().label(key); });
  t[op::PttStop::id] = bindOp<op::PttStop>([] { KeyHub::instance().stopWatch(); });
  t[op::PttWatch::id] = bindOp<op::PttWatch>(
      [](const StreamSink<PttEvent>& sink, const std::optional<PttKey>& key,
         const std::vector<PttBinding>& bindings) { KeyHub::instance().watch(key, bindings, sink); });
  t[op::RegistryReadBytes::id] = bindOp<op::RegistryReadBytes>(registryReadBytes);
  t[op::RegistryReadString::id] = bindOp<op::RegistryReadString>(registryReadString);
  t[op::RegistryWriteBytes::id] = bindOp<op::RegistryWriteBytes>(registryWriteBytes);
  t[op::RegistryWriteString::id] = bindOp<op::RegistryWriteString>(registryWriteString);
  t[op::RenderChainConfigure::id] = bindOp<op::RenderChainConfigure>(
      [](bool on, float headroom) { RenderChain::instance().configure(on, headroom); });
  t[op::RenderChainState::id] = bindOp<op::RenderChainState>([] { return RenderChain::instance().state(); });
  // Clearing the preference succeeds, which matches the unset value that DuckingPreference
  // reports. Any actual value fails, zero included, because the test is for presence.
  t[op::SetDuckingPreference::id] = bindOp<op::SetDuckingPreference>([](const std::optional<std::uint32_t>& value) {
    if (value) throw Failure("no communications ducking on this system");
  });
  t[op::TestTonePlay::id] = bindOp<op::TestTonePlay>(playTestTone, &Lanes::tone);
  t[op::VoiceNoteCancel::id] = bindOp<op::VoiceNoteCancel>([] { VoiceNoteRecorder::instance().cancel(); });
  t[op::VoiceNoteDecode::id] = bindOp<op::VoiceNoteDecode>(decodeVoiceNote, kAudio);
  t[op::VoiceNoteFinish::id] = bindOp<op::VoiceNoteFinish>([] { VoiceNoteRecorder::instance().finish(); });
  t[op::VoiceNoteStart::id] = bindOp<op::VoiceNoteStart>(
      [](const StreamSink<VoiceNoteEvent>& sink, const std::optional<std::string>& source) {
        VoiceNoteRecorder::instance().start(source, sink);
      });
  return t;
}

// Built at the first call and shared from then on; the language makes the initialization of a
// local static safe against concurrent first calls.
const std::array<Handler, 47>& table() {
  static const std::array<Handler, 47> t = makeTable();
  return t;
}

// Hands the caller a malloc'ed copy, to be given back through orvel_native_release. An empty
// result gives a null pointer and size 0. If either output pointer is null nothing is written, so
// a caller can ignore the result.
void copyOut(const Bytes& bytes, std::uint8_t** out, std::size_t* outSize) {
  if (!out || !outSize) return;
  *outSize = bytes.size();
  *out = nullptr;
  if (!bytes.empty()) {
    *out = static_cast<std::uint8_t*>(std::malloc(bytes.size()));
    if (*out) std::memcpy(*out, bytes.data(), bytes.size());
  }
}

}  // namespace

}  // namespace orvel::native

using namespace orvel::native;

ORVEL_EXPORT std::uint32_t orvel_native_table_hash(void) {
  return kTableHash;
}

ORVEL_EXPORT void orvel_native_attach(OrvelNativeDeliver deliver, void* context) {
  // The library's own events (the activity scan's timings) are of no use to the app.
  orvel::base::setLogSink({.enabled = [](orvel::base::LogLevel, std::string_view) { return false; },
                               .write = [](orvel::base::LogLevel, std::string_view, std::string_view,
                                           std::span<const orvel::base::LogField>) {}});
  Delivery::instance().attach(deliver, context);
}

// Looks up and runs one operation. The output holds the encoded result on success, or plain text
// when the operation failed or the call was refused. For asynchronous operations and streams a
// successful call returns no bytes, as their values arrive through Delivery under the ticket.
ORVEL_EXPORT std::int32_t orvel_native_call(std::uint32_t op, const std::uint8_t* args,
                                            std::size_t argsSize, std::uint64_t ticket,
                                            std::uint8_t** out, std::size_t* outSize) {
  Bytes result;
  std::int32_t status;
  // Checked before anything else, since asynchronous results and stream events would have nowhere
  // to go.
  if (!Delivery::instance().attached()) {
    result = textBytes("the library is not attached");
    status = ORVEL_NATIVE_REFUSED;
  } else if (op >= table().size() || !table()[op]) {
    result = textBytes("no operation " + std::to_string(op));
    status = ORVEL_NATIVE_REFUSED;
  } else {
    try {
      status = table()[op]({args, argsSize}, ticket, result);
    } catch (const DecodeError& e) {
      result = textBytes(std::string("arguments not decoded: ") + e.what());
      status = ORVEL_NATIVE_REFUSED;
    }
  }
  copyOut(result, out, outSize);
  return status;
}

ORVEL_EXPORT void orvel_native_cancel(std::uint64_t ticket) {
  Delivery::instance().cancel(ticket);
}

// The counterpart of the malloc in copyOut. The null pointer of an empty result may be passed as
// well, since free ignores it.
ORVEL_EXPORT void orvel_native_release(std::uint8_t* data) {
  std::free(data);
}

// Audio goes straight to the chain on the calling thread, without the codec, the table or a
// ticket, and works whether or not the library is attached. Only a null buffer is refused.
// Settings reach the same chain instance through the table's operations.
ORVEL_EXPORT std::int32_t orvel_native_capture_process(float* samples, std::size_t frames, std::uint32_t rate,
                                                       std::uint32_t channels) {
  if (!samples) return ORVEL_NATIVE_REFUSED;
  CaptureChain::instance().process(samples, frames, static_cast<int>(rate), static_cast<int>(channels));
  return ORVEL_NATIVE_OK;
}

ORVEL_EXPORT std::int32_t orvel_native_render_process(float* samples, std::size_t frames, std::uint32_t rate,
                                                      std::uint32_t channels) {
  if (!samples) return ORVEL_NATIVE_REFUSED;
  RenderChain::instance().process(samples, frames, static_cast<int>(rate), static_cast<int>(channels));
  return ORVEL_NATIVE_OK;
}

// The order follows who uses whom. The key hub, the recorder and the probe end first, then the
// workers, whose jobs may still ask the mixer or the sound server. The mixer watch goes before
// Pulse because its meters live on the server's loop. Delivery is detached last, so that whatever
// the earlier steps still report has a receiver.
ORVEL_EXPORT void orvel_native_detach(void) {
  KeyHub::instance().shutdown();
  VoiceNoteRecorder::instance().shutdown();
  MicProbe::instance().stop();
  stopLanes();
  MixerWatch::instance().shutdown();
  Pulse::instance().shutdown();
  Delivery::instance().detach();
}
