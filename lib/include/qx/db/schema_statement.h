// The statement and operation pattern of the typed queries.
//
// Every query is a statement class (its SQL text, prepared on first use per thread) and an operation
// class made by the statement's makeOperation, with binders named bind plus the parameter and readers
// named get plus the value. The operation classes of one table share that table's binders and readers
// through one base class per table.
#pragma once

#include "qx/db/dbconnection.h"
#include "qx/db/dboperation.h"
#include "qx/db/dbstatement.h"

// Declares qx::<Name>Statement, whose SQL text is defined with the table, made into operations <Op>.
#define qx_DB_STATEMENT(Name, Op)                                                  \
    class Name##Statement : public DbStatement                                     \
    {                                                                              \
    public:                                                                        \
        static const char* sqlText();                                              \
        bool prepare(DbConnection& connection) { return DbStatement::prepare(connection, sqlText()); } \
        Op makeOperation() { return DbStatement::makeOperation<Op>(); }            \
    };

// Declares qx::<Name>Operation over the table's shared operation base.
#define qx_DB_OPERATION(Name, Base)                                                \
    class Name##Operation : public Base                                            \
    {                                                                              \
    public:                                                                        \
        explicit Name##Operation(DbStatement& statement) : Base(statement) {}      \
    };
