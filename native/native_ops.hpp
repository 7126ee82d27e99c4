/*
 * Expands one list of operations several times, so the types, the text, the count and the hash all
 * come from the same rows. The first expansion gives each row a struct in op that typed code can
 * use at compile time. The second joins the rows into one string, which fnv1a32 reduces to
 * kTableHash, and the third counts them. Each helper macro is undefined right after its use, while
 * the list itself and ORVEL_NATIVE_UNPAREN remain defined for files that include this one.
 */
#pragma once

// The native library's operation table, shared by the library and the app: each operation's
// number, name, kind, arguments and result (for a stream: its item), and whether it can fail.
// The table's text is hashed at build time; the app refuses a library whose hash differs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "native/native_types.hpp"

namespace orvel::native {

// The enumerator names are also the words in the kind column: the struct macro pastes them after
// OpKind::, and the text macro stringises them. Renaming one therefore means editing the rows, and
// it changes kTableHash.
enum class OpKind { sync, async, stream };

// No value.
using None = std::monostate;

// Strips the parentheses around an argument list. The rows need them because a bare comma in
// (std::string, bool) would split the list into two macro arguments. Written directly before such
// a list, this macro takes it as its own call and leaves the types, or nothing for ().
#define ORVEL_NATIVE_UNPAREN(...) __VA_ARGS__

// X(id, name, Type, kind, (arguments), result, fails)
// clang-format off
#define ORVEL_NATIVE_OPERATIONS(X)                                                                         \
  X(1, activitySample, ActivitySample, async, (), std::optional<std::string>, false)                       \
  X(2, audioDefaultInput, AudioDefaultInput, async, (), std::optional<std::string>, true)                  \
  X(3, audioDefaultOutput, AudioDefaultOutput, async, (), std::optional<std::string>, true)                \
  X(4, audioSessionsSnapshot, AudioSessionsSnapshot, async, (), std::vector<AudioEndpointSnapshot>, true)  \
  X(5, captureChainConfigure, CaptureChainConfigure, sync, (CaptureSettings), None, false)                 \
  X(6, captureChainGain, CaptureChainGain, sync, (), std::optional<float>, false)                          \
  X(7, captureChainHealth, CaptureChainHealth, sync, (), CaptureHealth, false)                             \
  X(8, captureChainLevelError, CaptureChainLevelError, sync, (), std::optional<float>, false)              \
  X(9, captureChainSeedGain, CaptureChainSeedGain, sync, (float), None, false)                             \
  X(10, captureChainSetLearning, CaptureChainSetLearning, sync, (bool), None, false)                       \
  X(11, captureChainState, CaptureChainState, sync, (), CaptureState, false)                               \
  X(12, captureChainStrongReset, CaptureChainStrongReset, sync, (), None, false)                           \
  X(13, captureChainStrongState, CaptureChainStrongState, sync, (), std::uint8_t, false)                   \
  X(14, captureEndpoints, CaptureEndpoints, async, (), std::vector<EndpointState>, true)                   \
  X(15, duckWatchStart, DuckWatchStart, stream, (), DuckEvent, true)                                       \
  X(16, duckWatchStop, DuckWatchStop, async, (), None, false)                                              \
  X(17, duckingPreference, DuckingPreference, sync, (), std::optional<std::uint32_t>, true)                \
  X(18, endpointSetMute, EndpointSetMute, async, (std::string, bool), None, true)                          \
  X(19, endpointSetVolume, EndpointSetVolume, async, (std::string, float), None, true)                     \
  X(20, endpointState, EndpointStateOf, async, (std::string, bool), EndpointState, true)                   \
  X(21, foregroundProcessName, ForegroundProcessName, async, (), std::string, false)                       \
  X(22, initApp, InitApp, async, (), None, false)                                                          \
  X(23, inputIdleMillis, InputIdleMillis, async, (), std::optional<std::uint64_t>, false)                  \
  X(24, micConsent, MicConsentOf, sync, (std::string), MicConsent, false)                                  \
  X(25, micProbeRead, MicProbeRead, sync, (), std::vector<ProbeReading>, false)                            \
  X(26, micProbeStart, MicProbeStart, async, (std::vector<std::string>, bool), std::vector<ProbeMic>, true) \
  X(27, micProbeStop, MicProbeStop, async, (), None, false)                                                \
  X(28, pttCapture, PttCapture, stream, (), PttKey, true)                                                  \
  X(29, pttCaptureShortcut, PttCaptureShortcut, stream, (), PttShortcut, true)                             \
  X(30, pttLabel, PttLabel, sync, (PttKey), std::string, false)                                            \
  X(31, pttStop, PttStop, sync, (), None, false)                                                           \
  X(32, pttWatch, PttWatch, stream, (std::optional<PttKey>, std::vector<PttBinding>), PttEvent, true)      \
  X(33, registryReadBytes, RegistryReadBytes, async, (std::string, std::string), std::optional<Bytes>, true) \
  X(34, registryReadString, RegistryReadString, async, (std::string, std::string), std::optional<std::string>, true) \
  X(35, registryWriteBytes, RegistryWriteBytes, async, (std::string, std::string, std::optional<Bytes>), None, true) \
  X(36, registryWriteString, RegistryWriteString, async, (std::string, std::string, std::optional<std::string>), None, true) \
  X(37, renderChainConfigure, RenderChainConfigure, sync, (bool, float), None, false)                      \
  X(38, renderChainState, RenderChainState, sync, (), RenderState, false)                                  \
  X(41, setDuckingPreference, SetDuckingPreference, async, (std::optional<std::uint32_t>), None, true)     \
  X(42, testTonePlay, TestTonePlay, async, (std::optional<std::string>, std::optional<std::string>, std::vector<std::int16_t>, std::uint32_t), None, true) \
  X(43, voiceNoteCancel, VoiceNoteCancel, sync, (), None, false)                                           \
  X(44, voiceNoteDecode, VoiceNoteDecode, async, (Bytes), DecodedVoiceNote, true)                          \
  X(45, voiceNoteFinish, VoiceNoteFinish, sync, (), None, false)                                           \
  X(46, voiceNoteStart, VoiceNoteStart, stream, (std::optional<std::string>), VoiceNoteEvent, true)
// clang-format on

namespace op {

// Turns one row into a struct without data members, so everything about the operation can be read
// from the type. Row 18, for example, gives op::EndpointSetMute with id 18, name
// "endpointSetMute", kind OpKind::async, fails true, a tuple of std::string and bool as Args, and
// None as Result.
#define ORVEL_NATIVE_OP_TYPE(id_, name_, Type, kind_, args, Result_, fails_) \
  struct Type {                                                              \
    static constexpr std::uint32_t id = id_;                                 \
    static constexpr std::string_view name = #name_;                         \
    static constexpr OpKind kind = OpKind::kind_;                            \
    static constexpr bool fails = fails_;                                    \
    using Args = std::tuple<ORVEL_NATIVE_UNPAREN args>;                      \
    using Result = Result_;                                                  \
  };
// Inside op, a struct hides a record of the same name in the enclosing namespace. That is why rows
// 20 and 24 use EndpointStateOf and MicConsentOf: a struct called EndpointState would name itself
// as its Result instead of the record.
ORVEL_NATIVE_OPERATIONS(ORVEL_NATIVE_OP_TYPE)
#undef ORVEL_NATIVE_OP_TYPE

}  // namespace op

// Row 1 becomes "1 activitySample async () std::optional<std::string> false;". The Type column is
// left out, so renaming only a struct keeps the hash. Types appear as they are spelled, so writing
// an alias in place of the same type changes it.
#define ORVEL_NATIVE_OP_TEXT(id_, name_, Type, kind_, args, Result_, fails_) \
  #id_ " " #name_ " " #kind_ " " #args " " #Result_ " " #fails_ ";"
// Adjacent string literals join into one, so the order of the rows is part of the text: moving a
// row changes the hash even when its number stays the same.
inline constexpr std::string_view kTableText = ORVEL_NATIVE_OPERATIONS(ORVEL_NATIVE_OP_TEXT);
#undef ORVEL_NATIVE_OP_TEXT

#define ORVEL_NATIVE_OP_COUNT(...) +1
// Expands to 0 +1 +1 and so on, one for each row. This is the number of rows and not the highest
// id: ids run to 46 with 39 and 40 unused, so it can't serve as the bound of an array indexed by
// id.
inline constexpr int kOperationCount = 0 ORVEL_NATIVE_OPERATIONS(ORVEL_NATIVE_OP_COUNT);
#undef ORVEL_NATIVE_OP_COUNT

// The 32-bit FNV-1a hash: each byte is mixed in by XOR before the multiplication. The text "a"
// gives 0xe40c292c. Being constexpr, it lets the hash be a compile-time constant.
constexpr std::uint32_t fnv1a32(std::string_view text) {
  std::uint32_t h = 0x811c9dc5u;
  for (char c : text) {
    // char may be signed. Without the cast, a byte of 0x80 or more would be sign-extended and flip
    // the upper 24 bits as well, making the result depend on the platform.
    h ^= static_cast<std::uint8_t>(c);
    // Unsigned multiplication wraps modulo 2^32, which the algorithm relies on.
    h *= 0x01000193u;
  }
  return h;
}

// The content hash of the operation table; both sides compute it from the same text.
inline constexpr std::uint32_t kTableHash = fnv1a32(kTableText);

// Adding or removing a row stops the build until this number is changed too, so the table can't
// grow or shrink unnoticed.
static_assert(kOperationCount == 44);

}  // namespace orvel::native
