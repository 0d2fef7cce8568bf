// Positions for walking an array's elements in order, also with the range-for syntax:
//     for (const string_t& s : arr) ...     (read positions when arr is const)
//     for (uint32_t& id : arr) ...          (write positions; not for a constant-reference array)
#pragma once

#include "qx/core/array.h"
#include "qx/core/inline/core_range.h"
