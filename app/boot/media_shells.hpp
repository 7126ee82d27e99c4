#pragma once

// What start-up hands out in the place of the call's transport and the clip player: shells that
// cost nothing until their first use, when they make the real ones from the media library.

#include <functional>
#include <memory>

#include "app/sound/voice_player.hpp"
#include "app/voice/media_transport.hpp"

namespace orvel::boot {

// A transport that makes the real one (`make`) when its call first needs it: at the connect or
// the camera's start. Settings given before are handed on in their order, each as last given;
// what needs a room does nothing before, as on a real transport before its connect. Without a
// real one, the connect fails.
std::unique_ptr<voice::MediaTransport> lazyTransport(
    std::function<std::unique_ptr<voice::MediaTransport>()> make);

// A clip player that makes the real one (`make`) at its first call; without one, every call fails
// with a PlaybackError.
std::unique_ptr<sound::ClipPlayer> lazyClipPlayer(
    std::function<std::unique_ptr<sound::ClipPlayer>()> make);


}  // namespace orvel::boot
