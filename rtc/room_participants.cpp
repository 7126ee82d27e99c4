/*
 * Turns the server's participant messages into the room's own records, keeps the list of remote
 * participants in step with them and queues events for what changed. Updates come in through
 * applyParticipant, arriving tracks through trackSubscribed, and the caller's wishes through
 * setSubscribed, which moves to the loop thread first. An announcement and the arrival of its
 * track may come in either order: arrived_ remembers the arrival, and whichever comes second marks
 * the publication subscribed. The list and arrived_ change under mutex_, and the events are queued
 * under the same lock, so they follow the order of the changes.
 */
#include <algorithm>

#include "rtc/room_core.hpp"

namespace orvel::rtc {

// --- who is in the room, and the tracks we subscribe to and receive --------------------------

namespace {

// The subscribed mark is not in the message and is left at its default here; applyParticipant
// carries it over from the record it replaces.
TrackPublicationInfo publicationOf(const livekit::TrackInfo& t) {
  TrackPublicationInfo p;
  p.sid = t.sid();
  p.name = t.name();
  p.kind = static_cast<TrackKind>(t.type());
  p.source = static_cast<TrackSource>(t.source());
  p.muted = t.muted();
  p.mime_type = t.mime_type();
  p.width = t.width();
  p.height = t.height();
  return p;
}

std::string subscriptionErrorText(livekit::SubscriptionError e) {
  switch (e) {
    case livekit::SE_CODEC_UNSUPPORTED:
      return "codec unsupported";
    case livekit::SE_TRACK_NOTFOUND:
      return "track not found";
    default:
      return "subscription failed";
  }
}

}  // namespace

ParticipantPermission permissionOf(const livekit::ParticipantInfo& info) {
  ParticipantPermission p;
  // A message without permissions gives the default ones, not the ones known before.
  if (!info.has_permission()) return p;
  p.can_subscribe = info.permission().can_subscribe();
  p.can_publish = info.permission().can_publish();
  p.can_publish_data = info.permission().can_publish_data();
  for (int s : info.permission().can_publish_sources())
    p.can_publish_sources.push_back(static_cast<TrackSource>(s));
  return p;
}

ParticipantInfo participantOf(const livekit::ParticipantInfo& info) {
  ParticipantInfo p;
  p.sid = info.sid();
  p.identity = info.identity();
  p.name = info.name();
  p.metadata = info.metadata();
  p.permission = permissionOf(info);
  for (const auto& t : info.tracks()) p.publications.push_back(publicationOf(t));
  return p;
}

// The posted task holds a shared pointer, so the room outlives the call even if the caller lets go
// of it meanwhile.
void RoomCore::setSubscribed(const std::string& trackSid, bool on) {
  loop_->post([self = shared_from_this(), trackSid, on] {
    if (self->state_ != State::joined && self->state_ != State::reconnecting) return;
    // Kept, to be asked again after a fresh join.
    if (on) {
      self->wanted_.insert(trackSid);
    } else {
      self->wanted_.erase(trackSid);
    }
    livekit::SignalRequest req;
    req.mutable_subscription()->add_track_sids(trackSid);
    req.mutable_subscription()->set_subscribe(on);
    self->send(req);
    // Switching off takes effect here at once, without waiting for the server. Switching on is
    // reported only when the track arrives, through trackSubscribed.
    if (!on) {
      std::lock_guard lock(self->mutex_);
      // Without this the next update of the participant would find the sid in
      // subscribeArrivedLocked and mark the track subscribed again.
      self->arrived_.erase(trackSid);
      for (auto& p : self->remotes_) {
        for (auto& pub : p.publications) {
          if (pub.sid == trackSid && pub.subscribed) {
            pub.subscribed = false;
            self->pushLocked(event::TrackUnsubscribed{p.identity, trackSid});
          }
        }
      }
    }
  });
}

void RoomCore::applyParticipant(const livekit::ParticipantInfo& info) {
  std::lock_guard lock(mutex_);
  // An update about ourselves changes the permission alone, and one that repeats the known
  // permission raises no event.
  if (info.identity() == local_.identity) {
    auto permission = permissionOf(info);
    if (permission != local_.permission) {
      local_.permission = permission;
      pushLocked(event::LocalPermissionChanged{permission});
    }
    return;
  }
  auto it = std::find_if(remotes_.begin(), remotes_.end(),
                         [&](const auto& p) { return p.identity == info.identity(); });
  if (info.state() == livekit::ParticipantInfo::DISCONNECTED) {
    // The sid must match too: when an identity is back under a new sid, a late leave for the old
    // sid must not remove the new entry.
    if (it == remotes_.end() || it->sid != info.sid()) return;
    for (const auto& pub : it->publications) {
      if (pub.subscribed) pushLocked(event::TrackUnsubscribed{it->identity, pub.sid});
      pushLocked(event::TrackUnpublished{it->identity, pub.sid});
    }
    pushLocked(event::ParticipantDisconnected{
        it->identity, it->sid, static_cast<DisconnectReason>(info.disconnect_reason())});
    remotes_.erase(it);
    return;
  }
  auto fresh = participantOf(info);
  if (it == remotes_.end() || it->sid != info.sid()) {
    if (it != remotes_.end()) remotes_.erase(it);  // the same identity joined again
    remotes_.push_back(fresh);
    // The participant is announced without publications because each of them follows as its own
    // TrackPublished.
    auto announced = fresh;
    announced.publications.clear();
    pushLocked(event::ParticipantConnected{announced});
    for (const auto& pub : fresh.publications)
      pushLocked(event::TrackPublished{fresh.identity, pub});
    // This works on the stored copy, not on fresh, so that the subscribed mark stays in the list.
    subscribeArrivedLocked(remotes_.back());
    return;
  }
  // The same session is updated: first the publications that are gone are reported, then the new
  // and changed ones, and only then is the record replaced, since both loops compare against the
  // old one.
  auto& known = *it;
  for (const auto& pub : known.publications) {
    const bool stays = std::any_of(fresh.publications.begin(), fresh.publications.end(),
                                   [&](const auto& f) { return f.sid == pub.sid; });
    if (stays) continue;
    if (pub.subscribed) pushLocked(event::TrackUnsubscribed{known.identity, pub.sid});
    pushLocked(event::TrackUnpublished{known.identity, pub.sid});
  }
  for (auto& pub : fresh.publications) {
    auto old = std::find_if(known.publications.begin(), known.publications.end(),
                            [&](const auto& k) { return k.sid == pub.sid; });
    if (old == known.publications.end()) {
      pushLocked(event::TrackPublished{known.identity, pub});
      continue;
    }
    // The message knows nothing of our subscription, so without this line every update would lose
    // it and a later removal would skip TrackUnsubscribed.
    pub.subscribed = old->subscribed;
    if (pub.muted != old->muted) {
      if (pub.muted) {
        pushLocked(event::TrackMuted{known.identity, pub.sid});
      } else {
        pushLocked(event::TrackUnmuted{known.identity, pub.sid});
      }
    }
  }
  known = std::move(fresh);
  subscribeArrivedLocked(known);
}

// The caller holds mutex_. Publications already marked are skipped, so a repeated update raises no
// second TrackSubscribed.
void RoomCore::subscribeArrivedLocked(ParticipantInfo& p) {
  for (auto& pub : p.publications) {
    if (!pub.subscribed && arrived_.contains(pub.sid)) {
      pub.subscribed = true;
      pushLocked(event::TrackSubscribed{p.identity, pub});
    }
  }
}

void RoomCore::trackSubscribed(const std::string& trackSid) {
  std::lock_guard lock(mutex_);
  // Recorded even when no publication matches yet; applyParticipant looks here once the track is
  // announced.
  arrived_.insert(trackSid);
  for (auto& p : remotes_) {
    for (auto& pub : p.publications) {
      if (pub.sid == trackSid && !pub.subscribed) {
        pub.subscribed = true;
        pushLocked(event::TrackSubscribed{p.identity, pub});
      }
    }
  }
}

void RoomCore::subscriptionFailed(const livekit::SubscriptionResponse& r) {
  std::lock_guard lock(mutex_);
  // Stays empty when no known participant has the track; the failure is reported all the same.
  std::string owner;
  for (const auto& p : remotes_) {
    for (const auto& pub : p.publications) {
      if (pub.sid == r.track_sid()) owner = p.identity;
    }
  }
  pushLocked(event::TrackSubscriptionFailed{owner, r.track_sid(),
                                            redact_(subscriptionErrorText(r.err()))});
}

}  // namespace orvel::rtc
