/*
 * Turns levels written in decibels into the linear peaks held by the native mixer structs, so a
 * test can state a whole snapshot in the unit it reasons in. Sessions are built first and moved
 * into the endpoint that lists them.
 */
#pragma once

// Mixer snapshots for tests, written in dB.

#include <cmath>
#include <string>
#include <vector>

#include "app/native/health_io.hpp"

namespace orvel::voice::testing {

// Dividing by 20 gives an amplitude ratio, not a power ratio: 0 gives 1.0 and -20 gives 0.1.
inline double amplitude(double db) { return std::pow(10.0, db / 20.0); }

inline native::MixerSession session(std::int64_t pid, std::string name, double peakDb, double volume = 1.0,
                                    native::MixerSessionState state = native::MixerSessionState::active,
                                    bool muted = false) {
  // At -120 dB or lower the peak becomes exactly 0 instead of about 0.000001, so true silence can
  // be written.
  return native::MixerSession{.pid = pid,
                              .processName = std::move(name),
                              .state = state,
                              .peak = peakDb <= -120 ? 0 : amplitude(peakDb),
                              .volume = volume,
                              .muted = muted};
}

inline native::MixerEndpoint endpoint(std::string id, double mixDb, std::vector<native::MixerSession> sessions,
                                      double masterVolume = 1.0, double masterDb = 0) {
  // Both default flags are set here, so a snapshot of two such endpoints has two defaults unless
  // the test clears one.
  return native::MixerEndpoint{.id = id,
                               .name = id == "spk" ? "Speakers" : id,
                               .consoleDefault = true,
                               .communicationsDefault = true,
                               .sessions = std::move(sessions),
                               .format = "",
                               .masterVolume = masterVolume,
                               .masterPeak = masterDb,
                               .mixPeak = mixDb <= -120 ? 0 : amplitude(mixDb)};
}

}  // namespace orvel::voice::testing
