// The main thread's barcode client: its "barcode" node and the scans it has sent.
#pragma once

namespace qx {

// Grows with the barcode subsystem; until then it has no node and no pending scans.
class Barcode {
public:
    Barcode() = default;
    ~Barcode() = default;
    Barcode(const Barcode&) = delete;
    Barcode& operator=(const Barcode&) = delete;
};

}  // namespace qx
