// Shared by the table-model tests: the GUI test fixture with the icon set loaded, SQL run on the main
// thread's catalogue connection, the change radio dispatched on demand, and a recorder that writes
// down a model's structural signals in order.
#pragma once

#include "support/guitest.h"

#include "app/gui/resources.h"
#include "qx/db/schemacontext.h"

#include <QAbstractItemModel>
#include <QIcon>

#include <sqlite3.h>

#include <string>
#include <vector>

namespace qxtest {

class ModelTest : public GuiTest {
protected:
    void SetUp() override
    {
        GuiTest::SetUp();
        qx::AppContext().resources().load();
        dispatch();  // whatever the controller wrote at start is old news
    }
    void TearDown() override
    {
        qx::AppContext().resources().release();
        GuiTest::TearDown();
    }

    static void sql(const std::string& text) { ASSERT_TRUE(qx::SchemaContext().connection().exec(text.c_str())) << text; }
    static void dispatch() { qx::SchemaContext().radio().dispatch(); }
    // A notification that no write made (a lying or late change bus).
    static void post(int operation, uint32_t table, int64_t id) { qx::SchemaContext().radio().post(operation, table, id); }
    static qx::Resources& icons() { return qx::AppContext().resources(); }
    static bool sameIcon(const QVariant& value, const QIcon* icon)
    {
        return icon && value.canConvert<QIcon>() && value.value<QIcon>().cacheKey() == icon->cacheKey();
    }
};

// The structural signals of a model, one text each: "insert 0-2", "change 2-7 0-22 roles 0", "reset",
// "remove 4-4", "header 0-25".
class SignalLog {
public:
    explicit SignalLog(QAbstractItemModel* model)
    {
        QObject::connect(model, &QAbstractItemModel::rowsInserted, [this](const QModelIndex&, int f, int l) {
            lines.push_back("insert " + span(f, l));
        });
        QObject::connect(model, &QAbstractItemModel::rowsRemoved, [this](const QModelIndex&, int f, int l) {
            lines.push_back("remove " + span(f, l));
        });
        QObject::connect(model, &QAbstractItemModel::modelReset, [this]() { lines.push_back("reset"); });
        QObject::connect(model, &QAbstractItemModel::dataChanged,
                         [this](const QModelIndex& a, const QModelIndex& b, const QList<int>& roles) {
                             lines.push_back("change " + span(a.row(), b.row()) + " " + span(a.column(), b.column()) +
                                             " roles " + std::to_string(roles.size()));
                         });
        QObject::connect(model, &QAbstractItemModel::headerDataChanged, [this](Qt::Orientation, int f, int l) {
            lines.push_back("header " + span(f, l));
        });
    }
    std::vector<std::string> take()
    {
        std::vector<std::string> out;
        out.swap(lines);
        return out;
    }
    std::vector<std::string> lines;

private:
    static std::string span(int first, int last) { return std::to_string(first) + "-" + std::to_string(last); }
};

}  // namespace qxtest
