/*
 * Joins a stream's room as a watcher, takes the streamer's screen share and its sound out of it,
 * and hands pictures and changes on as events. connect() works once per object; room events then
 * drive onRoomEvent(), which asks for newly published tracks and sets up a decoder or a sound
 * track when one is subscribed. The coroutines can be overtaken by dispose() or by destruction
 * while they wait, so on waking they test their own copy of alive_ before they touch a member.
 * After dispose(), add() drops every event.
 */
#include "app/stream/stream_room.hpp"

// The room of the in-app watch on the room client. It is built into the media library only: the
// executable makes it through that library's table, so a chat-only start never maps the client.

#include <QCoreApplication>
#include <algorithm>
#include <cmath>

#include "app/log/logging.hpp"
#include "app/voice/call_audio.hpp"
#include "app/voice/picture_decoder.hpp"
#include "app/voice/rejoin.hpp"
#include "app/voice/room_link.hpp"

namespace orvel::stream {

namespace {

const log::Logger& roomLog() {
  static const log::Logger log("stream.room");
  return log;
}

bool screenVideo(const rtc::TrackPublicationInfo& p) {
  return p.kind == rtc::TrackKind::video && p.source == rtc::TrackSource::screen_share;
}

bool screenAudio(const rtc::TrackPublicationInfo& p) {
  return p.kind == rtc::TrackKind::audio && p.source == rtc::TrackSource::screen_share_audio;
}

}  // namespace

LiveKitStreamRoom::LiveKitStreamRoom(std::int64_t streamer, std::shared_ptr<PhoneAudioHold> hold,
                                     platform::Clock& clock)
    : streamer_(streamer), hold_(std::move(hold)), clock_(clock) {}

// alive_ turns false first: waiting coroutines and the link's event handler hold copies of it and
// return without touching the members that go away here.
LiveKitStreamRoom::~LiveKitStreamRoom() {
  *alive_ = false;
  // A room dropped without its dispose still leaves; the hold is given back.
  if (video_) video_->stop();
  video_.reset();
  if (link_) link_->close();
  if (holdTaken_ && hold_) hold_->release();
}

bool LiveKitStreamRoom::fromStreamer(const std::string& identity) const {
  return voice::userOfIdentity(identity) == streamer_;
}

// Events that come up while dispose() waits for the disconnect end here, so listeners hear nothing
// of a teardown they asked for.
void LiveKitStreamRoom::add(const StreamRoomEvent& event) {
  if (!disposed_) emitEvent(event);
}

QCoro::Task<> LiveKitStreamRoom::connect(std::string url, std::string token) {
  if (disposed_ || used_) throw std::runtime_error("stream room used");
  // Set before the first wait, so a second connect() throws even while the first is still joining.
  used_ = true;
  if (hold_) {
    holdTaken_ = true;
    hold_->take();
  }
  // Nothing is taken by itself: only the streamer's tracks are asked for, so that a second
  // member who publishes into the room never reaches this device.
  rtc::ConnectOptions options;
  options.auto_subscribe = false;
  options.adaptive_stream = false;
  options.dynacast = false;
  auto alive = alive_;
  auto joining =
      voice::RoomLink::connect(std::move(url), std::move(token), options, kClientLimit, nullptr);
  auto link = co_await std::move(joining);
  if (!*alive) co_return;
  // A dispose() during the join found link_ still empty and had nothing to close, so the fresh
  // link is closed here instead of being kept.
  if (disposed_) {
    link->close();
    throw std::runtime_error("stream room used");
  }
  link_ = link;
  QObject::connect(link.get(), &voice::RoomLink::roomEvent, link.get(),
                   [this, alive](const rtc::RoomEvent& event) {
                     if (*alive) onRoomEvent(event);
                   });
  // The handler is attached before start(), and takeWanted() follows for tracks that were
  // published before this device joined; later ones come through onRoomEvent().
  link->start();
  takeWanted();
}

// Asks for the streamer's screen share and sound where they are published and not asked yet.
void LiveKitStreamRoom::takeWanted() {
  if (!link_ || disposed_) return;
  for (const auto& participant : link_->remotes()) {
    for (const auto& p : participant.publications) {
      if (!screenVideo(p) && !screenAudio(p)) continue;
      if (!fromStreamer(participant.identity)) {
        roomLog().warning("a screen share of someone who is not the streamer; not taken");
        continue;
      }
      // Skipping what is already subscribed lets this run again on every published track and every
      // new participant without asking twice.
      if (!p.subscribed) link_->room().setSubscribed(p.sid, true);
    }
  }
}

// Lists the streamer's screen tracks whether subscribed or not, each with true for video and false
// for sound; empty without a link.
std::vector<LiveKitStreamRoom::Publication> LiveKitStreamRoom::streamerPublications(
    bool videoOnly) const {
  std::vector<Publication> out;
  if (!link_) return out;
  for (const auto& participant : link_->remotes()) {
    if (!fromStreamer(participant.identity)) continue;
    for (const auto& p : participant.publications) {
      if (screenVideo(p))
        out.push_back({p.sid, true});
      else if (!videoOnly && screenAudio(p))
        out.push_back({p.sid, false});
    }
  }
  return out;
}

void LiveKitStreamRoom::onRoomEvent(const rtc::RoomEvent& event) {
  namespace ev = rtc::event;
  if (std::holds_alternative<ev::TrackPublished>(event) ||
      std::holds_alternative<ev::ParticipantConnected>(event)) {
    takeWanted();
  } else if (const auto* sub = std::get_if<ev::TrackSubscribed>(&event)) {
    // Taken only from the streamer; anything else of theirs (a microphone) is not shown here.
    if (!fromStreamer(sub->participant)) return;
    if (screenVideo(sub->publication))
      videoSubscribed(sub->publication);
    else if (screenAudio(sub->publication))
      audioSubscribed(sub->publication);
  } else if (const auto* gone = std::get_if<ev::TrackUnsubscribed>(&event)) {
    if (disposed_) return;
    // The sid is compared so that a late unsubscribe of an earlier track cannot stop the one now
    // shown; the empty test keeps "no track" from matching.
    if (!videoSid_.empty() && gone->track_sid == videoSid_) {
      videoSid_.clear();
      if (video_) video_->stop();
      video_.reset();
      add(StreamVideoUnsubscribed{});
    } else if (!audioSid_.empty() && gone->track_sid == audioSid_) {
      if (sound_) sound_->removeTrack(audioSid_);
      audioSid_.clear();
      add(StreamAudioUnsubscribed{});
    }
  } else if (const auto* end = std::get_if<ev::Disconnected>(&event)) {
    // Read before complete(), which would make it false; a second disconnect therefore emits
    // nothing. The event carries true only when the room was deleted, which tells the stream's end
    // from a lost connection.
    const bool first = !disconnected_.done();
    disconnected_.complete();
    if (first) add(StreamRoomDisconnected{end->reason == rtc::DisconnectReason::room_deleted});
  }
}

void LiveKitStreamRoom::videoSubscribed(const rtc::TrackPublicationInfo& publication) {
  auto track = link_->room().remoteVideoTrack(publication.sid);
  // Without a track nothing has been changed yet: the earlier decoder and videoSid_ stay as they
  // were.
  if (!track) return;
  // The server may name the codec only later: the first unit names it then.
  if (video_) video_->stop();
  std::optional<base::EncodedVideoCodec> codec;
  if (const auto named = codecOfMime(publication.mime_type))
    codec = *named == proto::VideoCodec::av1 ? base::EncodedVideoCodec::AV1
                                             : base::EncodedVideoCodec::H264;
  video_ = std::make_shared<voice::PictureDecoder>(std::move(track), codec);
  videoSid_ = publication.sid;
  videoMime_ = publication.mime_type;
  // A new track counts its bytes from its own start, so the rate must not be worked out against
  // the old track's total.
  byteRate_.reset();
  // setVideoEnabled(false) may have come before this track existed; the stored choice is applied
  // to the new decoder and to the track in the room.
  if (!videoEnabled_) {
    video_->setPaused(true);
    link_->room().setTrackEnabled(publication.sid, false);
  }
  add(StreamVideoSubscribed{video_});
}

void LiveKitStreamRoom::audioSubscribed(const rtc::TrackPublicationInfo& publication) {
  auto track = link_->room().remoteAudioTrack(publication.sid);
  if (!track) return;
  audioSid_ = publication.sid;
  // One output serves all later sound tracks of this room. If it fails to open, it is not tried
  // again, yet the subscription is still recorded and announced.
  if (!sound_ && !soundFailed_) {
    try {
      auto sound = std::make_shared<voice::CallAudio>(nullptr, nullptr);
      sound->startOutput(std::nullopt);
      sound_ = std::move(sound);
    } catch (const std::exception& error) {
      soundFailed_ = true;
      roomLog().warning("stream sound has no output: " + log::errorTypeName(error));
    }
  }
  if (sound_) sound_->addTrack(audioSid_, std::move(track));
  // A volume set before the track came was only stored, so it is applied now.
  applyVolume();
  add(StreamAudioSubscribed{});
}

void LiveKitStreamRoom::setAudioVolume(double volume) {
  volume_ = volume;
  applyVolume();
}

void LiveKitStreamRoom::applyVolume() {
  if (!sound_ || audioSid_.empty()) return;
  try {
    // Values outside the range are cut, not refused: 1.4 plays as 1.0 and -0.2 as 0.0, while
    // volume_ keeps what was asked.
    sound_->setTrackVolume(audioSid_, std::clamp(volume_, 0.0, 1.0));
  } catch (const std::exception& error) {
    roomLog().fine("setVolume failed: " + log::errorTypeName(error));
  }
}

QCoro::Task<> LiveKitStreamRoom::setVideoEnabled(bool on) {
  // Stored before the early return, so a choice made ahead of the join still counts in
  // videoSubscribed().
  videoEnabled_ = on;
  if (!link_ || disposed_) co_return;
  if (video_) video_->setPaused(!on);
  for (const auto& p : streamerPublications(true)) link_->room().setTrackEnabled(p.sid, on);
}

QCoro::Task<> LiveKitStreamRoom::resubscribeVideo() {
  if (!link_ || disposed_) co_return;
  // The list is taken once, and the same sids are dropped and asked for again after the gap. The
  // room's unsubscribe and subscribe events then replace the decoder; nothing is rebuilt here.
  const auto publications = streamerPublications(true);
  for (const auto& p : publications) link_->room().setSubscribed(p.sid, false);
  auto alive = alive_;
  co_await clock_.sleep(kResubscribeGap);
  if (!*alive || disposed_ || !link_) co_return;
  for (const auto& p : publications) link_->room().setSubscribed(p.sid, true);
}

QCoro::Task<std::optional<proto::FromWatchStatus>> LiveKitStreamRoom::stats() {
  if (!video_ || disposed_ || !link_) co_return std::nullopt;
  // The copies keep the decoder and link alive across the wait, and comparing video with video_
  // afterwards shows whether the track was replaced.
  const auto video = video_;
  const auto link = link_;
  auto alive = alive_;
  std::optional<double> bytes;
  try {
    auto reading = link->trackReports(videoSid_, false);
    const auto reports = co_await std::move(reading);
    for (const auto& st : reports.reports) {
      // A report without an ssrc reads as 0 below, so an unknown ssrc of 0 would match it by
      // mistake.
      if (st.type != "inbound-rtp" || reports.ssrc == 0) continue;
      if (static_cast<std::uint32_t>(st.number("ssrc").value_or(0)) == reports.ssrc)
        bytes = st.number("bytesReceived");
    }
  } catch (const std::exception& error) {
    // A failed reading does not end the call: bytes stays empty, and size, frame rate and picture
    // count still come from the decoder.
    roomLog().fine("stream stats failed: " + log::errorTypeName(error));
  }
  // Figures of a track that has changed or gone meanwhile are dropped.
  if (!*alive || disposed_ || video_ != video) co_return std::nullopt;
  const auto picture = video->picture();
  proto::FromWatchStatus status;
  status.width = static_cast<std::uint32_t>(picture.width);
  status.height = static_cast<std::uint32_t>(picture.height);
  status.fps = static_cast<float>(video->rate());
  const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started_);
  status.kbps = byteRate_.kbps(bytes, now);
  status.frames = video->pictures();
  status.freezes = 0;
  // The codec named at subscription comes first; only if that gives none is the decoder asked what
  // it has met in the stream.
  status.codec = codecOfMime(videoMime_);
  if (!status.codec) {
    if (const auto decoded = video->codec()) {
      if (*decoded == base::EncodedVideoCodec::H264) status.codec = proto::VideoCodec::h264;
      if (*decoded == base::EncodedVideoCodec::AV1) status.codec = proto::VideoCodec::av1;
    }
  }
  co_return status;
}

QCoro::Task<> LiveKitStreamRoom::dispose() {
  if (disposed_) co_return;
  disposed_ = true;
  // link_ is emptied before the wait, so calls that test it meanwhile return at once.
  auto link = std::exchange(link_, nullptr);
  const bool held = std::exchange(holdTaken_, false);
  if (video_) video_->stop();
  video_.reset();
  videoSid_.clear();
  auto alive = alive_;
  if (link) {
    try {
      link->close();
    } catch (const std::exception& error) {
      roomLog().fine("stream room disconnect failed: " + log::errorTypeName(error));
    }
    // If the server has already ended the room, the event has been seen and there is nothing to
    // wait for. Otherwise the event or the time limit, whichever is first, ends the wait.
    if (!disconnected_.done()) {
      auto limit = clock_.start(kDisconnectLimit, [done = disconnected_, alive]() mutable {
        if (*alive) roomLog().fine("stream room: no disconnected event in 3 s");
        done.complete();
      });
      co_await disconnected_.wait();
      if (!*alive) co_return;
    }
    QObject::disconnect(link.get(), nullptr, nullptr, nullptr);
    // The end may have come from inside the link's own event: it goes in a later turn.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [link]() mutable { link.reset(); }, Qt::QueuedConnection);
    link.reset();
  }
  if (sound_) {
    sound_->stopOutput();
    sound_.reset();
  }
  if (held && hold_) hold_->release();
  stopListening();
}

}  // namespace orvel::stream
