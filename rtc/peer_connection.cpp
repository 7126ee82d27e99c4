/*
 * Runs the WebRTC side of one room session. Connections are made on first use: one that both sends
 * and receives in single mode, otherwise a publisher and a subscriber. Server messages drive the
 * SDP and candidate exchange, and the replies leave through the send callback. State, candidate
 * and SDP callbacks are posted to the network loop with a weak pointer, so a late one finds the
 * session gone or closed and does nothing. The maps of remote tracks and receive branches are
 * guarded by a mutex; closing ends the tracks once the connections are gone.
 */
#include "rtc/peer_connection.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include "rtc/livekit_room.pb.h"
#include "rtc/network_loop.hpp"
#include "rtc/peer_parts.hpp"
#include "rtc/red_payload.hpp"
#include "rtc/sdp_tracks.hpp"

namespace orvel::rtc {

// --- the session: its connections, the signal messages for them, its end, remote tracks -------

PeerConnections::PeerConnections(std::shared_ptr<NetworkLoop> loop, RtcConfiguration config,
                                 Send send, Log log, bool single)
    : loop_(std::move(loop)),
      config_(std::move(config)),
      send_(std::move(send)),
      log_(std::move(log)),
      single_(single) {}

// The pipelines go first: their last signals reach the books below.
PeerConnections::~PeerConnections() {
  sub_.reset();
  pub_.reset();
}

std::optional<std::string> PeerConnections::engineMissing() {
  ensureGst();
  // This only looks the element up in the registry, without building one. The factory comes with a
  // reference that has to be given back.
  GstElementFactory* factory = gst_element_factory_find("webrtcbin");
  if (!factory)
    return std::string("the WebRTC engine (webrtcbin) cannot be created");
  gst_object_unref(factory);
  return std::nullopt;
}

bool PeerConnections::loopbackOnly() {
  ifaddrs* list = nullptr;
  // If the interfaces cannot be listed, the host is taken to have more than loopback.
  if (getifaddrs(&list) != 0) return false;
  bool other = false;
  for (auto* a = list; a; a = a->ifa_next) {
    // An interface may have no address at all, so the null check comes first. Only IPv4 entries
    // are judged.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    const auto addr = ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
    if ((addr >> 24) != 127) other = true;
  }
  freeifaddrs(list);
  return !other;
}

PeerConnection& PeerConnections::publisher() {
  if (!pub_) {
    // The connection is kept and returned even if it could not be set up, so callers test ok()
    // before using it.
    pub_ = std::make_unique<PeerConnection>(single_ ? "orvel-peer" : "orvel-publisher", config_,
                                            loopbackOnly());
    if (single_ && pub_->ok()) receiveOn(*pub_);
    // weak_from_this needs the session to be held by a shared_ptr already; otherwise the pointer
    // is empty and the callbacks do nothing. The loop is captured as well, so that posting works
    // after the session is gone.
    pub_->onState([weak = weak_from_this(), loop = loop_](GstWebRTCPeerConnectionState st) {
      loop->post([weak, st] {
        if (auto self = weak.lock()) self->onPublisherState(st);
      });
    });
    pub_->onCandidate([weak = weak_from_this(), loop = loop_](std::string json) {
      loop->post([weak, json] {
        auto self = weak.lock();
        // Checked on the loop rather than in the callback, since the session may close while the
        // task waits.
        if (!self || self->closed_) return;
        livekit::SignalRequest req;
        req.mutable_trickle()->set_candidateinit(json);
        req.mutable_trickle()->set_target(livekit::PUBLISHER);
        self->send_(req);
      });
    });
  }
  return *pub_;
}

PeerConnection& PeerConnections::subscriber() {
  if (single_) return publisher();
  if (!sub_) {
    sub_ = std::make_unique<PeerConnection>("orvel-subscriber", config_, loopbackOnly());
    sub_->onState([weak = weak_from_this(), loop = loop_](GstWebRTCPeerConnectionState st) {
      loop->post([weak, st] {
        auto self = weak.lock();
        if (!self || self->closed_) return;
        // Failure is the only subscriber state passed on.
        if (st == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED && self->health_)
          self->health_("the subscriber's connection failed");
      });
    });
    sub_->onCandidate([weak = weak_from_this(), loop = loop_](std::string json) {
      loop->post([weak, json] {
        auto self = weak.lock();
        if (!self || self->closed_) return;
        livekit::SignalRequest req;
        req.mutable_trickle()->set_candidateinit(json);
        req.mutable_trickle()->set_target(livekit::SUBSCRIBER);
        self->send_(req);
      });
    });
    if (sub_->ok()) receiveOn(*sub_);
  }
  return *sub_;
}

PeerConnection* PeerConnections::receiving() const {
  // Null until that connection exists; unlike subscriber(), this never creates it.
  return single_ ? pub_.get() : sub_.get();
}

void PeerConnections::receiveOn(PeerConnection& pc) {
  // Setting this by signal also covers the transceivers the engine creates itself from a remote
  // description. It lets the receiver ask for lost packets again.
  g_signal_connect(pc.webrtc(), "on-new-transceiver",
                   G_CALLBACK(+[](GstElement*, GstWebRTCRTPTransceiver* t, gpointer) {
                     g_object_set(t, "do-nack", TRUE, nullptr);
                   }),
                   nullptr);
  pc.measureJitterBuffers();
  struct Hook {
    PeerConnections* self;
    PeerConnection* pc;
  };
  g_signal_connect_data(
      pc.webrtc(), "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer data) {
        // Sink pads carry what we send, and in single mode they appear on this same element, so
        // only source pads are received streams.
        if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
        auto* hook = static_cast<Hook*>(data);
        hook->self->onReceivePad(*hook->pc, pad);
      }),
      new Hook{this, &pc}, [](gpointer data, GClosure*) { delete static_cast<Hook*>(data); },
      GConnectFlags{});
  // A stream the engine ends takes its branch along.
  g_signal_connect(pc.webrtc(), "pad-removed",
                   G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer self) {
                     if (GST_PAD_DIRECTION(pad) == GST_PAD_SRC)
                       static_cast<PeerConnections*>(self)->onReceivePadGone(pad);
                   }),
                   this);
}

void PeerConnections::mapRemoteTracks(const std::map<std::string, std::string>& tracks) {
  for (const auto& [mid, sid] : tracks) {
    auto& known = subscriberMids_[mid];
    // Later descriptions repeat sections already known; without this skip each repeat would
    // announce its track again.
    if (known == sid) continue;
    // A first mapping, say "0" to A, is only announced. If "0" later names B, the branches already
    // on it are moved to B before B is announced.
    const bool moved = !known.empty();
    known = sid;
    if (moved) {
      // The section keeps its stream: what comes on it now is the other track's.
      std::vector<std::shared_ptr<ReceiveBranch>> on;
      {
        std::lock_guard lock(mutex_);
        auto [from, to] = branches_.equal_range(mid);
        for (auto it = from; it != to; ++it)
          if (auto b = it->second.lock()) on.push_back(std::move(b));
      }
      for (auto& b : on) {
        b->retarget(*this, sid);
        std::lock_guard lock(mutex_);
        b->sid = sid;
      }
      log_(LogLevel::debug, "receive section given to another track", {{"mid", mid}, {"track", sid}});
    }
    if (trackArrived_) trackArrived_(sid);
  }
}

void PeerConnections::handle(const livekit::SignalResponse& r) {
  using M = livekit::SignalResponse;
  if (closed_) return;
  switch (r.message_case()) {
    case M::kTrackPublished: {
      // The server echoes our cid, which finds the waiting publish. Its sid is stored before
      // negotiation starts; an unknown cid is ignored.
      auto it = published_.find(r.track_published().cid());
      if (it == published_.end()) return;
      it->second->sid = r.track_published().track().sid();
      negotiate();
      break;
    }
    case M::kRequestResponse:
      if (r.request_response().reason() != livekit::RequestResponse_Reason_OK)
        refused(r.request_response().message());
      break;
    case M::kTrackUnpublished: {
      auto [from, to] = unpublishing_.equal_range(r.track_unpublished().track_sid());
      // Several callers may wait on the same track, and each gets its answer; no value means
      // success, where close() hands over an error text.
      for (auto it = from; it != to; ++it) it->second->set_value(std::nullopt);
      unpublishing_.erase(from, to);
      break;
    }
    case M::kMediaSectionsRequirement: {
      if (!single_) return;
      const auto& need = r.media_sections_requirement();
      // The counts add up rather than replace: two requests for 2 videos leave 4 wanted.
      wantAudios_ += static_cast<int>(need.num_audios());
      wantVideos_ += static_cast<int>(need.num_videos());
      log_(LogLevel::debug, "receive sections asked",
           {{"audio", std::to_string(need.num_audios())},
            {"video", std::to_string(need.num_videos())}});
      if (publisher().ok()) negotiate();
      break;
    }
    case M::kAnswer: {
      if (!pub_) return;
      auto sdp = r.answer().sdp();
      const auto red = takeRedFromAnswer(sdp);
      for (auto& [cid, e] : published_) {
        // A track whose section is not in the answer's list has redundancy switched off, and a
        // later answer can switch it on again.
        if (e->red) e->red->store(std::find(red.begin(), red.end(), e->mid) != red.end());
      }
      // The sections the server sends us on: the answer names each one's track; an msid that
      // names it too serves where the map is silent.
      const std::map<std::string, std::string> named(r.answer().mid_to_track_id().begin(),
                                                     r.answer().mid_to_track_id().end());
      if (single_) {
        auto tracks = sectionTrackIds(sdp);
        // The answer's own map overrides the msid: if the msid puts section "1" on A and the map
        // says B, B wins.
        for (const auto& [mid, sid] : named) tracks[mid] = sid;
        mapRemoteTracks(tracks);
      }
      pub_->setRemote(
          GST_WEBRTC_SDP_TYPE_ANSWER, sdp,
          [weak = weak_from_this(), loop = loop_] {
            loop->post([weak] {
              if (auto self = weak.lock()) self->onAnswered();
            });
          },
          named);
      break;
    }
    case M::kOffer: {
      if (single_) {
        // We are the only offerer on the one connection.
        log_(LogLevel::warn, "the server sent an offer on the single peer connection; ignored", {});
        return;
      }
      auto& pc = subscriber();
      if (!pc.ok()) return;
      // Redundant sound offered is taken: the engine unwraps it before the decoder.
      auto red = redInOffer(r.offer().sdp());
      // Tracks in new sections are subscribed from here on (the server tells the publisher).
      mapRemoteTracks(sectionTrackIds(r.offer().sdp()));
      // The steps form a chain: the offer is applied, then the answer is created, then it is sent,
      // with a hop to the loop after each of the first two. The offer's id goes back with the
      // answer so that the two can be paired.
      pc.setRemote(GST_WEBRTC_SDP_TYPE_OFFER, r.offer().sdp(),
                   [weak = weak_from_this(), loop = loop_, id = r.offer().id(), red] {
                     loop->post([weak, loop, id, red] {
                       auto self = weak.lock();
                       // Closing resets the subscriber, so it has to be looked at again after the
                       // hop.
                       if (!self || self->closed_ || !self->sub_) return;
                       self->sub_->createAnswer(
                           [weak, loop, id](std::string sdp) {
                             loop->post([weak, sdp, id] {
                               auto self = weak.lock();
                               // An empty text means no answer was made, so nothing is sent.
                               if (!self || self->closed_ || sdp.empty()) return;
                               livekit::SignalRequest req;
                               req.mutable_answer()->set_type("answer");
                               req.mutable_answer()->set_sdp(sdp);
                               req.mutable_answer()->set_id(id);
                               self->send_(req);
                             });
                           },
                           [red](std::string& sdp) { addRedToAnswer(sdp, red); });
                     });
                   });
      break;
    }
    case M::kTrickle: {
      auto& t = r.trickle();
      // subscriber() is the one connection in single mode, whatever the target says.
      auto& pc = t.target() == livekit::SUBSCRIBER ? subscriber() : publisher();
      if (pc.ok()) pc.addCandidate(t.candidateinit());
      break;
    }
    default:
      break;
  }
}

void PeerConnections::close() {
  if (closed_) return;
  // Set before anything is taken down, so that a nested call or a task already posted turns back
  // at its own check.
  closed_ = true;
  if (estimate_) {
    // Destroying takes the source off its context; the unref then gives up the reference held
    // here.
    g_source_destroy(estimate_);
    g_source_unref(estimate_);
    estimate_ = nullptr;
  }
  // Live publishes join the retired ones so that one loop releases both.
  for (auto& [cid, e] : published_) retired_.push_back(e);
  published_.clear();
  for (auto& e : retired_) {
    // Sources are cut off first, so no captured frame reaches a connection that is being torn
    // down.
    if (e->track.video) e->track.video->setSink(nullptr);
    if (e->track.audio) e->track.audio->setSink(nullptr);
    if (!e->answered) {
      // The flag keeps a publish from being settled twice.
      e->answered = true;
      settle(*e, std::string("could not publish: the room closed"));
    }
    if (e->transceiver) gst_object_unref(e->transceiver);
    if (e->webrtcPad) gst_object_unref(e->webrtcPad);
    e->transceiver = nullptr;
    e->webrtcPad = nullptr;
  }
  retired_.clear();
  for (auto& [sid, done] : unpublishing_) done->set_value("the room closed");
  unpublishing_.clear();
  {
    std::lock_guard lock(mutex_);
    branches_.clear();
  }
  // The mutex is not held here: stopping a pipeline can fire pad-removed, which calls back into
  // this object.
  pub_.reset();
  sub_.reset();
  std::lock_guard lock(mutex_);
  // The tracks end only after the connections that feed them are gone. Tracks a newer session has
  // adopted are no longer in these maps and keep running, so adoption has to come before close().
  for (auto& [sid, t] : remoteVideo_) t->end();
  for (auto& [sid, t] : remoteAudio_) t->end();
}

void PeerConnections::adoptRemoteTracks(PeerConnections& old) {
  std::map<std::string, std::shared_ptr<RemoteVideoTrack>> video;
  std::map<std::string, std::shared_ptr<RemoteAudioTrack>> audio;
  {
    std::lock_guard lock(old.mutex_);
    // Swapping the maps out under the old session's lock and merging them later under our own
    // means the two mutexes are never held together.
    video.swap(old.remoteVideo_);
    audio.swap(old.remoteAudio_);
  }
  // From here on, the reader's keyframe requests go to this session.
  for (auto& [sid, t] : video) t->setOwner(weak_from_this());
  std::lock_guard lock(mutex_);
  // Where both sessions know a sid, merge keeps the entry already here.
  remoteVideo_.merge(video);
  remoteAudio_.merge(audio);
}

std::shared_ptr<RemoteVideoTrack> PeerConnections::remoteVideo(const std::string& track_sid) {
  std::lock_guard lock(mutex_);
  // The lookup inserts an empty entry that is filled at once, so a reader may ask for a track
  // before its media arrives and later callers get the same object.
  auto& t = remoteVideo_[track_sid];
  if (!t) t = std::make_shared<RemoteVideoTrack>(track_sid, weak_from_this());
  return t;
}

std::shared_ptr<RemoteAudioTrack> PeerConnections::remoteAudio(const std::string& track_sid) {
  std::lock_guard lock(mutex_);
  auto& t = remoteAudio_[track_sid];
  if (!t) t = std::make_shared<RemoteAudioTrack>(track_sid);
  return t;
}

}  // namespace orvel::rtc
