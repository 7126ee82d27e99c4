/*
 * Builds and runs one GStreamer pipeline that turns a camera into VP8 units for a published track.
 * The source is converted, scaled and brought to one rate once, then a tee feeds an encoder branch
 * per layer and a preview branch behind a valve. Sink callbacks on the streaming threads carry
 * encoded units to source_ and raw pictures to the previews; onUnit also takes keyframe requests
 * and rate targets from source_ back to the encoders. The stopped flag and encoder settings are
 * guarded by mutex_, the previews and the valve by previewMutex_. The callbacks hold raw pointers
 * into the track, so stop() must bring the pipeline down before the track goes.
 */
#include "app/voice/camera_track.hpp"

#include <gst/app/gstappsink.h>
#include <gst/video/video-event.h>

#include <algorithm>
#include <stdexcept>

#include "app/voice/media_hardware.hpp"
#include "base/encoded_unit.hpp"

namespace orvel::voice {

namespace {

// What a failure of the capture says, in the names the call sorts camera failures by.
std::string failureText(GError* error) {
  // A null error, or one without a text, still yields a message to show.
  const std::string message = error && error->message ? error->message : "the camera failed";
  // Codes mean something only within their domain, so the domain is checked first. A busy device
  // with the text "in use" comes out as "NotReadableError: in use"; a code without a case keeps
  // its bare text.
  if (error && error->domain == GST_RESOURCE_ERROR) {
    switch (error->code) {
      case GST_RESOURCE_ERROR_BUSY:
        return "NotReadableError: " + message;
      case GST_RESOURCE_ERROR_NOT_FOUND:
        return "NotFoundError: " + message;
      case GST_RESOURCE_ERROR_NOT_AUTHORIZED:
        return "NotAllowedError: " + message;
      case GST_RESOURCE_ERROR_OPEN_READ:
      case GST_RESOURCE_ERROR_OPEN_READ_WRITE:
        return "TrackStartError: " + message;
      default:
        break;
    }
  }
  return message;
}

// The first error the pipeline posted, or none.
std::optional<std::string> pipelineError(GstElement* pipeline) {
  GstBus* bus = gst_element_get_bus(pipeline);
  // Does not wait: it pops queued messages until it meets an error, discarding the others, and
  // gives null when no error is queued.
  GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
  gst_object_unref(bus);
  if (!message) return std::nullopt;
  GError* error = nullptr;
  gst_message_parse_error(message, &error, nullptr);
  auto text = failureText(error);
  g_clear_error(&error);
  gst_message_unref(message);
  return text;
}

constexpr GstClockTime kStartLimit = 5 * GST_SECOND;

}  // namespace

CameraTrack::CameraTrack(const CameraCaptureOptions& options)
    : options_(options),
      source_(rtc::bridge::VideoTrackSource::create({options.width, options.height}, false)) {
  // The layers' rates are those the publish declares: the publish caps what the capture allows.
  const auto specs = rtc::simulcastLayers(options.width, options.height,
                                          std::min(options.maxBitrate, kCameraPublishBitrate));
  std::vector<rtc::bridge::SourceResolution> sizes;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    // Held by pointer so that each layer keeps its address: the sinks get it as callback data and
    // use it while the pipeline runs.
    auto layer = std::make_unique<Layer>();
    layer->track = this;
    layer->index = i;
    layer->spec = specs[i];
    layer->bitrate = specs[i].max_bitrate;
    layers_.push_back(std::move(layer));
    sizes.push_back({specs[i].width, specs[i].height});
  }
  // A single layer leaves the source without layers, matching onUnit, which then sends through
  // captureEncodedFrame instead of captureLayerFrame.
  if (specs.size() > 1) source_->setLayers(std::move(sizes));
}

CameraTrack::~CameraTrack() {
  stop();
}

std::shared_ptr<CameraTrack> CameraTrack::start(const CameraCaptureOptions& options) {
  // The constructor is private, so make_shared cannot reach it. If a later step throws, the
  // destructor still runs stop() on what has been set up.
  std::shared_ptr<CameraTrack> track(new CameraTrack(options));
  GstElement* source = MediaHardware::shared()->cameraSource(options.deviceId);
  GstElement* convert = gst_element_factory_make("videoconvert", nullptr);
  GstElement* scale = gst_element_factory_make("videoscale", nullptr);
  GstElement* rate = gst_element_factory_make("videorate", nullptr);
  GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
  GstElement* tee = gst_element_factory_make("tee", nullptr);
  GstElement* valve = gst_element_factory_make("valve", nullptr);
  GstElement* previewQueue = gst_element_factory_make("queue", nullptr);
  GstElement* previewConvert = gst_element_factory_make("videoconvert", nullptr);
  GstElement* previewFilter = gst_element_factory_make("capsfilter", nullptr);
  GstElement* previewSink = gst_element_factory_make("appsink", nullptr);
  std::vector<GstElement*> elements = {source,       convert,        scale,         rate,
                                       filter,       tee,            valve,         previewQueue,
                                       previewConvert, previewFilter, previewSink};
  // Each layer: its own thread, size and encoder. A single layer is encoded straight from the
  // capture, as it always was.
  const bool layered = track->layers_.size() > 1;
  struct Branch {
    GstElement* queue = nullptr;
    GstElement* scale = nullptr;
    GstElement* filter = nullptr;
    GstElement* encoder = nullptr;
    GstElement* sink = nullptr;
  };
  std::vector<Branch> branches;
  for (std::size_t i = 0; i < track->layers_.size(); ++i) {
    Branch b;
    if (layered) {
      b.queue = gst_element_factory_make("queue", nullptr);
      b.scale = gst_element_factory_make("videoscale", nullptr);
      b.filter = gst_element_factory_make("capsfilter", nullptr);
    }
    b.encoder = gst_element_factory_make("vp8enc", nullptr);
    b.sink = gst_element_factory_make("appsink", nullptr);
    // Without layers these three stay null and are kept off the list, or the check below would
    // take them for elements that could not be made.
    if (layered)
      for (auto* e : {b.queue, b.scale, b.filter}) elements.push_back(e);
    elements.push_back(b.encoder);
    elements.push_back(b.sink);
    branches.push_back(b);
  }
  if (std::any_of(elements.begin(), elements.end(), [](GstElement* e) { return !e; })) {
    // No bin owns the elements yet, so those that were made are released by hand.
    for (auto* e : elements)
      if (e) gst_object_unref(e);
    throw std::runtime_error("NotReadableError: the video elements are missing");
  }
  // The caps need a whole rate of at least 1: 29.97 becomes 29, and 0.5 becomes 1.
  const int fps = static_cast<int>(std::max(1.0, options.maxFramerate));
  GstCaps* caps = gst_caps_new_simple(
      "video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT,
      static_cast<int>(options.width), "height", G_TYPE_INT, static_cast<int>(options.height),
      "framerate", GST_TYPE_FRACTION, fps, 1, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
  g_object_set(filter, "caps", caps, nullptr);
  gst_caps_unref(caps);
  // Branch i belongs to layer i, lowest first. The last and largest encoder gets two threads and
  // the others one: three layers get 1, 1 and 2, a lone layer gets 2.
  for (std::size_t i = 0; i < branches.size(); ++i) {
    const auto& b = branches[i];
    const auto& spec = track->layers_[i]->spec;
    if (layered) {
      // A layer that falls behind drops its oldest picture rather than hold the others back.
      g_object_set(b.queue, "leaky", 2 /* downstream */, "max-size-buffers", 2u, "max-size-bytes",
                   0u, "max-size-time", static_cast<guint64>(0), nullptr);
      // Format and rate are left out because the filter before the tee has already fixed them.
      GstCaps* size = gst_caps_new_simple(
          "video/x-raw", "width", G_TYPE_INT, static_cast<int>(spec.width), "height", G_TYPE_INT,
          static_cast<int>(spec.height), "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
      g_object_set(b.filter, "caps", size, nullptr);
      gst_caps_unref(size);
    }
    // Real time: no frames held back, every picture out at once, a keyframe only when asked.
    g_object_set(b.encoder, "deadline", static_cast<gint64>(1), "cpu-used", 8, "lag-in-frames", 0,
                 "end-usage", 1 /* CBR */, "target-bitrate",
                 static_cast<gint>(track->layers_[i]->bitrate), "keyframe-max-dist", 100000,
                 "error-resilient", 1, "threads", i + 1 == branches.size() ? 2 : 1, nullptr);
    // With sync off, units go out as soon as they are encoded rather than at their clock time.
    // When the reader falls behind by more than four, the oldest are dropped.
    g_object_set(b.sink, "sync", FALSE, "async", FALSE, "max-buffers", 4u, "drop", TRUE, nullptr);
    // Borrowed: the pipeline owns the encoder, and onUnit reaches it through this pointer.
    track->layers_[i]->encoder = b.encoder;
  }
  // The preview converts on its own thread and keeps only the newest picture, so it never holds
  // the encoder back; closed while nobody previews.
  g_object_set(valve, "drop", TRUE, nullptr);
  g_object_set(previewQueue, "leaky", 2 /* downstream */, "max-size-buffers", 1u, "max-size-bytes",
               0u, "max-size-time", static_cast<guint64>(0), nullptr);
  GstCaps* bgrx = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRx", nullptr);
  g_object_set(previewFilter, "caps", bgrx, nullptr);
  gst_caps_unref(bgrx);
  // With async on, this sink would wait for a first picture that the closed valve does not let
  // through before its state change could complete.
  g_object_set(previewSink, "sync", FALSE, "async", FALSE, "max-buffers", 1u, "drop", TRUE,
               nullptr);
  track->pipeline_ = gst_pipeline_new("orvel-camera");
  track->previewValve_ = valve;
  // The bin takes over the elements, so from here on releasing the pipeline releases them too.
  for (auto* e : elements) gst_bin_add(GST_BIN(track->pipeline_), e);
  bool linked = gst_element_link_many(source, convert, scale, rate, filter, tee, nullptr) &&
                gst_element_link_many(tee, valve, previewQueue, previewConvert, previewFilter,
                                      previewSink, nullptr);
  for (const auto& b : branches) {
    linked = linked && (layered ? gst_element_link_many(tee, b.queue, b.scale, b.filter, b.encoder,
                                                        b.sink, nullptr)
                                : gst_element_link_many(tee, b.encoder, b.sink, nullptr));
  }
  if (!linked) {
    track->stop();
    throw std::runtime_error("NotReadableError: the camera's pictures could not be encoded");
  }
  GstAppSinkCallbacks callbacks{};
  // Runs on the thread that feeds the sink, so layers with their own queues can be in onUnit at
  // the same time. The pulled sample belongs to the callback, which releases it once onUnit is
  // done.
  callbacks.new_sample = [](GstAppSink* appsink, gpointer data) -> GstFlowReturn {
    if (GstSample* sample = gst_app_sink_pull_sample(appsink)) {
      auto* layer = static_cast<Layer*>(data);
      layer->track->onUnit(*layer, sample);
      gst_sample_unref(sample);
    }
    return GST_FLOW_OK;
  };
  // The sink copies the callback struct, so a local one serves all layers. It is set before
  // PLAYING, so the first unit already finds it.
  for (std::size_t i = 0; i < branches.size(); ++i)
    gst_app_sink_set_callbacks(GST_APP_SINK(branches[i].sink), &callbacks,
                               track->layers_[i].get(), nullptr);
  GstAppSinkCallbacks previewCallbacks{};
  // The sample is not released here: onPreview takes it over.
  previewCallbacks.new_sample = [](GstAppSink* appsink, gpointer self) -> GstFlowReturn {
    if (GstSample* sample = gst_app_sink_pull_sample(appsink))
      static_cast<CameraTrack*>(self)->onPreview(sample);
    return GST_FLOW_OK;
  };
  gst_app_sink_set_callbacks(GST_APP_SINK(previewSink), &previewCallbacks, track.get(), nullptr);
  gst_element_set_state(track->pipeline_, GST_STATE_PLAYING);
  GstState state = GST_STATE_NULL;
  // A live source settles with NO_PREROLL, which counts as started. ASYNC means the time limit ran
  // out with the change still under way.
  const auto result = gst_element_get_state(track->pipeline_, &state, nullptr, kStartLimit);
  if (result == GST_STATE_CHANGE_FAILURE || result == GST_STATE_CHANGE_ASYNC) {
    // Read before stop(), which lets go of the pipeline and its bus.
    auto why = pipelineError(track->pipeline_);
    track->stop();
    throw std::runtime_error(why ? *why : "TrackStartError: the camera did not start");
  }
  return track;
}

rtc::LocalTrack CameraTrack::localTrack() const {
  return rtc::localVideoTrack("camera", source_);
}

// Hands one unit to the source, then carries the room's wishes back to the encoders. Units alone
// drive it: a keyframe request waits for the next unit of its own layer, a new rate target for the
// next unit of any layer.
void CameraTrack::onUnit(Layer& layer, GstSample* sample) {
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstMapInfo map;
  if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
  // GStreamer flags units that depend on earlier ones, so a buffer without the flag is a keyframe.
  const bool key = !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  const auto type = key ? base::EncodedFrameType::Key : base::EncodedFrameType::Delta;
  if (layers_.size() > 1) {
    source_->captureLayerFrame(layer.index, static_cast<std::int32_t>(layer.spec.width),
                               static_cast<std::int32_t>(layer.spec.height),
                               base::EncodedVideoCodec::VP8, type, base::monotonicUs(),
                               {map.data, map.size});
  } else {
    source_->captureEncodedFrame(static_cast<std::int32_t>(options_.width),
                                 static_cast<std::int32_t>(options_.height),
                                 base::EncodedVideoCodec::VP8, type, base::monotonicUs(),
                                 {map.data, map.size});
  }
  // The source was given a pointer into the mapped memory, so the unmap has to follow the
  // hand-over.
  gst_buffer_unmap(buffer, &map);
  // Only the top layer counts, so a picture encoded in three layers adds one, not three.
  if (layer.index + 1 == layers_.size()) ++units_;
  // Locked only after the hand-over, so layers do not hold each other up there. From here their
  // threads take turns at the shared bitrates, and once stop() has begun the encoders are left
  // alone.
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  if (source_->takeKeyframeRequest(layer.index)) {
    // The event travels upstream, so it enters at the encoder's source pad. It names no time,
    // which asks for the keyframe as soon as possible.
    GstPad* pad = gst_element_get_static_pad(layer.encoder, "src");
    gst_pad_send_event(pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
    gst_object_unref(pad);
  }
  // The sender's target for the whole track, shared out over the layers, lowest first.
  const auto rateUpdate = source_->takeRateUpdate();
  // A target of zero is passed over, and the encoders keep the rates they had.
  if (rateUpdate.updated && rateUpdate.target_bitrate_bps > 0) {
    std::vector<rtc::SimulcastLayer> specs;
    for (const auto& l : layers_) specs.push_back(l->spec);
    // Each share stays within its layer's rate, whatever the target.
    const auto shares = rtc::splitBitrate(specs, rateUpdate.target_bitrate_bps);
    for (std::size_t i = 0; i < layers_.size(); ++i) {
      auto& l = *layers_[i];
      if (shares[i] == l.bitrate) continue;
      l.bitrate = shares[i];
      g_object_set(l.encoder, "target-bitrate", static_cast<gint>(shares[i]), nullptr);
    }
  }
}

// Owns the sample it is given: each preview gets a reference of its own to release, and the
// original is dropped at the end. Previews run under previewMutex_, so they must not call
// addPreview or removePreview from within.
void CameraTrack::onPreview(GstSample* sample) {
  std::lock_guard lock(previewMutex_);
  for (const auto& [id, preview] : previews_) preview(gst_sample_ref(sample));
  gst_sample_unref(sample);
}

std::uint64_t CameraTrack::addPreview(Preview preview) {
  std::lock_guard lock(previewMutex_);
  // Ids count up and are not reused, so an old id cannot remove a newer preview.
  const std::uint64_t id = nextPreview_++;
  previews_.emplace_back(id, std::move(preview));
  // Only the step from none to one opens the valve. After stop() the valve is null, and a preview
  // is kept but gets no pictures.
  if (previews_.size() == 1 && previewValve_) g_object_set(previewValve_, "drop", FALSE, nullptr);
  return id;
}

void CameraTrack::removePreview(std::uint64_t id) {
  // The same lock onPreview holds while it calls out, so removal waits for a call in progress.
  std::lock_guard lock(previewMutex_);
  std::erase_if(previews_, [id](const auto& entry) { return entry.first == id; });
  if (previews_.empty() && previewValve_) g_object_set(previewValve_, "drop", TRUE, nullptr);
}

void CameraTrack::setPaused(bool paused) {
  std::lock_guard lock(mutex_);
  if (stopped_ || paused == paused_) return;
  paused_ = paused;
  gst_element_set_state(pipeline_, paused ? GST_STATE_NULL : GST_STATE_PLAYING);
}

// Can be called again: the first call takes the pipeline out under the lock, and later ones return
// at once.
void CameraTrack::stop() {
  GstElement* pipeline = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    pipeline = std::exchange(pipeline_, nullptr);
  }
  if (!pipeline) return;
  {
    // Cleared before the pipeline is released, so addPreview and removePreview cannot touch a
    // freed valve.
    std::lock_guard lock(previewMutex_);
    previewValve_ = nullptr;
  }
  // Outside the lock: the last picture's callback may be waiting for it.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
}

}  // namespace orvel::voice
