// The per-thread PTP context. Thread-local: no other thread reaches a record, so nothing locks; the
// configuration handles take the store's own lock when they re-read a changed value.
#include "qx/mtp/mtp_context.h"

#include "image/barcode/barcodescanner.h"
#include "image/cachedimage.h"

#include "qx/core/context.h"
#include "qx/core/log.h"

#include <cstdlib>
#include <cstring>
#include <new>

static mtpcontext_t& thread_record()
{
    static thread_local mtpcontext_t record;
    return record;
}

void mtpcontext_between_transactions()
{
    mtpcontext_t& record = thread_record();
    if (!record.between || record.in_between)
        return;
    record.in_between = true;
    record.between(record.between_ctx);
    record.in_between = false;
}

void mtpcontext_set_between(void (*between)(void* ctx), void* ctx)
{
    mtpcontext_t& record = thread_record();
    record.between = between;
    record.between_ctx = between ? ctx : nullptr;
}

bool mtpcontext_has_between()
{
    return thread_record().between != nullptr;
}

namespace qx {

MtpContext::MtpContext(bool open) : m_tls(thread_record())
{
    if (open && !m_tls.is_open)
        this->open();
}

MtpContext::~MtpContext() = default;

void MtpContext::open()
{
    qx_ASSERT(m_tls.is_open == false);
    if (m_tls.is_open)
        return;
    mtpbuffer_init(m_tls.buffer);
    dirpath_init(m_tls.cache_dir);
    dirpath_set_join_dir(m_tls.cache_dir, context_data_dirpath(), "cache");
    m_tls.cache_images_config.open("qxcamera.cache_images", "false");
    m_tls.texture_size_config.open("qximage.max_texture_size", "8192");
    m_tls.is_open = true;
}

void MtpContext::close()
{
    if (!m_tls.is_open)
        return;
    // A photo's level 0 may still be in the making on a thread of its own (see cachedimage_load_saved).
    cachedimage_finish_level0();
    m_tls.cache_images_config.reset();
    m_tls.texture_size_config.reset();
    dirpath_free(m_tls.cache_dir);
    mtpbuffer_free(m_tls.buffer);
    delete m_tls.scanner;
    m_tls.scanner = nullptr;
    m_tls.is_open = false;
}

BarcodeScanner* MtpContext::barcodeScanner()
{
    if (!m_tls.scanner)
        m_tls.scanner = new (std::nothrow) BarcodeScanner();
    return m_tls.scanner;
}

bool MtpContext::cacheImages()
{
    Config& config = m_tls.cache_images_config;
    if (config.isValid() && config.isChanged())
        m_tls.cache_images = strcmp(config.value().c_str(), "true") == 0;
    return m_tls.cache_images;
}

// An unsigned decimal number; a text that is no number gives 0.
static uint32_t parse_unsigned(const char* text)
{
    if (*text < '0' || *text > '9')
        return 0;
    const unsigned long long n = strtoull(text, nullptr, 10);
    return n > UINT32_MAX ? UINT32_MAX : uint32_t(n);
}

uint32_t MtpContext::maxTextureSize()
{
    Config& config = m_tls.texture_size_config;
    if (config.isValid() && config.isChanged())
        m_tls.max_texture_size = parse_unsigned(config.value().c_str());
    return m_tls.max_texture_size;
}

}  // namespace qx
