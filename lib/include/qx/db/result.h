// A value that may be absent: what every column read and every typed lookup returns.
//
// An absent result still holds a value-initialised T (0, false, the empty string, the default record),
// so a caller that ignores hasValue reads a harmless default.
#pragma once

#include <utility>

namespace qx {

template <typename T>
class Result
{
public:
    Result() : value(), hasValue(false) {}
    Result(const T& v) : value(v), hasValue(true) {}
    Result(T&& v) : value(std::move(v)), hasValue(true) {}
    Result(const Result&) = default;
    Result(Result&&) = default;
    Result& operator=(const Result&) = default;
    Result& operator=(Result&&) = default;
    virtual ~Result() = default;

    T value;
    bool hasValue;
};

} // namespace qx
