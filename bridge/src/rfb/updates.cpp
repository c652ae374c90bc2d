#include "bridge/src/rfb/updates.h"

#include "bridge/src/rfb/client_messages.h"

namespace bridge {

void write_rect_header(std::string& out, const Rect& rect, int32_t encoding) {
  put_u16(out, rect.x);
  put_u16(out, rect.y);
  put_u16(out, rect.width);
  put_u16(out, rect.height);
  put_u32(out, static_cast<uint32_t>(encoding));
}

UpdateEncoder::UpdateEncoder() {
  if (deflateInit2(&deflate_, 1, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw RfbError("deflate compression error");
  }
}

UpdateEncoder::~UpdateEncoder() { deflateEnd(&deflate_); }

std::string UpdateEncoder::take_due(SharedScreen& screen) {
  return screen.with([&](ScreenState& s) {
    std::string out;
    for (std::string& msg : s.outbox) out.append(msg);
    s.outbox.clear();
    if (s.request == 2) return out;

    const Rect whole{0, 0, s.width, s.height};
    std::vector<Rect> rects;
    if (s.request == 1) {
      rects.swap(s.dirty);
    } else {
      rects.push_back(whole);
    }
    bool desktop_size = false;
    if (s.resized) {
      s.resized = false;
      rects.assign(1, whole);
      desktop_size = s.desktop_size && !s.ext_desktop_size;
    }
    bool ext_desktop_size = s.size_pending != 0;
    s.size_pending = 0;
    // Nothing to show: the request stays outstanding until something changes.
    if (rects.empty() && !desktop_size && !ext_desktop_size) return out;

    s.request = 2;
    s.dirty.clear();
    put_u8(out, 0);
    put_u8(out, 0);
    put_u16(out, static_cast<uint16_t>(rects.size() + desktop_size + ext_desktop_size));
    if (ext_desktop_size) {
      write_rect_header(out, Rect{s.size_reason, s.size_status, s.width, s.height},
                        ENCODING_EXT_DESKTOP_SIZE);
      out.append("\x01\0\0\0", 4);  // one screen, padding
      put_u32(out, 0);              // id
      put_u16(out, 0);              // x
      put_u16(out, 0);              // y
      put_u16(out, s.width);
      put_u16(out, s.height);
      put_u32(out, 0);  // flags
    }
    if (desktop_size) write_rect_header(out, whole, ENCODING_DESKTOP_SIZE);
    for (const Rect& rect : rects) append_rect(out, s, rect);
    return out;
  });
}

void UpdateEncoder::append_rect(std::string& out, const ScreenState& s, const Rect& rect) {
  pixels_.clear();
  const bool native = !s.big_endian && s.red_shift == 0 && s.green_shift == 8 && s.blue_shift == 16;
  for (size_t row = rect.y; row < size_t{rect.y} + rect.height; ++row) {
    const uint8_t* src = s.framebuffer.data() + (row * s.width + rect.x) * 4;
    if (native) {
      pixels_.insert(pixels_.end(), src, src + size_t{rect.width} * 4);
      continue;
    }
    for (size_t i = 0; i < rect.width; ++i, src += 4) {
      uint32_t v = uint32_t{src[0]} << (s.red_shift % 32) |
                   uint32_t{src[1]} << (s.green_shift % 32) |
                   uint32_t{src[2]} << (s.blue_shift % 32);
      if (s.big_endian) {
        pixels_.insert(pixels_.end(), {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                                       static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
      } else {
        pixels_.insert(pixels_.end(),
                       {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                        static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)});
      }
    }
  }
  if (s.zlib) {
    write_rect_header(out, rect, ENCODING_ZLIB);
    compress(out);
  } else {
    write_rect_header(out, rect, ENCODING_RAW);
    out.append(reinterpret_cast<const char*>(pixels_.data()), pixels_.size());
  }
}

void UpdateEncoder::compress(std::string& out) {
  std::string compressed(pixels_.size() / 4 + 64, '\0');
  size_t used = 0;
  deflate_.next_in = pixels_.data();
  deflate_.avail_in = static_cast<uInt>(pixels_.size());
  for (;;) {
    if (compressed.size() - used <= 4095) compressed.resize(compressed.size() + 65536);
    deflate_.next_out = reinterpret_cast<Bytef*>(compressed.data() + used);
    deflate_.avail_out = static_cast<uInt>(compressed.size() - used);
    int rc = deflate(&deflate_, Z_SYNC_FLUSH);
    used = compressed.size() - deflate_.avail_out;
    // Z_BUF_ERROR only says that no progress was possible: all is flushed.
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      throw RfbError(deflate_.msg ? std::string("deflate compression error: ") + deflate_.msg
                                  : std::string("deflate compression error"));
    }
    if (deflate_.avail_in == 0 && deflate_.avail_out != 0) break;
  }
  compressed.resize(used);
  put_u32(out, static_cast<uint32_t>(compressed.size()));
  out.append(compressed);
}

void rfb_writer_task(ByteWriter& out, std::shared_ptr<SharedScreen> screen) {
  UpdateEncoder encoder;
  while (screen->wake.wait()) {
    std::string due = encoder.take_due(*screen);
    if (!due.empty()) out.write_all(due);
  }
}

}  // namespace bridge
