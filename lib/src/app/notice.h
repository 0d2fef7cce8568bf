// The notice fetching.
#pragma once

namespace qx {

// Notice fetching.
class Notice {
public:
    Notice() = default;
    virtual ~Notice() = default;
    Notice(const Notice&) = delete;
    Notice& operator=(const Notice&) = delete;

    // Reads the cached notice and starts the "qx notice" download when a notice address is set.
    void start();
    // Asks a running download to end.
    void cancel();
    // Cancels and joins the download thread; nothing when none runs.
    void stop();
};

}  // namespace qx
