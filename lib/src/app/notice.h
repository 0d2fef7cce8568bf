// The notice fetching.
#pragma once

namespace qx {

// Grows with its own subsystem; until then it holds nothing.
class Notice {
public:
    Notice() = default;
    virtual ~Notice() = default;
    Notice(const Notice&) = delete;
    Notice& operator=(const Notice&) = delete;
};

}  // namespace qx
