#include "app/curlglobal.h"

#include <curl/curl.h>

#include <mutex>

void curl_global_once()
{
    // curl_global_init is not thread-safe: the flag makes the first caller do it while later ones wait.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}
