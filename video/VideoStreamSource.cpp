/*
 * Supplies RGB pictures from a live VID stream, from one constant byte value, or from a raw file.
 * For the stream, getFrame and viewFrame both go through read, which takes a buffer, converts it
 * and gives it back. m_tempBuffer keeps the RGB form of the delivered picture and is converted
 * anew only after setDirty, so reads at the stream's own size share one conversion and differ just
 * in the turn applied. Other sizes are cropped and scaled straight from the YUV data. A stream set
 * up with a quarter turn delivers width and height swapped, which decides the sizes and turns used
 * throughout.
 */
#include "video/VideoStreamSource.h"

#include <libyuv.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "video/imgconverter.h"

std::unique_ptr<VideoStreamSource> g_videoStreamSource;

namespace {

const char kCtorPrefix[] = "VideoStreamSource::VideoStreamSource error :";

// Clears the error after copying its text, so the same variable is null again and can go into the
// next call.
std::string takeMessage(GError** error) {
  std::string text = (error && *error && (*error)->message) ? (*error)->message : "unknown error";
  g_clear_error(error);
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------
// VideoStreamSource

VideoStreamSource::VideoStreamSource(int streamHeight, int streamWidth, int rotation)
    : m_streamHeight(streamHeight), m_streamWidth(streamWidth), m_streamRotation(rotation) {
  // The byte count is the same for a turned stream, since only width and height change places.
  // With a size that is not positive the buffer stays empty, which viewFrame tests for.
  if (streamHeight > 0 && streamWidth > 0)
    m_tempBuffer.assign(static_cast<size_t>(streamHeight) * streamWidth * 3, 0);

  // The destructor does not run for an object whose constructor throws, so the stream has to be
  // released here before the throw.
  auto fail = [this](const char* what, GError** error) {
    const std::string text = std::string(kCtorPrefix) + what + takeMessage(error);
    syslog(LOG_ERR, "%s", text.c_str());
    if (m_vdoStream) {
      g_object_unref(m_vdoStream);
      m_vdoStream = nullptr;
    }
    throw std::runtime_error(text);
  };

  GError* error = nullptr;
  VidMap* settings = vid_map_new();
  vid_map_set_uint32(settings, "channel", 1);
  vid_map_set_uint32(settings, "format", VID_FORMAT_YUV);
  vid_map_set_uint32(settings, "width", static_cast<guint32>(streamWidth));
  vid_map_set_uint32(settings, "height", static_cast<guint32>(streamHeight));
  vid_map_set_uint32(settings, "rotation", static_cast<guint32>(rotation));
  m_vdoStream = vid_stream_new(settings, nullptr, &error);
  g_object_unref(settings);
  if (!m_vdoStream) fail("Failed to create new VID stream from settings. ", &error);

  if (!vid_stream_attach(m_vdoStream, nullptr, &error)) fail("Failed to attach VID stream to stream. ", &error);

  VidMap* info = vid_stream_get_settings(m_vdoStream, &error);
  if (info) {
    syslog(LOG_INFO, "Starting stream: VID_FORMAT_YUV, %ux%u, rotation %u, %u fps\n",
           vid_map_get_uint32(info, "width", 0), vid_map_get_uint32(info, "height", 0),
           vid_map_get_uint32(info, "rotation", 0), vid_map_get_uint32(info, "framerate", 0));
    g_object_unref(info);
  } else {
    // Not fatal: the settings are only wanted for the log. takeMessage also clears the error,
    // which vid_stream_start is given next.
    const std::string text =
        std::string(kCtorPrefix) + "Failed to attach retrieve VID stream settings. " + takeMessage(&error);
    syslog(LOG_ERR, "%s", text.c_str());
  }

  if (!vid_stream_start(m_vdoStream, &error)) fail("Failed to start VID stream. ", &error);
  syslog(LOG_INFO, "Successfully created VideoStreamSource instance");
}

VideoStreamSource::~VideoStreamSource() {
  if (m_vdoStream) g_object_unref(m_vdoStream);
}

// Null is turned away here because read gives it a meaning of its own: load m_tempBuffer and copy
// nothing out.
bool VideoStreamSource::getFrame(int requestedHeight, int requestedWidth, int rotation, uint8_t* pOutputPixels) {
  if (!pOutputPixels) {
    syslog(LOG_ERR, "VideoStreamSource::getFrame Unexpected error while converting YUV data to RGB.");
    return false;
  }
  return read(requestedHeight, requestedWidth, rotation, pOutputPixels);
}

// Lends out m_tempBuffer without a copy when the request has the delivered size; for a stream of
// width 640, height 480 and rotation 90 that is width 480, height 640. Other sizes take the base
// class's way through getFrame. The pointer can be set before the read because the conversion
// writes into the buffer in place. The next conversion overwrites what the caller sees.
bool VideoStreamSource::viewFrame(int requestedHeight, int requestedWidth, std::vector<uint8_t>& copy,
                                  const uint8_t** pixels) {
  const bool turnedStream = isQuarterTurn(m_streamRotation);
  const int deliveredWidth = turnedStream ? m_streamHeight : m_streamWidth;
  const int deliveredHeight = turnedStream ? m_streamWidth : m_streamHeight;
  if (requestedWidth != deliveredWidth || requestedHeight != deliveredHeight || m_tempBuffer.empty())
    return ImageFrameSource::viewFrame(requestedHeight, requestedWidth, copy, pixels);
  *pixels = m_tempBuffer.data();
  return read(requestedHeight, requestedWidth, 0, nullptr);
}

// Once a buffer is obtained, success and failure both run on to the release at the end, so there
// must be no return in between. A null pOutputPixels comes from viewFrame, whose size check
// ensures that one of the turns below is chosen.
bool VideoStreamSource::read(int requestedHeight, int requestedWidth, int rotation, uint8_t* pOutputPixels) {
  GError* error = nullptr;
  // A buffer is fetched even if m_tempBuffer is still current, so a stream that fails is noticed
  // on cached reads too.
  VidBuffer* buffer = vid_stream_get_buffer(m_vdoStream, &error);
  if (!buffer) {
    syslog(LOG_ERR, "VideoStreamSource::getFrame failed to get VID buffer. %s", takeMessage(&error).c_str());
    return false;
  }

  bool result = false;
  // Exceptions become a false result here; one that escaped would skip the release of the buffer
  // and break getFrame's promise not to throw.
  try {
    const int H = m_streamHeight;
    const int W = m_streamWidth;
    const bool turnedStream = isQuarterTurn(m_streamRotation);
    const int deliveredWidth = turnedStream ? H : W;
    const int deliveredHeight = turnedStream ? W : H;
    const auto* data = static_cast<const uint8_t*>(vid_buffer_get_data(buffer));
    // One byte of brightness per pixel plus half as much for colour: 640 x 480 needs 460800 bytes.
    // A smaller buffer is refused before the converters could read past its end.
    const size_t expected = static_cast<size_t>(deliveredWidth) * deliveredHeight * 3 / 2;
    if (!data || vid_buffer_get_size(buffer) < expected)
      throw std::runtime_error("frame buffer does not hold the stream's picture");
    // The area is searched for once per generation, so repeated reads between two setDirty calls
    // do not pay for it again.
    if (m_areaGeneration != generation()) {
      m_pictureArea = findPictureArea(data, deliveredWidth, deliveredHeight);
      m_areaGeneration = generation();
    }

    // For a stream of height 480 and width 640, same is a request of exactly that and crossed is
    // height 640, width 480. On a square stream both hold and the rotation alone decides.
    const bool same = requestedHeight == H && requestedWidth == W;
    const bool crossed = requestedWidth == H && requestedHeight == W;
    // Stays null when size and rotation do not fit together, which sends the request to the crop
    // and scale path.
    void (VideoStreamSource::*turn)(uint8_t*) const = nullptr;
    // The buffer has the stream's own shape, so half turns keep the size and quarter turns need
    // the crossed one.
    if (!turnedStream) {
      if (same && rotation == 0) turn = &VideoStreamSource::rotate0;
      else if (same && rotation == 180) turn = &VideoStreamSource::rotate180;
      else if (crossed && rotation == 90) turn = &VideoStreamSource::rotate90;
      else if (crossed && rotation == 270) turn = &VideoStreamSource::rotate270;
    } else {
      // The delivered picture is already crossed, so rotations 0 and 180 ask for that shape, and a
      // further quarter turn leads back to the stream's height and width.
      if (crossed && rotation == 0) turn = &VideoStreamSource::rotate0;
      else if (crossed && rotation == 180) turn = &VideoStreamSource::rotate180;
      else if (same && rotation == 90) turn = &VideoStreamSource::rotate90_R90;
      else if (same && rotation == 270) turn = &VideoStreamSource::rotate270_R90;
    }

    if (turn) {
      // Has to come before the turn, which reads m_tempBuffer and not the YUV data.
      loadTempBuffer(data);
      if (pOutputPixels) (this->*turn)(pOutputPixels);
      result = true;
    } else if (pOutputPixels && requestedHeight > 0 && requestedWidth > 0 &&
               convertCropScaleU8yuvToRGB(data, static_cast<unsigned>(deliveredWidth),
                                          static_cast<unsigned>(deliveredHeight), pOutputPixels,
                                          static_cast<unsigned>(requestedWidth),
                                          static_cast<unsigned>(requestedHeight))) {
      result = true;
    } else {
      syslog(LOG_ERR,
             "VideoStreamSource::getFrame convertCropScaleU8yuvToRGB failed to convert YUV data to RGB data.");
      result = false;
    }
  } catch (...) {
    syslog(LOG_ERR, "VideoStreamSource::getFrame Unexpected error while converting YUV data to RGB.");
    result = false;
  }

  // A buffer that cannot be given back makes the read fail even if the picture was already
  // written.
  if (!vid_stream_buffer_unref(m_vdoStream, buffer, &error)) {
    syslog(LOG_ERR, "Failed to release VID stream buffer: %s", takeMessage(&error).c_str());
    return false;
  }
  return result;
}

// Does nothing while the buffer is current. m_dirty starts false, so before the first setDirty the
// zeros from the constructor are what a read returns. The flag is cleared last: a conversion that
// throws is tried again on the next read. The crop and scale path does not touch it.
void VideoStreamSource::loadTempBuffer(const uint8_t* pU8YUVData) {
  if (!m_dirty) return;
  const bool turnedStream = isQuarterTurn(m_streamRotation);
  const unsigned width = static_cast<unsigned>(turnedStream ? m_streamHeight : m_streamWidth);
  const unsigned height = static_cast<unsigned>(turnedStream ? m_streamWidth : m_streamHeight);
  convertU8yuvToRGBlibYuv(width, height, pU8YUVData, m_tempBuffer.data());
  m_dirty = false;
}

// Copies the whole buffer, so out must have room for height x width x 3 bytes; the shape does not
// matter here.
void VideoStreamSource::rotate0(uint8_t* out) const { std::memcpy(out, m_tempBuffer.data(), m_tempBuffer.size()); }

// For an unturned stream, whose buffer has m_streamHeight rows.
void VideoStreamSource::rotate90(uint8_t* out) const {
  turnQuarterClockwise(m_tempBuffer.data(), m_streamHeight, m_streamWidth, out);
}

void VideoStreamSource::rotate270(uint8_t* out) const {
  turnQuarterCounterClockwise(m_tempBuffer.data(), m_streamHeight, m_streamWidth, out);
}

// Serves turned streams as well, though it passes the unturned shape: a half turn reverses the
// order of all pixels, and pixels 1 2 3 4 5 6 become 6 5 4 3 2 1 whether they form 2 x 3 or 3 x 2.
void VideoStreamSource::rotate180(uint8_t* out) const {
  turnHalf(m_tempBuffer.data(), m_streamHeight, m_streamWidth, out);
}

// For a turned stream, whose buffer has m_streamWidth rows of m_streamHeight pixels; hence the
// swapped arguments compared with rotate90.
void VideoStreamSource::rotate90_R90(uint8_t* out) const {
  turnQuarterClockwise(m_tempBuffer.data(), m_streamWidth, m_streamHeight, out);
}

void VideoStreamSource::rotate270_R90(uint8_t* out) const {
  turnQuarterCounterClockwise(m_tempBuffer.data(), m_streamWidth, m_streamHeight, out);
}

void VideoStreamSource::turnCopy(const uint8_t* src, int rows, int cols, uint8_t* dst) {
  std::memcpy(dst, src, static_cast<size_t>(rows) * cols * 3);
}

namespace {

// A quarter turn of a packed RGB picture: split into three planes, turn each
// with libyuv's plane rotation, interleave again. Much quicker than moving
// 3-byte pixels one by one across the cache.
void quarterTurn(const uint8_t* src, int rows, int cols, uint8_t* dst, bool clockwise) {
  // Keeps its memory between calls, and being one per thread it lets several threads turn pictures
  // at once.
  thread_local std::vector<uint8_t> scratch;
  const size_t n = static_cast<size_t>(rows) * cols;
  // Six planes of n bytes, three as read and three turned: 1843200 bytes for 640 x 480. The
  // pointers are taken after the resize, which may move the memory.
  scratch.resize(n * 6);
  uint8_t* r = scratch.data();
  uint8_t* g = r + n;
  uint8_t* b = g + n;
  uint8_t* tr = b + n;
  uint8_t* tg = tr + n;
  uint8_t* tb = tg + n;
  libyuv::SplitRGBPlane(src, cols * 3, r, cols, g, cols, b, cols, cols, rows);
  auto turn = clockwise ? libyuv::RotatePlane90 : libyuv::RotatePlane270;
  // The size arguments are those of the source plane. A turned row is as long as the source has
  // rows, so the target stride is rows.
  turn(r, cols, tr, rows, cols, rows);
  turn(g, cols, tg, rows, cols, rows);
  turn(b, cols, tb, rows, cols, rows);
  // The result is rows wide and cols high: 2 rows of 3 pixels become 3 rows of 2.
  libyuv::MergeRGBPlane(tr, rows, tg, rows, tb, rows, dst, rows * 3, rows, cols);
}

}  // namespace

void VideoStreamSource::turnQuarterClockwise(const uint8_t* src, int rows, int cols, uint8_t* dst) {
  quarterTurn(src, rows, cols, dst, true);
}

void VideoStreamSource::turnQuarterCounterClockwise(const uint8_t* src, int rows, int cols, uint8_t* dst) {
  quarterTurn(src, rows, cols, dst, false);
}

void VideoStreamSource::turnHalf(const uint8_t* src, int rows, int cols, uint8_t* dst) {
  // Each row mirrored, rows in reverse order (a negative height reads the
  // source bottom up): whole pixels move, their byte order stays.
  libyuv::RGB24Mirror(src, cols * 3, dst, cols * 3, cols, -rows);
}

// ---------------------------------------------------------------------------
// ConstantStreamSource

ConstantStreamSource::ConstantStreamSource(uint8_t value) : m_value(value) {}

// A rotation would change nothing, as all bytes are equal. A height or width of zero writes
// nothing and still succeeds.
bool ConstantStreamSource::getFrame(int requestedHeight, int requestedWidth, int rotation, uint8_t* pOutputPixels) {
  (void)rotation;
  if (!pOutputPixels || requestedHeight < 0 || requestedWidth < 0) return false;
  std::memset(pOutputPixels, m_value, static_cast<size_t>(requestedHeight) * requestedWidth * 3);
  return true;
}

// ---------------------------------------------------------------------------
// ImageFromBinaryFileSource

ImageFromBinaryFileSource::ImageFromBinaryFileSource(int imageHeight, int imageWidth, const std::string& fileName)
    : m_imageHeight(imageHeight), m_imageWidth(imageWidth) {
  // The constructor does not throw on bad input: it logs and returns before m_loaded is set, and
  // getFrame then refuses.
  if (imageHeight <= 0 || imageWidth <= 0) {
    syslog(LOG_ERR, "ImageFromBinaryFileSource::ImageFromBinaryFileSource invalid picture size %d x %d for %s",
           imageHeight, imageWidth, fileName.c_str());
    return;
  }
  const size_t size = static_cast<size_t>(imageHeight) * imageWidth * 3;
  std::ifstream in(fileName, std::ios::binary);
  if (!in) {
    syslog(LOG_ERR, "ImageFromBinaryFileSource::ImageFromBinaryFileSource cannot open %s: %s", fileName.c_str(),
           std::strerror(errno));
    return;
  }
  m_pImageData = std::make_unique<uint8_t[]>(size);
  in.read(reinterpret_cast<char*>(m_pImageData.get()), static_cast<std::streamsize>(size));
  const auto got = static_cast<size_t>(in.gcount());
  // The file is bare pixel data, so its length is the one thing to check: 100 x 100 needs 30000
  // bytes. A shorter file is dropped; bytes beyond the needed size are not read.
  if (got != size) {
    syslog(LOG_ERR, "ImageFromBinaryFileSource::ImageFromBinaryFileSource %s holds %zu bytes, %zu needed",
           fileName.c_str(), got, size);
    m_pImageData.reset();
    return;
  }
  m_loaded = true;
}

bool ImageFromBinaryFileSource::getFrame(int requestedHeight, int requestedWidth, int rotation,
                                         uint8_t* pOutputPixels) {
  (void)rotation;
  // There is no scaling here, so the request must have exactly the size given at construction.
  if (requestedHeight != m_imageHeight || requestedWidth != m_imageWidth) {
    syslog(LOG_ERR,
           "ImageFromBinaryFileSource::getFrame mismatch in image dimensions. Expect %d == %d and %d == %d ",
           requestedHeight, m_imageHeight, requestedWidth, m_imageWidth);
    return false;
  }
  if (!m_loaded || !pOutputPixels) {
    syslog(LOG_ERR, "ImageFromBinaryFileSource::getFrame no picture was loaded");
    return false;
  }
  // The size check above makes this the size of the caller's buffer as well as of the loaded
  // picture.
  std::memcpy(pOutputPixels, m_pImageData.get(), static_cast<size_t>(m_imageHeight) * m_imageWidth * 3);
  return true;
}
