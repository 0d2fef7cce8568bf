// Growable arrays of plain elements, kept contiguously in one byte buffer.
//
// The array knows whether its elements are in ascending order (is_sorted), so that sorted sets can be
// looked up by binary search; linear search is the fall-back. Elements are placed, moved and copied as
// raw bytes: no constructor or destructor runs, and an owner releases what its elements own.
//
// The work is done once, untyped, in array.cpp (arraybase_* taking the element size); the typed
// operations of array_t<T> in inline/core_array.h are one-line wrappers. Searching, sorted insertion
// and comparison need array_element_compare(const T&, const T&) (negative, zero, positive) for T:
// provided here for integers and string_t; other element types declare their own overload next to the
// type (found by argument-dependent lookup), e.g. the task pool's comparison of task mappings.
#pragma once

#include "qx/core/base.h"
#include "qx/core/buffer.h"
#include "qx/core/string.h"

#include <type_traits>

struct arraybase_t {
    uint64_t size;    // number of elements
    bool is_sorted;   // elements are in ascending order (equal neighbours allowed)
    buffer_t buffer;  // element bytes: num_bytes == size * element size
};

template <class T>
struct array_t : arraybase_t {
    static_assert(std::is_trivially_copyable_v<T>, "array elements are moved as raw bytes");
};

typedef int32_t (*array_compare_t)(const void* a, const void* b);

// Operations that do not depend on the element type.
void array_init(arraybase_t& obj);
void array_free(arraybase_t& obj);
void array_clear(arraybase_t& obj);
void array_set_tag(arraybase_t& obj, uint32_t tag);
inline uint64_t array_size(const arraybase_t& obj) { return obj.size; }
inline bool array_is_empty(const arraybase_t& obj) { return obj.size == 0; }
inline bool array_not_empty(const arraybase_t& obj) { return obj.size != 0; }

// The untyped implementation behind the typed operations.
const void* arraybase_get(const arraybase_t& obj, uint64_t index, uint64_t elem_size);
void* arraybase_at(arraybase_t& obj, uint64_t index, uint64_t elem_size);
bool arraybase_lock(arraybase_t& obj, uint64_t count, uint64_t elem_size, void** out);
void arraybase_set_size(arraybase_t& obj, uint64_t count, uint64_t elem_size);
bool arraybase_reserve(arraybase_t& obj, uint64_t count, uint64_t elem_size);
bool arraybase_insert_at(arraybase_t& obj, const void* elem, uint64_t index, uint64_t elem_size);
bool arraybase_insert(arraybase_t& obj, const void* elem, uint64_t index, uint64_t elem_size,
                      array_compare_t compare);
void arraybase_update_sorted(arraybase_t& obj, uint64_t index, uint64_t elem_size, array_compare_t compare);
bool arraybase_push(arraybase_t& obj, const void* elem, uint64_t elem_size);
bool arraybase_sorted_insert(arraybase_t& obj, const void* elem, uint64_t elem_size,
                             array_compare_t compare);
bool arraybase_remove_range(arraybase_t& obj, uint64_t index, uint64_t count, uint64_t elem_size);
bool arraybase_bfind(const arraybase_t& obj, const void* key, uint64_t* index, uint64_t elem_size,
                     array_compare_t compare);
bool arraybase_lfind(const arraybase_t& obj, const void* key, uint64_t* index, uint64_t elem_size,
                     array_compare_t compare);
bool arraybase_eq(const arraybase_t& a, const arraybase_t& b, uint64_t elem_size,
                  array_compare_t compare);
bool arraybase_copy(arraybase_t& obj, const arraybase_t& source, uint64_t elem_size);

// Element comparisons of the core's own element types.
template <class T>
    requires std::is_integral_v<T>
constexpr int32_t array_element_compare(T a, T b)
{
    return a < b ? -1 : (a > b ? 1 : 0);
}
int32_t array_element_compare(const string_t& a, const string_t& b);  // string_compare order

#include "qx/core/inline/core_array.h"
#include "qx/core/range.h"
