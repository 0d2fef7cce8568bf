// The main thread's barcode client: its "barcode" node and the scans it has sent.
#pragma once

namespace qx {

// The main thread's barcode client. Its scans grow with the barcode subsystem.
class Barcode {
public:
    Barcode() = default;
    ~Barcode() = default;
    Barcode(const Barcode&) = delete;
    Barcode& operator=(const Barcode&) = delete;

    // Names and attaches the "barcode" node on the calling (main) thread.
    bool open();
    // Drops pending scans and detaches the node; nothing when not open.
    void close();
};

}  // namespace qx
