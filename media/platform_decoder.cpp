/*
 * Turns H.264 and AV1 access units into tightly packed NV12 pictures on the CPU.
 * openPlatformDecoder picks libavcodec or dav1d and hands the new context to a decoder object that
 * frees it. feedInput copies the unit into a library buffer, sends it, and drains the pictures
 * that are ready, which may be none. Each picture is copied out of the library's memory before its
 * reference is dropped, so results outlive the decoder. The H.264 decoder follows the stream's
 * size, while the AV1 decoder cuts pictures to the size it was opened with.
 */
#include "media/platform_decoder.hpp"

#include <dav1d/dav1d.h>
#include <libyuv/convert_from.h>
#include <libyuv/planar_functions.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include "base/log.hpp"

namespace orvel::media {

using base::Error;
using base::Result;

namespace {

std::string avError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// The bytes are moved, not copied, and become const, so several holders can share a plane without
// locking.
std::shared_ptr<const Bytes> planeOf(Bytes bytes) {
  return std::make_shared<const Bytes>(std::move(bytes));
}

// Decoders take a few threads each, never more than the machine has.
int decoderThreads() {
  // hardware_concurrency may return 0 when the count is unknown, which is taken as 1. Two cores
  // give 2 threads, sixteen give 4.
  const unsigned n = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(n == 0 ? 1u : n, 1u, 4u));
}

// Owns the codec context, one packet and one frame. The packet and frame are reused for every
// unit, so each must be unreferenced before it is filled again.
class AvcodecH264Decoder final : public PlatformDecoder {
 public:
  AvcodecH264Decoder(AVCodecContext* context, std::uint32_t width, std::uint32_t height)
      : PlatformDecoder(DecoderCodec::h264, width, height), context_(context) {}
  // The libav free functions accept null, so this also works for an object whose frame or packet
  // could not be allocated.
  ~AvcodecH264Decoder() override {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&context_);
  }

  // The frame and packet are allocated by the member initialisers, which can't report failure, so
  // openPlatformDecoder asks here before it hands the decoder out.
  bool ready() const { return frame_ && packet_; }

  Result<std::vector<Nv12Picture>> feedInput(ByteView unit, std::int64_t timestamp) override {
    std::vector<Nv12Picture> pictures;
    // The parser reads a little past the end: the copy carries the padding it may touch.
    if (av_new_packet(packet_, static_cast<int>(unit.size())) < 0) {
      return Error{"av_new_packet: out of memory"};
    }
    // An empty view may have a null pointer, which memcpy must not get even for zero bytes.
    if (!unit.empty()) std::memcpy(packet_->data, unit.data(), unit.size());
    packet_->pts = timestamp;
    int rc = avcodec_send_packet(context_, packet_);
    // EAGAIN means the decoder wants its finished pictures read first and has not taken the
    // packet. After the drain the same packet is sent again, and the pictures taken out so far
    // stay at the front of the result.
    if (rc == AVERROR(EAGAIN)) {
      if (auto drained = drain(pictures); !drained) return Error{drained.error()};
      rc = avcodec_send_packet(context_, packet_);
    }
    // The decoder holds its own reference to what it accepted, so the packet is released here
    // before the result is checked, on success and failure alike.
    av_packet_unref(packet_);
    if (rc < 0) return Error{"avcodec_send_packet: " + avError(rc)};
    if (auto drained = drain(pictures); !drained) return Error{drained.error()};
    return pictures;
  }

 private:
  // Receives until the library has no more output. EAGAIN is the normal end and means that more
  // input is needed; pictures are appended, so feedInput can drain twice into one vector.
  base::Status drain(std::vector<Nv12Picture>& pictures) {
    for (;;) {
      const int rc = avcodec_receive_frame(context_, frame_);
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return base::done();
      if (rc < 0) return Error{"avcodec_receive_frame: " + avError(rc)};
      auto picture = convert();
      // convert has copied the pixels by now, so the frame can go back to the library before the
      // result is checked, and a failed conversion doesn't keep it.
      av_frame_unref(frame_);
      if (!picture) return Error{picture.error()};
      // The picture's own size is the display size: a stream change shows in every frame.
      width_ = picture.value().width;
      height_ = picture.value().height;
      pictures.push_back(picture.take());
    }
  }

  Result<Nv12Picture> convert() {
    const auto w = static_cast<std::uint32_t>(frame_->width);
    const auto h = static_cast<std::uint32_t>(frame_->height);
    if (w == 0 || h == 0) return Error{"empty NV12 picture"};
    const auto format = static_cast<AVPixelFormat>(frame_->format);
    // Both formats have the same planes and differ only in the colour range they signal, so one
    // conversion serves both.
    if (format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P) {
      // An odd height rounds up: 1081 luma rows have 541 chroma rows. The sizes passed on are
      // stride times rows, including the padding at the end of each row.
      const std::uint32_t ch = (h + 1) / 2;
      return i420ToNv12(frame_->data[0], std::size_t(frame_->linesize[0]) * h,
                        static_cast<std::uint32_t>(frame_->linesize[0]), frame_->data[1],
                        std::size_t(frame_->linesize[1]) * ch, frame_->data[2],
                        std::size_t(frame_->linesize[2]) * ch,
                        static_cast<std::uint32_t>(frame_->linesize[1]), w, h);
    }
    if (format == AV_PIX_FMT_NV12) {
      const std::uint32_t ch = (h + 1) / 2;
      Bytes y(std::size_t{w} * h);
      // Each U and V pair covers two columns, so an odd width still gets a full last pair: a 5×3
      // picture needs 2 rows of 6 bytes.
      Bytes uv(std::size_t{ch} * ((w + 1) / 2) * 2);
      libyuv::CopyPlane(frame_->data[0], frame_->linesize[0], y.data(), static_cast<int>(w),
                        static_cast<int>(w), static_cast<int>(h));
      libyuv::CopyPlane(frame_->data[1], frame_->linesize[1], uv.data(),
                        static_cast<int>((w + 1) / 2 * 2), static_cast<int>((w + 1) / 2 * 2),
                        static_cast<int>(ch));
      return Nv12Picture{planeOf(std::move(y)), planeOf(std::move(uv)), w, h};
    }
    // Other formats, such as 10-bit or 4:2:2, are refused by name. The name lookup returns null
    // for a format it doesn't know.
    return Error{std::string("decoded picture is ") +
                 (av_get_pix_fmt_name(format) ? av_get_pix_fmt_name(format) : "unknown") +
                 ", not NV12"};
  }

  AVCodecContext* context_;
  AVFrame* frame_ = av_frame_alloc();
  AVPacket* packet_ = av_packet_alloc();
};

// Owns the dav1d context. Unlike the H.264 decoder it never changes width_ and height_, because
// convert uses them as the limit for each picture.
class Dav1dDecoder final : public PlatformDecoder {
 public:
  Dav1dDecoder(Dav1dContext* context, std::uint32_t width, std::uint32_t height)
      : PlatformDecoder(DecoderCodec::av1, width, height), context_(context) {}
  ~Dav1dDecoder() override { dav1d_close(&context_); }

  Result<std::vector<Nv12Picture>> feedInput(ByteView unit, std::int64_t timestamp) override {
    std::vector<Nv12Picture> pictures;
    // The result has at least two bytes even for an empty unit, so the library is never asked for
    // a zero-sized buffer.
    const Bytes fed = av1WithTemporalDelimiter(unit);
    Dav1dData data{};
    std::uint8_t* buffer = dav1d_data_create(&data, fed.size());
    if (!buffer) return Error{"dav1d_data_create: out of memory"};
    std::memcpy(buffer, fed.data(), fed.size());
    data.m.timestamp = timestamp;
    // dav1d reduces data.sz as it takes the bytes, and the loop ends once the whole unit has gone
    // in.
    while (data.sz > 0) {
      const int rc = dav1d_send_data(context_, &data);
      if (rc == DAV1D_ERR(EAGAIN)) {
        // Full: take pictures out first, then the rest of the unit goes in.
        if (auto drained = drain(pictures); !drained) {
          // Data the library hasn't taken still belongs to this function, so each error exit of
          // the loop must release it.
          dav1d_data_unref(&data);
          return Error{drained.error()};
        }
        continue;
      }
      if (rc < 0) {
        dav1d_data_unref(&data);
        return Error{"dav1d_send_data: " + std::string(std::strerror(-rc))};
      }
    }
    if (auto drained = drain(pictures); !drained) return Error{drained.error()};
    return pictures;
  }

 private:
  base::Status drain(std::vector<Nv12Picture>& pictures) {
    for (;;) {
      Dav1dPicture picture{};
      const int rc = dav1d_get_picture(context_, &picture);
      if (rc == DAV1D_ERR(EAGAIN)) return base::done();
      if (rc < 0) return Error{"dav1d_get_picture: " + std::string(std::strerror(-rc))};
      auto converted = convert(picture);
      // The picture refers to the decoder's own memory. convert has made its copy, so the
      // reference is dropped before the result is checked.
      dav1d_picture_unref(&picture);
      if (!converted) return Error{converted.error()};
      pictures.push_back(converted.take());
    }
  }

  // Cut to the size the decoder was opened for.
  Result<Nv12Picture> convert(const Dav1dPicture& picture) {
    // Higher bit depths store two bytes a sample, and other layouts have different chroma planes
    // or none, so the byte-wise I420 conversion below would misread them.
    if (picture.p.layout != DAV1D_PIXEL_LAYOUT_I420 || picture.p.bpc != 8) {
      return Error{"decoded picture is not 8-bit 4:2:0"};
    }
    // A decoded picture of 1920×1088 from a decoder opened for 1920×1080 gives 1080 rows; a
    // smaller picture keeps its own size.
    const std::uint32_t w = std::min(static_cast<std::uint32_t>(picture.p.w), width_);
    const std::uint32_t h = std::min(static_cast<std::uint32_t>(picture.p.h), height_);
    if (w == 0 || h == 0) return Error{"empty NV12 picture"};
    const auto yStride = static_cast<std::uint32_t>(picture.stride[0]);
    const auto uvStride = static_cast<std::uint32_t>(picture.stride[1]);
    // The plane sizes come from the full decoded height, not the cut one, as they describe the
    // memory that may be read: 1088 luma rows go with 544 chroma rows.
    const std::size_t ph = static_cast<std::size_t>(picture.p.h);
    const std::size_t pch = (ph + 1) / 2;
    return i420ToNv12(static_cast<const std::uint8_t*>(picture.data[0]), yStride * ph, yStride,
                      static_cast<const std::uint8_t*>(picture.data[1]), uvStride * pch,
                      static_cast<const std::uint8_t*>(picture.data[2]), uvStride * pch,
                      uvStride, w, h);
  }

  Dav1dContext* context_;
};

}  // namespace

Bytes av1WithTemporalDelimiter(ByteView unit) {
  Bytes out;
  // Bits 3 to 6 of an AV1 OBU header hold the type, and type 2 is the temporal delimiter: 2
  // shifted left by 3 is 0x10. A unit that starts with 0x0A masks to 0x08 and gets the prefix, one
  // that starts with 0x12 stays as it is. The prefix is that header with its size flag set, then a
  // size of zero.
  if (unit.empty() || (unit[0] & 0x78) != 0x10) {
    out.reserve(unit.size() + 2);
    out.push_back(0x12);
    out.push_back(0x00);
  }
  out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

Result<Nv12Picture> copyNv12Picture(const std::uint8_t* source, std::size_t length,
                                    std::uint32_t stride, std::uint32_t chroma_row,
                                    std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return Error{"empty NV12 picture"};
  // Rows and pairs round up for odd sizes. The last chroma row needs no padding after it: a 6×4
  // picture at stride 8 with chroma from row 4 has 2 chroma rows of 6 bytes and needs 8·4 + 8·1 +
  // 6 = 46 bytes.
  const std::uint64_t rows = (std::uint64_t{height} + 1) / 2;
  const std::uint64_t rowBytes = 2 * ((std::uint64_t{width} + 1) / 2);
  // Every factor fits 32 bits, so the products fit 64; only the size_t conversion can overflow.
  const std::uint64_t needed =
      std::uint64_t{stride} * chroma_row + std::uint64_t{stride} * (rows - 1) + rowBytes;
  if (needed > std::numeric_limits<std::size_t>::max()) return Error{"NV12 size overflows"};
  // chroma_row may be larger than the height, as when luma is stored in 1088 rows for a picture of
  // 1080, but a smaller one would put chroma inside the luma.
  if (chroma_row < height || stride < width || length < needed) {
    return Error{"NV12 buffer of " + std::to_string(length) + " bytes is short for " +
                 std::to_string(width) + "×" + std::to_string(height) + " at stride " +
                 std::to_string(stride)};
  }
  Bytes y(std::size_t{width} * height);
  Bytes uv(static_cast<std::size_t>(rows * rowBytes));
  // Copying row by row leaves out the stride padding and any spare rows between luma and chroma.
  for (std::uint32_t i = 0; i < height; ++i) {
    std::memcpy(y.data() + std::size_t{i} * width, source + std::size_t{stride} * i, width);
  }
  for (std::uint64_t j = 0; j < rows; ++j) {
    std::memcpy(uv.data() + j * rowBytes, source + std::size_t{stride} * (chroma_row + j),
                static_cast<std::size_t>(rowBytes));
  }
  return Nv12Picture{planeOf(std::move(y)), planeOf(std::move(uv)), width, height};
}

// Width and height must be above zero, since height - 1 is unsigned and would wrap; both decoders
// turn empty pictures away before they call this. There is no error result, so short planes give a
// picture that is partly zero.
Nv12Picture i420ToNv12(const std::uint8_t* y, std::size_t y_size, std::uint32_t y_stride,
                       const std::uint8_t* u, std::size_t u_size, const std::uint8_t* v,
                       std::size_t v_size, std::uint32_t uv_stride, std::uint32_t width,
                       std::uint32_t height) {
  const std::uint32_t halfWidth = (width + 1) / 2;
  const std::uint32_t halfHeight = (height + 1) / 2;
  Bytes yPlane(std::size_t{width} * height, 0);
  Bytes uvPlane(std::size_t{halfHeight} * halfWidth * 2, 0);
  // Only the width counts in the last row: 4 rows of 6 bytes at stride 8 fit in 8·3 + 6 = 30
  // bytes.
  const bool yInside = std::size_t{y_stride} * (height - 1) + width <= y_size;
  const bool uvInside = std::size_t{uv_stride} * (halfHeight - 1) + halfWidth <= u_size &&
                        std::size_t{uv_stride} * (halfHeight - 1) + halfWidth <= v_size;
  // libyuv doesn't know the plane sizes, so it gets the job only when the last row of all three
  // planes lies inside its buffer and no stride is shorter than its row.
  if (yInside && uvInside && y_stride >= width && uv_stride >= halfWidth) {
    libyuv::I420ToNV12(y, static_cast<int>(y_stride), u, static_cast<int>(uv_stride), v,
                       static_cast<int>(uv_stride), yPlane.data(), static_cast<int>(width),
                       uvPlane.data(), static_cast<int>(halfWidth * 2), static_cast<int>(width),
                       static_cast<int>(height));
  } else {
    for (std::uint32_t i = 0; i < height; ++i) {
      const std::size_t at = std::size_t{y_stride} * i;
      // With 20 bytes, stride 8 and width 6, rows 0 and 1 end at 6 and 14 and are copied, while
      // row 2 would end at 22 and stays zero.
      if (at + width <= y_size) std::memcpy(yPlane.data() + std::size_t{i} * width, y + at, width);
    }
    for (std::uint32_t j = 0; j < halfHeight; ++j) {
      const std::size_t at = std::size_t{uv_stride} * j;
      // U and V are interleaved, so a row that is short in either plane is left zero in both.
      if (at + halfWidth > u_size || at + halfWidth > v_size) continue;
      std::uint8_t* row = uvPlane.data() + std::size_t{j} * halfWidth * 2;
      for (std::uint32_t k = 0; k < halfWidth; ++k) {
        row[2 * k] = u[at + k];
        row[2 * k + 1] = v[at + k];
      }
    }
  }
  return Nv12Picture{planeOf(std::move(yPlane)), planeOf(std::move(uvPlane)), width, height};
}

Result<std::unique_ptr<PlatformDecoder>> openPlatformDecoder(DecoderCodec codec,
                                                             std::uint32_t width,
                                                             std::uint32_t height) {
  std::unique_ptr<PlatformDecoder> decoder;
  if (codec == DecoderCodec::h264) {
    const AVCodec* found = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!found) return Error{"no H.264 decoder on this PC"};
    AVCodecContext* context = avcodec_alloc_context3(found);
    if (!context) return Error{"avcodec_alloc_context3: out of memory"};
    // The size is only a starting value; the decoder replaces it with the one in the stream's
    // parameter sets.
    context->width = static_cast<int>(width);
    context->height = static_cast<int>(height);
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // Slices in parallel: frame threads would hold pictures back.
    context->thread_type = FF_THREAD_SLICE;
    context->thread_count = decoderThreads();
    if (const int rc = avcodec_open2(context, found, nullptr); rc < 0) {
      // No decoder object owns the context yet, so it is freed by hand. From the construction
      // below its destructor does that, also on the ready() failure.
      avcodec_free_context(&context);
      return Error{"avcodec_open2: " + avError(rc)};
    }
    auto h264 = std::make_unique<AvcodecH264Decoder>(context, width, height);
    if (!h264->ready()) return Error{"av_frame_alloc: out of memory"};
    decoder = std::move(h264);
  } else {
    Dav1dSettings settings;
    dav1d_default_settings(&settings);
    settings.n_threads = decoderThreads();
    settings.max_frame_delay = 1;  // a picture per unit, nothing held back
    // Without a callback dav1d prints nothing, and failures are reported through return codes
    // alone.
    settings.logger.callback = nullptr;
    Dav1dContext* context = nullptr;
    if (const int rc = dav1d_open(&context, &settings); rc < 0 || !context) {
      return Error{"dav1d_open: " + std::string(std::strerror(-rc))};
    }
    decoder = std::make_unique<Dav1dDecoder>(context, width, height);
  }
  // No unit has been fed yet, so the logged size is the requested one, and aligned_w and aligned_h
  // repeat it.
  base::logEvent(base::LogLevel::info, kPlatformDecodeTarget, "Media Foundation decoder open",
                 {{"codec", decoderCodecLabel(codec)},
                  {"on_gpu", false},
                  {"width", width},
                  {"height", height},
                  {"aligned_w", width},
                  {"aligned_h", height}});
  return decoder;
}

}  // namespace orvel::media
