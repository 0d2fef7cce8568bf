// The calling thread's PTP context: its transfer buffer, barcode scanner, image cache folder and the two
// camera cache settings, reached from anywhere on the thread through a qx::MtpContext made on the stack.
//
// Every thread that speaks PTP (the camera thread, the transport and latch threads) has its own
// record in thread-local storage, so nothing here locks and nothing is passed from call to call. All
// PTP work of one thread shares the one transfer buffer: each transaction resets it, so a response is
// parsed before the next transaction starts on that thread. A thread that opened its context closes it
// before it ends (the thread bodies do: qx::MtpContext(false).close()); the buffer and the folder path
// are freed only by close.
#pragma once

#include "qx/core/config.h"
#include "qx/core/path.h"
#include "qx/mtp/mtp_buffer.h"

constexpr uint32_t MTPCONTEXT_DEFAULT_MAX_TEXTURE_SIZE = 8192;

namespace qx {
class BarcodeScanner;
}

struct mtpcontext_t {
    bool is_open = false;
    bool cache_images = false;                                   // last value of "qxcamera.cache_images"
    uint32_t max_texture_size = MTPCONTEXT_DEFAULT_MAX_TEXTURE_SIZE;  // last value of "qximage.max_texture_size"
    mtpbuffer_t buffer{};
    qx::BarcodeScanner* scanner = nullptr;  // made on the first scan of a download on this thread
    dirpath_t cache_dir{};
    qx::Config cache_images_config;
    qx::Config texture_size_config;
    // Work that the holder of a device runs between two of its transactions on this thread (a worker
    // that takes the camera thread's commands for the camera it holds); null when nobody waits.
    void (*between)(void* ctx) = nullptr;
    void* between_ctx = nullptr;
    bool in_between = false;
};

// A point between two transactions of a long piece of work (the chunks of a download, the steps of a
// photo's save): runs the thread's between-transactions work, if any, never from inside itself.
void mtpcontext_between_transactions();
// While the current thread holds a device: the work to run at those points (null: none).
void mtpcontext_set_between(void (*between)(void* ctx), void* ctx);
bool mtpcontext_has_between();

namespace qx {

class MtpContext {
public:
    // Binds to the calling thread's record; opens it when open is true and it is not open yet.
    explicit MtpContext(bool open = true);
    virtual ~MtpContext();
    MtpContext(const MtpContext&) = delete;
    MtpContext& operator=(const MtpContext&) = delete;

    void open();
    void close();
    bool isOpen() const { return m_tls.is_open; }

    mtpbuffer_t& buffer() { return m_tls.buffer; }
    // The thread's own scanner for downloaded photos; null only when memory is short.
    BarcodeScanner* barcodeScanner();
    const dirpath_t& cacheDir() const { return m_tls.cache_dir; }
    // Re-read from the configuration store only when the setting changed since this thread looked.
    bool cacheImages();
    uint32_t maxTextureSize();

    mtpcontext_t& m_tls;
};

}  // namespace qx
