// Screen and window capture over XCB with the MIT-SHM extension: the server writes each frame
// straight into a segment we share with it. Covered windows are read from the off-screen
// pixmap that the Composite extension keeps for a redirected window.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/composite.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/ScreenCapture.h"

namespace oru::platform {
namespace {

// A plane mask with every bit set, so GetImage returns every bit plane of each pixel.
constexpr std::uint32_t kAllPlanes = ~0U;
// Frames are handed on as 4 bytes per pixel, so the server must store pixels of the root depth in
// 32 bits.
constexpr std::uint8_t kBitsPerPixel = 32;

// XCB replies are allocated with malloc and released with free; Reply gives each one a single
// owner.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// Thrown whenever the XCB connection reports an error, since no later request on it can succeed.
[[noreturn]] void Lost() {
    throw std::runtime_error("Lost the connection to the X server");
}

class Connection {
  public:
    // A null display name makes xcb_connect use the DISPLAY variable and report that display's
    // default screen number. Even a failed connection is returned as an object that must be
    // disconnected, which is why the error path calls xcb_disconnect before throwing.
    Connection() {
        int screenNumber = 0;
        connection_ = xcb_connect(nullptr, &screenNumber);
        if (xcb_connection_has_error(connection_) != 0) {
            xcb_disconnect(connection_);
            throw std::runtime_error("Cannot open the X display");
        }
        auto it = xcb_setup_roots_iterator(xcb_get_setup(connection_));
        // Steps through the setup's screen list to the reported screen; the rem check stops at the
        // list's end.
        for (int i = 0; i < screenNumber && it.rem > 0; ++i) {
            xcb_screen_next(&it);
        }
        screen_ = it.data;
    }
    ~Connection() { xcb_disconnect(connection_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    xcb_connection_t* get() const { return connection_; }
    const xcb_screen_t& screen() const { return *screen_; }

  private:
    xcb_connection_t* connection_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
};

// Looks up the server's pixmap format for `depth`. For example, a depth of 24 stored in 32 bits
// passes, while a depth that has no format listed gives false.
bool PixelsAre32Bit(xcb_connection_t* connection, std::uint8_t depth) {
    const xcb_setup_t* setup = xcb_get_setup(connection);
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
        if (it.data->depth == depth) {
            return it.data->bits_per_pixel == kBitsPerPixel;
        }
    }
    return false;
}

// A shared-memory segment the server writes frames into; grown when a bigger frame comes.
class SharedSegment {
  public:
    // Only checks that the server offers MIT-SHM; no segment exists until the first Reserve.
    explicit SharedSegment(xcb_connection_t* connection) : connection_(connection) {
        const Reply<xcb_shm_query_version_reply_t> version(
            xcb_shm_query_version_reply(connection, xcb_shm_query_version(connection), nullptr));
        if (!version) {
            throw std::runtime_error("The X server offers no shared memory");
        }
    }
    ~SharedSegment() { Release(); }
    SharedSegment(const SharedSegment&) = delete;
    SharedSegment& operator=(const SharedSegment&) = delete;

    // The segment only grows: a smaller frame reuses the current one. Growing releases the old
    // segment first, so after a failure size_ is 0 and the next call tries again.
    void Reserve(std::size_t bytes) {
        if (bytes <= size_) {
            return;
        }
        Release();
        // IPC_PRIVATE gives a new segment each time, and 0600 limits it to the owner.
        const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (id < 0) {
            throw std::runtime_error("Cannot create a shared memory segment");
        }
        void* address = shmat(id, nullptr, 0);
        // shmat reports failure with (void*)-1, not with a null pointer.
        if (address == reinterpret_cast<void*>(-1)) {
            shmctl(id, IPC_RMID, nullptr);
            throw std::runtime_error("Cannot map a shared memory segment");
        }
        const xcb_shm_seg_t segment = xcb_generate_id(connection_);
        // The checked request waits for the server's answer, so a refusal is known before any
        // frame is asked for.
        xcb_generic_error_t* error = xcb_request_check(
            connection_,
            xcb_shm_attach_checked(connection_, segment, static_cast<std::uint32_t>(id), 0));
        // Once both sides hold it, the segment may lose its name: it ends with its last user
        // even when this process is killed.
        shmctl(id, IPC_RMID, nullptr);
        // The name was already removed, so detaching here makes the segment disappear.
        if (error != nullptr) {
            std::free(error);
            shmdt(address);
            throw std::runtime_error("The X server cannot attach shared memory");
        }
        address_ = static_cast<std::uint8_t*>(address);
        segment_ = segment;
        size_ = bytes;
    }

    xcb_shm_seg_t id() const { return segment_; }
    const std::uint8_t* data() const { return address_; }

  private:
    // The server is told to detach before the local mapping goes, and the members are reset so
    // that Release can be called more than once.
    void Release() {
        if (address_ != nullptr) {
            xcb_shm_detach(connection_, segment_);
            shmdt(address_);
            address_ = nullptr;
            size_ = 0;
        }
    }

    xcb_connection_t* connection_;
    std::uint8_t* address_ = nullptr;
    xcb_shm_seg_t segment_ = 0;
    std::size_t size_ = 0;
};

// Blends the pointer's premultiplied ARGB image over BGRX pixels whose top left corner is at
// (originX, originY) on the screen.
void DrawCursor(xcb_connection_t* connection, std::uint8_t* pixels, std::int32_t width,
                std::int32_t height, std::int32_t stride, std::int32_t originX,
                std::int32_t originY) {
    // Without an XFIXES reply, the frame simply goes out without the pointer.
    const Reply<xcb_xfixes_get_cursor_image_reply_t> cursor(xcb_xfixes_get_cursor_image_reply(
        connection, xcb_xfixes_get_cursor_image(connection), nullptr));
    if (!cursor) {
        return;
    }
    const std::uint32_t* image = xcb_xfixes_get_cursor_image_cursor_image(cursor.get());
    // The reply gives the hotspot's screen position. Subtracting the hotspot and the frame's
    // origin places the image's top left corner: pointer (500,300), hotspot (4,2) and origin
    // (400,200) give left 96 and top 98.
    const std::int32_t left = cursor->x - cursor->xhot - originX;
    const std::int32_t top = cursor->y - cursor->yhot - originY;
    for (std::int32_t row = 0; row < cursor->height; ++row) {
        const std::int32_t y = top + row;
        // Rows and columns outside the frame are skipped one by one, so a pointer partly off the
        // frame is clipped.
        if (y < 0 || y >= height) {
            continue;
        }
        for (std::int32_t column = 0; column < cursor->width; ++column) {
            const std::int32_t x = left + column;
            if (x < 0 || x >= width) {
                continue;
            }
            const std::uint32_t argb = image[row * cursor->width + column];
            const std::uint32_t alpha = argb >> 24U;
            // Fully transparent pixels leave the frame's pixel untouched.
            if (alpha == 0) {
                continue;
            }
            std::uint8_t* pixel = pixels + static_cast<std::ptrdiff_t>(y) * stride + x * 4;
            for (unsigned channel = 0; channel < 3; ++channel) {
                // Channel 0 is the lowest byte, blue, which matches the BGRX byte order of the
                // frame.
                const std::uint32_t source = (argb >> (channel * 8U)) & 0xFFU;
                // Premultiplied "over": the result is the source plus the destination scaled by
                // (255 − alpha)/255. For example, source 128, alpha 128 and destination 200 give
                // 128 + 200·127/255 = 128 + 99 = 227.
                pixel[channel] =
                    static_cast<std::uint8_t>(source + pixel[channel] * (255U - alpha) / 255U);
            }
        }
    }
}

// Captures one fixed rectangle of the root window, or one window, into the shared segment. Grab
// hands out a frame that points into that segment.
class X11Capture : public ScreenCapture {
  public:
    // A rectangle of the root window, or a whole window's off-screen pixmap when `window`
    // is set.
    X11Capture(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
               xcb_window_t window)
        : segment_(connection_.get()),
          window_(window),
          x_(x),
          y_(y),
          width_(width),
          height_(height) {
        xcb_connection_t* c = connection_.get();
        // Checked once, so Grab can rely on 4 bytes per pixel.
        if (!PixelsAre32Bit(c, connection_.screen().root_depth)) {
            throw std::runtime_error("The X server's pixels are not 32-bit");
        }
        const Reply<xcb_xfixes_query_version_reply_t> fixes(xcb_xfixes_query_version_reply(
            c, xcb_xfixes_query_version(c, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION),
            nullptr));
        // Pointer drawing is offered only when the server answers the XFIXES version query.
        cursorAvailable_ = fixes != nullptr;
        // A window capture needs Composite, and its size comes from the window itself, replacing
        // the zero width and height passed in.
        if (window_ != XCB_NONE) {
            const Reply<xcb_composite_query_version_reply_t> composite(
                xcb_composite_query_version_reply(
                    c,
                    xcb_composite_query_version(c, XCB_COMPOSITE_MAJOR_VERSION,
                                                XCB_COMPOSITE_MINOR_VERSION),
                    nullptr));
            if (!composite) {
                throw std::runtime_error("The X server cannot composite windows");
            }
            if (!WindowGeometry()) {
                throw std::runtime_error("No such window");
            }
            // Automatic redirection: the server keeps drawing the window on screen as before.
            xcb_composite_redirect_window(c, window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        }
    }

    // Undoes the redirection and flushes so the request reaches the server before connection_,
    // which is destroyed after this body, disconnects.
    ~X11Capture() override {
        if (window_ != XCB_NONE) {
            xcb_composite_unredirect_window(connection_.get(), window_,
                                            XCB_COMPOSITE_REDIRECT_AUTOMATIC);
            xcb_flush(connection_.get());
        }
    }

    GrabResult Grab(CapturedFrame& frame, bool withCursor) override {
        xcb_connection_t* c = connection_.get();
        // A lost connection is reported before any request, so a frame never comes from a dead
        // connection.
        if (xcb_connection_has_error(c) != 0) {
            Lost();
        }
        xcb_drawable_t drawable = connection_.screen().root;
        xcb_pixmap_t pixmap = XCB_NONE;
        std::int32_t readX = x_;
        std::int32_t readY = y_;
        if (window_ != XCB_NONE) {
            // The window's geometry is read again on every frame, so resizes are followed; a
            // window that is gone or has zero size gives SourceGone.
            if (!WindowGeometry()) {
                return GrabResult::SourceGone;
            }
            // Takes a fresh name for the window's off-screen pixmap each frame, because the server
            // gives the window a new pixmap when it is resized or mapped again.
            pixmap = xcb_generate_id(c);
            xcb_composite_name_window_pixmap(c, window_, pixmap);
            drawable = pixmap;
            readX = 0;
            readY = 0;
        }
        // Example: 1920×1080 needs 1920 · 1080 · 4 = 8294400 bytes.
        const std::size_t bytes = static_cast<std::size_t>(width_) * height_ * 4;
        segment_.Reserve(bytes);
        xcb_generic_error_t* error = nullptr;
        const Reply<xcb_shm_get_image_reply_t> image(xcb_shm_get_image_reply(
            c,
            xcb_shm_get_image(c, drawable, static_cast<std::int16_t>(readX),
                              static_cast<std::int16_t>(readY), static_cast<std::uint16_t>(width_),
                              static_cast<std::uint16_t>(height_), kAllPlanes,
                              XCB_IMAGE_FORMAT_Z_PIXMAP, segment_.id(), 0),
            &error));
        // The image is already in the segment once the reply has arrived, so the named pixmap can
        // be freed right away.
        if (pixmap != XCB_NONE) {
            xcb_free_pixmap(c, pixmap);
        }
        // A failed GetImage is sorted into three cases: a lost connection throws, a window capture
        // reports that its source is gone, and a rectangle capture throws because its area does
        // not fit the screen.
        if (!image) {
            std::free(error);
            if (xcb_connection_has_error(c) != 0) {
                Lost();
            }
            if (window_ != XCB_NONE) {
                return GrabResult::SourceGone;
            }
            throw std::runtime_error("The capture area lies outside the screen");
        }
        // The pointer is drawn in place in the shared segment. The frame points into that segment,
        // so its pixels stay valid only until the next Grab overwrites them, or replaces the
        // segment for a larger frame.
        auto* pixels = const_cast<std::uint8_t*>(segment_.data());
        if (withCursor && cursorAvailable_) {
            std::int32_t originX = x_;
            std::int32_t originY = y_;
            // For a window, the pointer is placed relative to the window's position on the root;
            // if that lookup fails, the origin stays at the (0,0) given by CaptureWindow.
            if (window_ != XCB_NONE) {
                WindowOrigin(originX, originY);
            }
            DrawCursor(c, pixels, width_, height_, width_ * 4, originX, originY);
        }
        // The stride is width × 4: rows are packed with no padding.
        frame = CapturedFrame{width_, height_, width_ * 4, pixels};
        return GrabResult::Frame;
    }

  private:
    // Stores the window's current size in width_ and height_; a window with no reply or a zero
    // size gives false.
    bool WindowGeometry() {
        xcb_connection_t* c = connection_.get();
        const Reply<xcb_get_geometry_reply_t> geometry(
            xcb_get_geometry_reply(c, xcb_get_geometry(c, window_), nullptr));
        if (!geometry) {
            if (xcb_connection_has_error(c) != 0) {
                Lost();
            }
            return false;
        }
        width_ = geometry->width;
        height_ = geometry->height;
        return width_ > 0 && height_ > 0;
    }

    // Leaves x and y unchanged when the coordinates cannot be translated.
    void WindowOrigin(std::int32_t& x, std::int32_t& y) {
        xcb_connection_t* c = connection_.get();
        const Reply<xcb_translate_coordinates_reply_t> place(xcb_translate_coordinates_reply(
            c, xcb_translate_coordinates(c, window_, connection_.screen().root, 0, 0), nullptr));
        if (place) {
            x = place->dst_x;
            y = place->dst_y;
        }
    }

    // Order matters: segment_ is built with connection_.get(), so connection_ must come first, and
    // in reverse order the segment detaches before the connection closes.
    Connection connection_;
    SharedSegment segment_;
    xcb_window_t window_;
    std::int32_t x_, y_, width_, height_;
    bool cursorAvailable_ = false;
};

}  // namespace

std::unique_ptr<ScreenCapture> CaptureScreenRect(std::int32_t x, std::int32_t y, std::int32_t width,
                                                 std::int32_t height) {
    // An empty or negative area is refused before any connection is opened.
    if (width <= 0 || height <= 0) {
        throw std::runtime_error("The capture area is empty");
    }
    return std::make_unique<X11Capture>(x, y, width, height, XCB_NONE);
}

// X window IDs are 32-bit, so 0 and anything above UINT32_MAX cannot name a window. The size and
// origin come from the window itself.
std::unique_ptr<ScreenCapture> CaptureWindow(std::uint64_t window) {
    if (window == 0 || window > UINT32_MAX) {
        throw std::runtime_error("No such window");
    }
    return std::make_unique<X11Capture>(0, 0, 0, 0, static_cast<xcb_window_t>(window));
}

}  // namespace oru::platform
