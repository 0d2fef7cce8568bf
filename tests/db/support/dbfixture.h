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

    // The sqlite3 shell's answer about the file.
    std::string cli(const std::string& sql) { return dbtest::sqlite3_cli(file, sql); }

    dbtest::TempDir dir;
    std::string file;
    qx::Db db;
};
