// The product record of this program and its process-wide registration.
#include "app/productinfo.h"

#include "app/gui/gui_stylesheet.h"

#include "qx/core/log.h"

#define PRODUCT_WEB_HOST "https://quillary.brennolt.net"

// The style sheet, the updater key and the credits are filled in by the subsystems that use them
// (GUI shell, updater); until then they are empty and their users treat them as absent.
const productinfo_t k_productinfo = {
    qx_STRING_LITERAL("v6.8"),
    qx_STRING_LITERAL("Quillary 6"),
    qx_STRING_LITERAL("quillary6"),
    qx_STRING_LITERAL("Quillary6"),
    qx_STRING_LITERAL("Brennolt"),
    qx_STRING_LITERAL("brennolt.net"),
    qx_STRING_LITERAL(PRODUCT_WEB_HOST "/appcast_linux.xml"),
    qx_STRING_LITERAL(PRODUCT_WEB_HOST "/appnotice.json"),
    qx_STRING_LITERAL(PRODUCT_WEB_HOST "/support"),
    qx_STRING_LITERAL(""),
    qx_STRING_LITERAL(""),
    qx_STRING_LITERAL(PRODUCT_WEB_HOST "/docs"),
    qx_STRING_LITERAL(PRODUCT_WEB_HOST "/qrcode"),
    qx_STRING_LITERAL("brennolt_lumquist3"),
    qx_STRING_LITERAL("net.brennolt.quillary6"),
    qx_STRING_LITERAL(""),
    qx_STRING_LITERAL(""),
    qx_STRING_LITERAL(""),
    qx_STRING_LITERAL(""),
    qx_STRING_LITERAL(""),
    qx_STRING_LITERAL(QX_BUILTIN_STYLE_SHEET),
    qx_STRING_LITERAL(":/logo/quillary6_icon.svg"),
    qx_STRING_LITERAL(""),
    qx_STRING_LITERAL(":/logo/quillary6_logo.svg"),
    0,
    {},
};

// Written once by main before any other thread exists, so a plain pointer is enough.
static const productinfo_t* g_productinfo = nullptr;

void productinfo_set(const productinfo_t* info)
{
    g_productinfo = info;
}

const productinfo_t* productinfo_get()
{
    return g_productinfo;
}

void identify_os()
{
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "identified OS: Linux");
}
