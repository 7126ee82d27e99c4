#include "media/x264/live_x264.hpp"

#include <algorithm>
#include <cmath>
#include <new>

extern "C" {
#include <x264.h>
}

namespace orvel::media::x264 {

double nextMakeUp(double makeUp, double made, double given) {
  if (given <= 0) return makeUp;
  if (made < given / 2) return std::max(1.0, (makeUp + 1) / 2);
  const double met = makeUp * given / std::max(made, 1.0);
  return std::clamp((makeUp + met) / 2, 1.0, kMaxMakeUp);
}

struct LiveEncoder::Impl {
  x264_t* encoder = nullptr;
  x264_param_t param{};
  LiveTuning tuning;
  int width = 0;
  int height = 0;
  int kbps = 0;          // the rate asked for
  double makeUp = 1;     // in force
  int windowFrames = 0;  // frames of the current make-up window, their bytes and first time
  double windowBytes = 0;
  std::int64_t windowStart = 0;

  ~Impl() {
    if (encoder) x264_encoder_close(encoder);
  }

  void setRate(x264_param_t& p, int asked, double factor) const {
    const int told = std::max(1, static_cast<int>(asked * factor));
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = told;
    p.rc.i_vbv_max_bitrate = told;
    // x264 takes no buffer below one frame time; so it is never asked for one.
    const double frames = std::max(tuning.bufferFrames, 1.0);
    const double kbit = told * frames * p.i_fps_den / std::max<double>(p.i_fps_num, 1);
    p.rc.i_vbv_buffer_size = std::max(1, static_cast<int>(std::ceil(kbit)));
  }

  int reconfigure(int asked, double factor) {
    x264_param_t next = param;
    setRate(next, asked, factor);
    if (x264_encoder_reconfig(encoder, &next) < 0) return -2;
    param = next;
    kbps = asked;
    makeUp = factor;
    return 0;
  }

  // About half a second of frames: their bytes against the rate asked for over the time they
  // span. By time, not by frames at the nominal rate: x264 budgets each frame a nominal frame
  // time, so a source that gives fewer frames than that would be sent short by as many.
  void noteOutput(int bytes, std::int64_t pts) {
    if (!tuning.makeUp) return;
    const int window = std::max(8, static_cast<int>(param.i_fps_num / param.i_fps_den / 2));
    if (windowFrames >= window) {
      const double nominal = static_cast<double>(windowFrames) * param.i_fps_den / param.i_fps_num;
      const std::int64_t span = pts - windowStart;
      const double spanned = span > 0 ? static_cast<double>(span) / 1e7 : nominal;
      const double next = nextMakeUp(makeUp, windowBytes, kbps * 1000.0 / 8 * spanned);
      windowFrames = 0;
      windowBytes = 0;
      if (std::abs(next - makeUp) >= 0.02) reconfigure(kbps, next);
    }
    if (windowFrames == 0) windowStart = pts;
    windowBytes += bytes;
    ++windowFrames;
  }
};

LiveEncoder::LiveEncoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LiveEncoder::~LiveEncoder() = default;

std::unique_ptr<LiveEncoder> LiveEncoder::open(const LiveOpen& s, const LiveTuning& tuning) {
  if (s.width < 2 || s.height < 2 || (s.width & 1) || (s.height & 1) || s.fpsNum < 1 ||
      s.fpsDen < 1 || s.kbps < 1 || !s.preset || s.threads < 0 || s.keyint < 1) {
    return nullptr;
  }
  auto impl = std::unique_ptr<Impl>(new (std::nothrow) Impl);
  if (!impl) return nullptr;
  impl->tuning = tuning;
  x264_param_t& p = impl->param;
  // An empty preset means x264's defaults; "zerolatency" takes out B-frames and look-ahead.
  if (x264_param_default_preset(&p, s.preset[0] ? s.preset : nullptr, "zerolatency") < 0) {
    return nullptr;
  }
  p.i_width = s.width;
  p.i_height = s.height;
  p.i_csp = X264_CSP_I420;
  p.i_fps_num = static_cast<uint32_t>(s.fpsNum);
  p.i_fps_den = static_cast<uint32_t>(s.fpsDen);
  p.i_timebase_num = 1;
  p.i_timebase_den = 10'000'000;  // picture times are 100 ns units
  // Budgets by the nominal rate: by picture times x264 needs the next picture's time, which
  // without look-ahead it does not have.
  p.b_vfr_input = 0;
  p.i_threads = s.threads;
  p.i_keyint_max = s.keyint;
  p.i_keyint_min = s.keyint;
  if (!tuning.sceneCuts) p.i_scenecut_threshold = 0;
  p.b_intra_refresh = tuning.intraRefresh ? 1 : 0;
  p.b_repeat_headers = s.repeatHeaders ? 1 : 0;
  p.b_annexb = 1;
  p.b_aud = 0;
  p.i_log_level = X264_LOG_NONE;
  impl->kbps = s.kbps;
  impl->setRate(p, s.kbps, 1.0);
  if (x264_param_apply_profile(&p, "high") < 0) return nullptr;
  impl->encoder = x264_encoder_open(&p);
  if (!impl->encoder) return nullptr;
  impl->width = s.width;
  impl->height = s.height;
  return std::unique_ptr<LiveEncoder>(new LiveEncoder(std::move(impl)));
}

int LiveEncoder::setBitrate(int kbps) {
  if (kbps < 1) return -1;
  return impl_->reconfigure(kbps, impl_->makeUp);
}

double LiveEncoder::makeUp() const {
  return impl_->makeUp;
}

int LiveEncoder::encode(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v,
                        int yStride, int uvStride, std::int64_t pts, bool forceKeyframe,
                        std::uint8_t** out, int* keyframe) {
  if (!y || !u || !v || !out || yStride < impl_->width || uvStride < impl_->width / 2) return -1;
  *out = nullptr;
  if (keyframe) *keyframe = 0;
  x264_picture_t in;
  x264_picture_init(&in);
  in.img.i_csp = X264_CSP_I420;
  in.img.i_plane = 3;
  in.img.plane[0] = const_cast<uint8_t*>(y);
  in.img.plane[1] = const_cast<uint8_t*>(u);
  in.img.plane[2] = const_cast<uint8_t*>(v);
  in.img.i_stride[0] = yStride;
  in.img.i_stride[1] = uvStride;
  in.img.i_stride[2] = uvStride;
  in.i_pts = pts;
  in.i_type = forceKeyframe ? X264_TYPE_IDR : X264_TYPE_AUTO;

  x264_nal_t* nals = nullptr;
  int count = 0;
  x264_picture_t pictureOut;
  const int size = x264_encoder_encode(impl_->encoder, &nals, &count, &in, &pictureOut);
  if (size < 0) return -2;
  impl_->noteOutput(size, pts);
  if (size == 0 || count == 0) return 0;
  // x264 keeps the NAL units of one call back to back in its own buffer.
  *out = nals[0].p_payload;
  if (keyframe) *keyframe = pictureOut.b_keyframe ? 1 : 0;
  return size;
}

}  // namespace orvel::media::x264
