// Builders of the SQL texts generated from the column lists.
#include "schema/schema_columns.h"

namespace qx::schema {

// Turns ordered column lists into comma-separated SQL pieces in which a column's position sets its
// parameter number. The two builders that accept references first number the parameter, then swap
// in the sql_ref subquery if the column is listed. No state is kept, and an empty list gives empty
// text.
std::string sql_names(const std::vector<std::string>& names, const char* prefix)
{
    std::string s;
    for (size_t i = 0; i < names.size(); i++)
        s += (i ? ", " : "") + std::string(prefix) + names[i];
    return s;
}

std::string sql_params(size_t n)
{
    std::string s;
    for (size_t i = 1; i <= n; i++)
        s += (i > 1 ? ", ?" : "?") + std::to_string(i);
    return s;
}

std::string sql_ref(const char* table, size_t n)
{
    return std::string("(SELECT id FROM ") + table + " WHERE id = ?" + std::to_string(n) + ")";
}

std::string sql_params_refs(const std::vector<std::string>& names, std::initializer_list<columnref_t> refs)
{
    std::string s;
    for (size_t i = 0; i < names.size(); i++) {
        // The index counts from 0 and parameters from 1, so in (uuid, camera_id) the reference
        // becomes a subquery on ?2.
        std::string param = "?" + std::to_string(i + 1);
        for (const columnref_t& ref : refs)
            if (names[i] == ref.column)
                param = sql_ref(ref.table, i + 1);
        s += (i ? ", " : "") + param;
    }
    return s;
}

std::string sql_excluded(const std::vector<std::string>& names, const char* skip)
{
    std::string s;
    for (const std::string& n : names) {
        if (skip && n == skip)
            continue;
        // Checks the text and not an index, because skip may drop the first name and a comma must
        // not lead.
        s += (s.empty() ? "" : ", ") + n + " = excluded." + n;
    }
    return s;
}

std::string sql_assign(const std::vector<std::string>& names, size_t first, std::initializer_list<columnref_t> refs)
{
    std::string s;
    for (size_t i = 0; i < names.size(); i++) {
        std::string param = "?" + std::to_string(first + i);
        for (const columnref_t& ref : refs)
            if (names[i] == ref.column)
                param = sql_ref(ref.table, first + i);
        s += (i ? ", " : "") + names[i] + " = " + param;
    }
    return s;
}

} // namespace qx::schema
