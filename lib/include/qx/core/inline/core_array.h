// Typed operations of array_t<T>: thin wrappers that pass the element size (and, for searching and
// sorted insertion, the element comparison) to the untyped implementation. Included by array.h.
#pragma once

template <class T>
int32_t array_compare_thunk(const void* a, const void* b)
{
    return array_element_compare(*static_cast<const T*>(a), *static_cast<const T*>(b));
}

template <class T>
inline const T* array_data(const array_t<T>& obj)
{
    return reinterpret_cast<const T*>(obj.buffer.ptr);
}

template <class T>
inline const T* array_end(const array_t<T>& obj)
{
    return array_data(obj) + obj.size;
}

// Element for reading; a bad index is reported and reads a zeroed element.
template <class T>
inline const T* array_get(const array_t<T>& obj, uint64_t index)
{
    if (index < obj.size)
        return array_data(obj) + index;
    return static_cast<const T*>(arraybase_get(obj, index, sizeof(T)));
}

// Element for writing in place (leaves is_sorted as it is). A bad index or a constant-reference array
// is reported and gets a scratch element, so the write lands nowhere.
template <class T>
inline T* array_at(array_t<T>& obj, uint64_t index)
{
    if (index < obj.size && obj.buffer.storage != BUFFERSTORAGE_ConstReference)
        return const_cast<T*>(array_data(obj)) + index;
    return static_cast<T*>(arraybase_at(obj, index, sizeof(T)));
}

template <class T>
inline bool array_lock(array_t<T>& obj, uint64_t count, T** out)
{
    void* p;
    bool ok = arraybase_lock(obj, count, sizeof(T), &p);
    *out = static_cast<T*>(p);
    return ok;
}

template <class T>
inline void array_set_size(array_t<T>& obj, uint64_t count)
{
    arraybase_set_size(obj, count, sizeof(T));
}

template <class T>
inline bool array_reserve(array_t<T>& obj, uint64_t count)
{
    return arraybase_reserve(obj, count, sizeof(T));
}

// The element is copied first: it may live inside the array, whose memory the insertion can move.
template <class T>
inline bool array_insert_at(array_t<T>& obj, const T& elem, uint64_t index)
{
    const T copy = elem;
    return arraybase_insert_at(obj, &copy, index, sizeof(T));
}

template <class T>
inline bool array_insert(array_t<T>& obj, const T& elem, uint64_t index)
{
    const T copy = elem;
    return arraybase_insert(obj, &copy, index, sizeof(T), &array_compare_thunk<T>);
}

// After a raw insertion at index: clears is_sorted unless the element sits in order between its
// neighbours (array_insert does this itself).
template <class T>
inline void array_update_sorted(array_t<T>& obj, uint64_t index)
{
    arraybase_update_sorted(obj, index, sizeof(T), &array_compare_thunk<T>);
}

template <class T>
inline bool array_push(array_t<T>& obj, const T& elem)
{
    const T copy = elem;
    return arraybase_push(obj, &copy, sizeof(T));
}

template <class T>
inline bool array_sorted_insert(array_t<T>& obj, const T& elem)
{
    const T copy = elem;
    return arraybase_sorted_insert(obj, &copy, sizeof(T), &array_compare_thunk<T>);
}

template <class T>
inline bool array_remove_range(array_t<T>& obj, uint64_t index, uint64_t count)
{
    return arraybase_remove_range(obj, index, count, sizeof(T));
}

template <class T>
inline bool array_remove(array_t<T>& obj, uint64_t index)
{
    return arraybase_remove_range(obj, index, 1, sizeof(T));
}

// Binary search of a sorted array: true and the index of an equal element, or false and the
// insertion point that keeps the order.
template <class T>
inline bool array_bfind(const array_t<T>& obj, const T& key, uint64_t* index = nullptr)
{
    return arraybase_bfind(obj, &key, index, sizeof(T), &array_compare_thunk<T>);
}

template <class T>
inline bool array_bcontains(const array_t<T>& obj, const T& key)
{
    return arraybase_bfind(obj, &key, nullptr, sizeof(T), &array_compare_thunk<T>);
}

// Linear search: the index of the first equal element; the index is untouched when absent.
template <class T>
inline bool array_lfind(const array_t<T>& obj, const T& key, uint64_t* index = nullptr)
{
    return arraybase_lfind(obj, &key, index, sizeof(T), &array_compare_thunk<T>);
}

template <class T>
inline bool array_lcontains(const array_t<T>& obj, const T& key)
{
    return arraybase_lfind(obj, &key, nullptr, sizeof(T), &array_compare_thunk<T>);
}

template <class T>
inline bool array_eq(const array_t<T>& a, const array_t<T>& b)
{
    return arraybase_eq(a, b, sizeof(T), &array_compare_thunk<T>);
}

template <class T>
inline bool array_neq(const array_t<T>& a, const array_t<T>& b)
{
    return !arraybase_eq(a, b, sizeof(T), &array_compare_thunk<T>);
}

template <class T>
inline bool array_copy(array_t<T>& obj, const array_t<T>& source)
{
    return arraybase_copy(obj, source, sizeof(T));
}
