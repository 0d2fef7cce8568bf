// The discipline shared by every query method of the schema context: prepare on first use, make the
// operation, bind, step, read; a missing row gives the none value of the result type.
#pragma once

#include "qx/core/log.h"
#include "qx/db/schemacontext.h"

#include <utility>
#include <vector>

namespace qx::schema {

template <typename Stmt>
Stmt& ready(SchemaThreadState& tls, Stmt& statement)
{
    if (!statement.isPrepared())
        statement.prepare(tls.connection);  // a failure is tried again on the next call
    return statement;
}

// One row: the reader's value, or T() (a default record, id -1, the empty text).
template <typename T, typename Stmt, typename Bind, typename Read>
T query_one(SchemaThreadState& tls, Stmt& statement, Bind&& bind, Read&& read)
{
    auto op = ready(tls, statement).makeOperation();
    if (!bind(op))
        return T();
    const Result<DbOperation::State> row = op.step();
    if (!row.hasValue || row.value != DbOperation::Row)
        return T();
    return T(std::move(read(op).value));
}

// Appends every remaining row's value in the statement's order; a failed step ends the list with what
// was read, and a row the reader refuses is left out.
template <typename T, typename Op, typename Read>
void read_rows(Op& op, std::vector<T>& out, Read&& read)
{
    for (;;) {
        const Result<DbOperation::State> row = op.step();
        if (!row.hasValue || row.value != DbOperation::Row)
            break;
        auto value = read(op);
        if (value.hasValue)
            out.push_back(T(std::move(value.value)));
    }
}

// Every row in the statement's order.
template <typename T, typename Stmt, typename Bind, typename Read>
std::vector<T> query_list(SchemaThreadState& tls, Stmt& statement, Bind&& bind, Read&& read)
{
    std::vector<T> out;
    auto op = ready(tls, statement).makeOperation();
    if (bind(op))
        read_rows(op, out, read);
    return out;
}

// The ids in the first column of every row of a plain, prepared statement.
template <typename Id>
std::vector<Id> read_ids(DbStatement& statement)
{
    std::vector<Id> out;
    DbOperation op(statement);
    read_rows(op, out, [](DbOperation& o) { return o.columnInt64(0); });
    return out;
}

// Runs a write inside the caller's transaction: the id RETURNING gave, or -1.
template <typename Id, typename Stmt, typename Bind>
Id write(SchemaThreadState& tls, DbTransaction& transaction, Stmt& statement, Bind&& bind)
{
    auto op = ready(tls, statement).makeOperation();
    bind(op);
    if (!transaction.execute(op))
        return Id();
    return Id(op.lastRowId());
}

// A writer refusing a missing key: nothing is written and the transaction will roll back.
template <typename Id>
Id refuse(DbTransaction& transaction)
{
    transaction.fail();
    return Id();
}

inline bool no_bind(DbOperation&) { return true; }

// The reader of a whole record, shared by every table's record queries.
inline constexpr auto read_record = [](auto& op) { return op.getRecord(); };

} // namespace qx::schema
