/*
 * Turns a track's encoded units into BGRx pictures through a GStreamer pipeline. The reader thread
 * takes units from the track, opens the pipeline at the first one if no codec was given, and
 * pushes them into the appsrc. The appsink's callback passes each decoded sample to `decoded`,
 * which replaces the latest picture under the mutex and then signals it. Teardown runs in the same
 * direction: the reader is joined before the pipeline is stopped and released.
 */
#include "app/voice/picture_decoder.hpp"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>

#include <string>

#include "app/log/logging.hpp"
#include "rtc/media.hpp"

namespace orvel::voice {

namespace {

const log::Logger& pictureLog() {
  static const log::Logger log("voice");
  return log;
}

// A sample mapped for reading, released with the last picture that shows it.
struct MappedSample {
  MappedSample(GstSample* s, GstBuffer* b, GstMapInfo m) : sample(s), buffer(b), map(m) {}
  MappedSample(const MappedSample&) = delete;
  MappedSample& operator=(const MappedSample&) = delete;
  GstSample* sample;
  GstBuffer* buffer;
  GstMapInfo map;
  // The buffer belongs to the sample, so it must be unmapped before the sample's reference is
  // dropped.
  ~MappedSample() {
    gst_buffer_unmap(buffer, &map);
    gst_sample_unref(sample);
  }
};

bool installed(const char* element) {
  GstElementFactory* factory = gst_element_factory_find(element);
  if (!factory) return false;
  gst_object_unref(factory);
  return true;
}

// The decoding part of the pipeline; empty when the codec has no decoder here.
std::string decoderFor(base::EncodedVideoCodec codec) {
  switch (codec) {
    case base::EncodedVideoCodec::VP8:
      return "video/x-vp8 ! vp8dec";
    case base::EncodedVideoCodec::H264:
      // FFmpeg's decoder where it is installed, OpenH264 otherwise.
      return std::string("video/x-h264,stream-format=byte-stream,alignment=au ! h264parse ! ") +
             (installed("avdec_h264") ? "avdec_h264" : "openh264dec");
    default:
      return {};
  }
}

}  // namespace

Picture pictureOf(GstSample* sample) {
  GstCaps* caps = gst_sample_get_caps(sample);
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstVideoInfo info;
  if (!caps || !buffer || !gst_video_info_from_caps(&info, caps)) {
    gst_sample_unref(sample);
    return {};
  }
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    gst_sample_unref(sample);
    return {};
  }
  // From here the shared owner releases the sample; the early returns above had to do it
  // themselves. Copies of the picture share this owner, so the pixels stay mapped until the last
  // copy goes.
  auto mapped = std::make_shared<MappedSample>(sample, buffer, map);
  return Picture{mapped, static_cast<const std::uint8_t*>(mapped->map.data),
                 GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info),
                 GST_VIDEO_INFO_PLANE_STRIDE(&info, 0)};
}

PictureDecoder::PictureDecoder(std::shared_ptr<rtc::RemoteVideoTrack> track,
                               std::optional<base::EncodedVideoCodec> codec)
    : track_(std::move(track)) {
  if (!gst_is_initialized()) gst_init(nullptr, nullptr);
  if (codec) open(*codec);
  // Started last, so a pipeline opened above is complete before the reader looks at `source_`.
  if (track_) reader_ = std::jthread([this](std::stop_token stop) { read(stop); });
}

std::optional<base::EncodedVideoCodec> PictureDecoder::codec() const {
  const int codec = codec_.load();
  if (codec < 0) return std::nullopt;
  return static_cast<base::EncodedVideoCodec>(codec);
}

bool PictureDecoder::open(base::EncodedVideoCodec codec) {
  // Stored before a decoder is looked for: if there is none, `read` does not try again at each
  // unit but drops them, as `source_` stays null.
  codec_ = static_cast<int>(codec);
  const std::string decoder = decoderFor(codec);
  if (decoder.empty()) {
    pictureLog().warning("picture decoder: no decoder for this codec");
    return false;
  }
  GError* error = nullptr;
  // The sink keeps one picture and drops older ones when its consumer lags, and `sync=false` hands
  // pictures over as soon as they are decoded instead of waiting for their timestamps.
  pipeline_ = gst_parse_launch(
      ("appsrc name=src is-live=true format=time do-timestamp=true caps=" + decoder +
       " ! videoconvert ! video/x-raw,format=BGRx "
       "! appsink name=sink max-buffers=1 drop=true sync=false emit-signals=false")
          .c_str(),
      &error);
  if (!pipeline_) {
    pictureLog().warning(std::string("picture decoder: no decoder: ") +
                         (error ? error->message : "?"));
    if (error) g_error_free(error);
    return false;
  }
  // GStreamer can return a pipeline and still set an error, so it is freed on this path too.
  if (error) g_error_free(error);
  source_ = gst_bin_get_by_name(GST_BIN(pipeline_), "src");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline_), "sink");
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = [](GstAppSink* appsink, gpointer self) -> GstFlowReturn {
    if (GstSample* sample = gst_app_sink_pull_sample(appsink))
      static_cast<PictureDecoder*>(self)->decoded(sample);
    return GST_FLOW_OK;
  };
  // The callback gets a bare `this`, so the pipeline must stop before this object goes. It is set
  // before playing starts, so that the first picture finds it.
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, this, nullptr);
  gst_object_unref(sink);
  gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  decoding_ = true;
  return true;
}

void PictureDecoder::stop() {
  // Nothing to join without a track or after an earlier stop, which lets the destructor call this
  // again.
  if (!reader_.joinable()) return;
  reader_.request_stop();
  reader_.join();
}

PictureDecoder::~PictureDecoder() {
  // The reader first, then the decoder's threads: no picture arrives once it goes.
  stop();
  if (pipeline_) {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    if (source_) gst_object_unref(source_);
    gst_object_unref(pipeline_);
  }
}

void PictureDecoder::read(std::stop_token stop) {
  using namespace std::chrono_literals;
  while (!stop.stop_requested()) {
    // The short wait lets the loop notice a stop request even when no units arrive.
    auto unit = track_->nextUnit(100ms);
    if (!unit) {
      if (track_->ended()) return;
      continue;
    }
    if (!unit->bytes) continue;
    if (codec_.load() < 0) open(unit->codec);
    // The pipeline is built for one codec; units of another are dropped.
    if (static_cast<int>(unit->codec) != codec_.load() || !source_) continue;
    if (paused_.load()) {
      // Units dropped during a pause leave later ones without their references, so decoding has to
      // resume at a keyframe.
      awaitKey_ = true;
      continue;
    }
    // A unit after lost media cannot be decoded on its own: the picture waits for a keyframe.
    if (unit->after_gap && !unit->keyframe) awaitKey_ = true;
    if (awaitKey_) {
      if (!unit->keyframe) {
        const auto now = std::chrono::steady_clock::now();
        // Asking is driven by arriving units: after a request at 0 s, units at 0.4 s and 0.9 s are
        // only dropped, and one at 1.1 s asks again.
        if (now - lastAsk_ >= std::chrono::seconds(1)) {
          lastAsk_ = now;
          track_->requestKeyframe();
        }
        continue;
      }
      awaitKey_ = false;
    }
    // The buffer holds the unit's bytes, shared, until the decoder is done with them.
    auto* held = new base::UnitBytes(unit->bytes);
    GstBuffer* buffer = gst_buffer_new_wrapped_full(
        GST_MEMORY_FLAG_READONLY, const_cast<std::uint8_t*>((*held)->data()), (*held)->size(), 0,
        (*held)->size(), held, [](gpointer data) { delete static_cast<base::UnitBytes*>(data); });
    if (!unit->keyframe) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    // The push takes over the buffer, so it is not released here.
    gst_app_src_push_buffer(GST_APP_SRC(source_), buffer);
  }
}

void PictureDecoder::decoded(GstSample* sample) {
  Picture picture = pictureOf(sample);
  if (!picture) return;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mutex_);
    latest_ = std::move(picture);
    recent_.push_back(now);
    while (!recent_.empty() && now - recent_.front() > std::chrono::seconds(1)) recent_.pop_front();
  }
  ++pictures_;
  // Emitted after the lock is released, so a directly connected slot can call `picture()` without
  // deadlock, and after the count has moved.
  emit pictureArrived();
}

void PictureDecoder::setPaused(bool paused) {
  paused_ = paused;
}

Picture PictureDecoder::picture() const {
  std::lock_guard lock(mutex_);
  return latest_;
}

double PictureDecoder::rate() const {
  const auto now = std::chrono::steady_clock::now();
  // Old times are removed only when a picture arrives, so they are filtered again here; otherwise
  // the rate would stay up after the video stops.
  std::lock_guard lock(mutex_);
  double count = 0;
  for (const auto& at : recent_)
    if (now - at <= std::chrono::seconds(1)) ++count;
  return count;
}

}  // namespace orvel::voice
