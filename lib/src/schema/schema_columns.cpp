// Builders of the SQL texts generated from the column lists.
#include "schema/schema_columns.h"

namespace qx::schema {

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

std::string sql_excluded(const std::vector<std::string>& names, const char* skip)
{
    std::string s;
    for (const std::string& n : names) {
        if (skip && n == skip)
            continue;
        s += (s.empty() ? "" : ", ") + n + " = excluded." + n;
    }
    return s;
}

std::string sql_assign(const std::vector<std::string>& names, size_t first)
{
    std::string s;
    for (size_t i = 0; i < names.size(); i++)
        s += (i ? ", " : "") + names[i] + " = ?" + std::to_string(first + i);
    return s;
}

} // namespace qx::schema
