// The icon and pixmap set of the GUI.
#pragma once

namespace qx {

// Grows with its own subsystem; until then it holds nothing.
class Resources {
public:
    Resources() = default;
    virtual ~Resources() = default;
    Resources(const Resources&) = delete;
    Resources& operator=(const Resources&) = delete;
};

}  // namespace qx
