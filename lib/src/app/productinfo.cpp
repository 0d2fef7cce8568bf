// The product record of this program and its process-wide registration.
#include "app/productinfo.h"

#include "app/gui/gui_stylesheet.h"

#include "qx/core/log.h"

#define PRODUCT_WEB_HOST "https://quillary.brennolt.net"

// The public half of the key the maker signs update packages with (the private half never enters
// the repository). The configuration entry "qxupdater.public_key" can replace it.
#define PRODUCT_UPDATER_PUBLIC_KEY \
    "-----BEGIN PUBLIC KEY-----\n" \
    "MIIDQjCCAjUGByqGSM44BAEwggIoAoIBAQCAy3zTN0LI6mgNlMVO3axuLx1hw6dU\n" \
    "oYCVCxh8gYu4MNlPBPMVe5Z7dLj67AWHPDBG6LP6cZvt2SxlLUN0upFcG7aKuFUj\n" \
    "XNSwd5AgSF8O0vy17cT7SaUgoWnpJjzIFmdmBmy+AJlVfEdG7S4fNe8WTJJ2SpF2\n" \
    "jrynXmW7DFCv+twfuLjs7WSJvfVaarnfnyjZfiO7wqGgKoHTwfjZt/ZLVcGrpXBi\n" \
    "HRYpQlNqHyl8pooTOmygr0boXUhY9+Co9WwNQVK/Hlvnl1MNIn9uAvBXv7jwk8Iu\n" \
    "vbldDFONRkO1ylMLf/WkJ7VlbXhVTaaxuvZJoSmoG3vgYrX6QJnaFqwHAh0A4ASm\n" \
    "kQ302tZYgludHAbwQNYytT8ryydfF8ddJwKCAQA+fq0MllZN1wIoWSAhhjnS4YDl\n" \
    "vxW+EnBEK2oaurVTJ3Hf1+EiHNqdKRevVXg95g/F3iPSCSYzIPFdURtBmyej1JfU\n" \
    "QK4ay4iTvUXCKdsKYJEr7zUi0+FwNsyKGStvo4m/zoAlYCfdNVGOQIhW/L7ItdBb\n" \
    "Fn3+ZKV4nk4lwJclVN5g5iQk2CCpX2Ztyjowszzsk/MYYproITIodMGcCYhjx49h\n" \
    "NkrFhNvkiQGzZKrDnwRG5+vKW5/qQqnr4FHf/tZiK7gqi1XsUGSXsusXCOcHrcW+\n" \
    "A35JIOTp+CsCWTiqW99vAPkZgEcKD63pmwp2Dg50GFhm08WYthwXmJHvFiC+A4IB\n" \
    "BQACggEAJ8khm0bYSPXSCAo9ojaF/+j9eKh+4thjvFYS4ZtMpTERvl4+nBXLkNxg\n" \
    "FindQ/wjDzQvD9uGaK6Vs/6kTA8gfZISAZlsaVPmq4/qEyep/G+7RTnn+Le+PC66\n" \
    "c2LW0CO1lvvaHoUwqoUtF1MnzU83A6LgKMGa9twkP+2fGlEVzly6ZX14SklBHsjZ\n" \
    "gTpvLw7/vVhGEKk5EgKzMishdCDOKWeOcFfPBbBgYDQViIqwBPcbxlVYput18B9N\n" \
    "8eJK9eSOpha5w5Sr9u/5SSHbtw8Xk2hTT+oVWjkuH1jYfpFEh6GTUw5MCmQRdItN\n" \
    "V/nr+TGe8EB8qtWWozwDxJ7erpdJnw==\n" \
    "-----END PUBLIC KEY-----\n"

// The credits are filled in by the subsystem that uses them (GUI shell); until then they are empty and
// their users treat them as absent.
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
    qx_STRING_LITERAL(PRODUCT_UPDATER_PUBLIC_KEY),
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
