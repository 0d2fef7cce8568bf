// A database opened on a private file for the query tests, closed at the end.
#pragma once

#include "qx/db/db.h"
#include "qx/db/schemacontext.h"

#include "support/dbtest.h"

#include <gtest/gtest.h>

#include <string>

class DbFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        file = dir.file("catalogue.sqlite");
        const string_t path = string_make(file.c_str());
        db.open(&path);
        ASSERT_TRUE(db.isOpen());
    }
    void TearDown() override { db.close(); }

    // Rows for references to name, enforced on every connection: cameras 1 to `cameras` ("camera-<n>",
    // of model 1) and nodes 1 to `nodes` ("10.0.0.<n>"), in a catalogue that has none of either yet.
    void addParents(int cameras, int nodes)
    {
        std::string sql;
        for (int n = 1; n <= nodes; n++)
            sql += "INSERT INTO nodes (address) VALUES ('10.0.0." + std::to_string(n) + "');";
        for (int n = 1; n <= cameras; n++)
            sql += "INSERT INTO cameras (camera_model_id, uuid, serial_number) VALUES (1, 'camera-" +
                   std::to_string(n) + "', 'S" + std::to_string(n) + "');";
        qx::SchemaContext context;
        ASSERT_TRUE(context.connection().exec(sql.c_str()));
    }

    // The sqlite3 shell's answer about the file.
    std::string cli(const std::string& sql) { return dbtest::sqlite3_cli(file, sql); }

    dbtest::TempDir dir;
    std::string file;
    qx::Db db;
};
