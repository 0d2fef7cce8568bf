// Begin/end positions of array_t<T>. Included by range.h.
#pragma once

void arraybase_assert_writable(const arraybase_t& obj);

// Writable positions. A constant-reference array is reported and walks no elements.
template <class T>
inline T* range_begin(array_t<T>& obj)
{
    if (obj.buffer.storage == BUFFERSTORAGE_ConstReference) {
        arraybase_assert_writable(obj);
        return nullptr;
    }
    return const_cast<T*>(reinterpret_cast<const T*>(obj.buffer.ptr));
}

template <class T>
inline T* range_end(array_t<T>& obj)
{
    if (obj.buffer.storage == BUFFERSTORAGE_ConstReference)
        return nullptr;
    return const_cast<T*>(reinterpret_cast<const T*>(obj.buffer.ptr)) + obj.size;
}

// Read positions, valid for every array including constant references.
template <class T>
inline const T* range_cbegin(const array_t<T>& obj)
{
    return reinterpret_cast<const T*>(obj.buffer.ptr);
}

template <class T>
inline const T* range_cend(const array_t<T>& obj)
{
    return reinterpret_cast<const T*>(obj.buffer.ptr) + obj.size;
}

// The range-for hooks, found by argument-dependent lookup.
template <class T>
inline T* begin(array_t<T>& obj) { return range_begin(obj); }
template <class T>
inline T* end(array_t<T>& obj) { return range_end(obj); }
template <class T>
inline const T* begin(const array_t<T>& obj) { return range_cbegin(obj); }
template <class T>
inline const T* end(const array_t<T>& obj) { return range_cend(obj); }
