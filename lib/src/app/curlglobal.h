// libcurl's process-wide set-up, shared by the updater and the notices.
#pragma once

// Runs curl_global_init once in the process, before the first transfer; later calls return at once.
void curl_global_once();
