// Value conversions shared by every table's statements, and the builders of their SQL texts.
//
// Ids are bound as their 64-bit value, no record (-1) as NULL, and read back with NULL and every value
// below 1 as -1 (none): with foreign keys enforced, a stored -1 would name a parent row that does not
// exist and the write would be refused;
// texts are never NULL; enumerations travel as their names; rectangles are four REAL columns
// _left, _top, _right, _bottom with left and top the minimum corner.
#pragma once

#include "qx/core/enums.h"
#include "qx/core/geometry.h"
#include "qx/core/string.h"
#include "qx/db/dboperation.h"
#include "qx/db/recordid.h"

#include <initializer_list>
#include <string>
#include <vector>

namespace qx::schema {

// --- Binding (false stops a whole-row binder) ---------------------------------------------------------
inline bool bind(DbOperation& op, int32_t i, const string_t& v) { return op.bindString(i, &v); }
inline bool bind(DbOperation& op, int32_t i, bool v) { return op.bindBool(i, v); }
inline bool bind(DbOperation& op, int32_t i, int32_t v) { return op.bindInt32(i, v); }
inline bool bind(DbOperation& op, int32_t i, uint32_t v) { return op.bindUInt32(i, v); }
inline bool bind(DbOperation& op, int32_t i, int64_t v) { return op.bindInt64(i, v); }
inline bool bind(DbOperation& op, int32_t i, uint64_t v) { return op.bindUInt64(i, v); }
inline bool bind(DbOperation& op, int32_t i, float v) { return op.bindFloat(i, v); }
template <uint32_t N>
inline bool bind(DbOperation& op, int32_t i, RecordId<N> v) { return v.isValid() ? op.bindInt64(i, v.id) : op.bindNull(i); }
// Left and top are the minimum corner, right and bottom the maximum.
inline bool bind(DbOperation& op, int32_t i, const rect_t& r)
{
    return op.bindFloat(i, r.min.x) && op.bindFloat(i + 1, r.min.y) && op.bindFloat(i + 2, r.max.x) &&
           op.bindFloat(i + 3, r.max.y);
}

// --- Reading ------------------------------------------------------------------------------------------
inline void read(DbOperation& op, int32_t i, String& v) { v = std::move(op.columnString(i).value); }
inline void read(DbOperation& op, int32_t i, bool& v) { v = op.columnBool(i).value; }
inline void read(DbOperation& op, int32_t i, int32_t& v) { v = op.columnInt32(i).value; }
inline void read(DbOperation& op, int32_t i, uint32_t& v) { v = op.columnUInt32(i).value; }
inline void read(DbOperation& op, int32_t i, int64_t& v) { v = op.columnInt64(i).value; }
inline void read(DbOperation& op, int32_t i, uint64_t& v) { v = op.columnUInt64(i).value; }
inline void read(DbOperation& op, int32_t i, float& v) { v = op.columnFloat(i).value; }
template <uint32_t N>
inline void read(DbOperation& op, int32_t i, RecordId<N>& v) { v = RecordId<N>(op.columnInt64(i).value); }
inline void read(DbOperation& op, int32_t i, rect_t& r)
{
    r = rect_make(op.columnFloat(i).value, op.columnFloat(i + 1).value, op.columnFloat(i + 2).value,
                  op.columnFloat(i + 3).value);
}

// Enumerations by name: a value outside the enumeration binds the empty text (which the table's CHECK
// constraint refuses); a stored text that is no name reads as the invalid value.
#define qx_SCHEMA_ENUM(E)                                                                            \
    inline bool bind(DbOperation& op, int32_t i, E v) { return op.bindString(i, E##_to_string(v)); } \
    inline void read(DbOperation& op, int32_t i, E& v)                                               \
    {                                                                                                \
        const Result<String> text = op.columnString(i);                                              \
        v = E##_from_string(&text.value);                                                            \
    }
qx_SCHEMA_ENUM(CameraPropertyType)
qx_SCHEMA_ENUM(CameraShutterButtonState)
qx_SCHEMA_ENUM(CameraStatus)
qx_SCHEMA_ENUM(GridNetworkMode)
qx_SCHEMA_ENUM(GridNodeStatus)
qx_SCHEMA_ENUM(ImageFormat)
qx_SCHEMA_ENUM(Orientation)
qx_SCHEMA_ENUM(PhotoBackupStatus)
qx_SCHEMA_ENUM(PhotoLocation)
qx_SCHEMA_ENUM(PowerSource)
#undef qx_SCHEMA_ENUM

// --- Column lists of the X-macro tables ---------------------------------------------------------------
// A table lists its columns once as C(member) for a column of the member's name and R(member) for a
// rectangle's four columns member_left, member_top, member_right, member_bottom.
struct columnlist_t {
    std::vector<std::string> names;
};

inline void columns_add(columnlist_t& list, const char* name) { list.names.emplace_back(name); }
inline void columns_add_rect(columnlist_t& list, const char* member)
{
    for (const char* side : {"_left", "_top", "_right", "_bottom"})
        list.names.push_back(std::string(member) + side);
}

// "a, b, c" with an optional prefix before every name ("c." for joined queries).
std::string sql_names(const std::vector<std::string>& names, const char* prefix = "");
// "?1, ?2, ..." for n parameters.
std::string sql_params(size_t n);
// A reference column and the table it names.
struct columnref_t {
    const char* column;
    const char* table;
};
// sql_params for the columns of names, except that the parameter of a reference column becomes
// "(SELECT id FROM <table> WHERE id = ?n)": an id whose row is gone is stored as none instead of
// failing the whole write (a photo row must never be lost over a stale camera or node id).
std::string sql_params_refs(const std::vector<std::string>& names, std::initializer_list<columnref_t> refs);
// The same for one parameter.
std::string sql_ref(const char* table, size_t n);
// "a = excluded.a, b = excluded.b" over names, leaving out `skip` (may be null).
std::string sql_excluded(const std::vector<std::string>& names, const char* skip);
// "a = ?first, b = ?first+1, ..." numbering names from `first`; reference columns as in sql_params_refs.
std::string sql_assign(const std::vector<std::string>& names, size_t first,
                       std::initializer_list<columnref_t> refs = {});

} // namespace qx::schema

// The key checks of the writers, spelled as their assertion texts read.
inline bool string_not_empty(const string_t& s) { return s.length != 0; }
