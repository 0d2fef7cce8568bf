// The camera-lost dialog over a seeded catalogue: which cameras it lists and in what order, how it
// closes itself when they return, what each way out does to the option, and the repeating sound.
#include "support/modeltest.h"

#include "app/gui/gui_cameralostdialog.h"
#include "app/gui/gui_models.h"

#include <QCheckBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QPushButton>
#include <QTableView>

namespace {

// Changes the status of seeded cameras while the camera-lost dialog exists, and watches its list,
// its visibility, its sound timer and the popup option. Each status change is written and
// dispatched in one step, so its effect on the dialog can be checked right after it. The dialog is
// built once the models and the seeded rows are in place, and deleted before the fixture beneath
// it is torn down.
class CameraLostDialogTest : public qxtest::ModelTest {
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        ASSERT_TRUE(m_app->createModels());
        sql("INSERT INTO camera_models (id, make, model) VALUES (1000, 'Maker', 'M1')");
        // The lost cameras 1 and 2 have the serials S3 and S1, so order by id and order by serial
        // differ. The Ready and Absent ones must stay off the list.
        sql("INSERT INTO cameras (id, camera_model_id, serial_number, uuid, status) VALUES"
            " (1, 1000, 'S3', 'u1', 'Lost'), (2, 1000, 'S1', 'u2', 'Lost'), (3, 1000, 'S2', 'u3', 'Ready'),"
            " (4, 1000, 'S0', 'u4', 'Absent')");
        dispatch();
        m_dialog = new qx::CameraLostDialog(nullptr);
    }
    void TearDown() override
    {
        delete m_dialog;
        ModelTest::TearDown();
    }
    // The Serial column as the table shows it, top to bottom.
    std::vector<std::string> serials() const
    {
        std::vector<std::string> out;
        const QAbstractItemModel* model = m_dialog->ui()->table->model();
        for (int row = 0; row < model->rowCount(); ++row)
            out.push_back(model->index(row, 6).data().toString().toStdString());
        return out;
    }
    static void setStatus(int id, const char* status)
    {
        sql("UPDATE cameras SET status = '" + std::string(status) + "' WHERE id = " + std::to_string(id));
        dispatch();
    }

    qx::CameraLostDialog* m_dialog = nullptr;
};

TEST_F(CameraLostDialogTest, ListsTheLostCamerasBySerialWithFourColumns)
{
    m_dialog->show();
    EXPECT_EQ(serials(), (std::vector<std::string>{"S1", "S3"}));
    const QTableView* table = m_dialog->ui()->table;
    std::vector<std::string> visible;
    // The model has more columns than the dialog shows, so the hidden ones are skipped.
    for (int column = 0; column < table->model()->columnCount(); ++column)
        if (!table->isColumnHidden(column))
            visible.push_back(table->model()->headerData(column, Qt::Horizontal).toString().toStdString());
    EXPECT_EQ(visible, (std::vector<std::string>{"Status", "Name", "Model", "Serial"}));
    // A camera lost while the dialog is open joins the list in serial order.
    setStatus(3, "Lost");
    EXPECT_EQ(serials(), (std::vector<std::string>{"S1", "S2", "S3"}));
    EXPECT_TRUE(m_dialog->isVisible());
}

TEST_F(CameraLostDialogTest, ReturningCamerasLeaveAndTheLastOneClosesWithoutTheOption)
{
    options().showCameraLostPopup = true;
    m_dialog->show();
    // The ticked box would turn the option off if closing by itself took the same path as the
    // Close button.
    m_dialog->ui()->check_DisablePopup->setChecked(true);
    setStatus(1, "Ready");
    EXPECT_EQ(serials(), (std::vector<std::string>{"S1"}));
    EXPECT_TRUE(m_dialog->isVisible());
    EXPECT_TRUE(m_dialog->timer().isActive());
    // Disconnected takes a camera off the list just as Ready does, and camera 2 is the last one on
    // it.
    setStatus(2, "Disconnected");
    EXPECT_FALSE(m_dialog->isVisible());
    EXPECT_FALSE(m_dialog->timer().isActive()) << "the sound stops with the dialog";
    EXPECT_TRUE(options().showCameraLostPopup) << "closing by itself never writes the option";
}

TEST_F(CameraLostDialogTest, EachWayOutStopsTheSoundAndOnlyCloseWritesTheOption)
{
    struct Case {
        const char* way;
        bool ticked;
        // The option afterwards. It is set to true before each round, so only Close with the box
        // ticked leaves it false.
        bool expected;
    } cases[] = {
        {"close", true, false},
        {"close", false, true},
        {"escape", true, true},
        {"window", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.way) + (c.ticked ? " ticked" : ""));
        options().showCameraLostPopup = true;
        // The same dialog is shown again in each round, so showing it must set the box anew: the
        // round before may have left it ticked.
        m_dialog->show();
        EXPECT_FALSE(m_dialog->ui()->check_DisablePopup->isChecked()) << "the box follows the option";
        EXPECT_TRUE(m_dialog->timer().isActive());
        EXPECT_EQ(m_dialog->timer().interval(), qx::CameraLostDialog::k_soundInterval);
        EXPECT_FALSE(m_dialog->timer().isSingleShot()) << "the sound repeats while open";
        m_dialog->ui()->check_DisablePopup->setChecked(c.ticked);
        // The button is clicked, Escape is sent as a key press, and the remaining way closes the
        // window itself.
        if (std::string(c.way) == "close") {
            m_dialog->ui()->button_Close->click();
        } else if (std::string(c.way) == "escape") {
            QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QCoreApplication::sendEvent(m_dialog, &escape);
        } else {
            m_dialog->close();
        }
        EXPECT_FALSE(m_dialog->isVisible());
        EXPECT_FALSE(m_dialog->timer().isActive());
        EXPECT_EQ(options().showCameraLostPopup, c.expected);
    }
    // With the popup switched off, the next show ticks the box.
    options().showCameraLostPopup = false;
    m_dialog->show();
    EXPECT_TRUE(m_dialog->ui()->check_DisablePopup->isChecked());
}

TEST_F(CameraLostDialogTest, ShownWithNoLostCameraStaysOpenUntilARemovalEmptiesTheList)
{
    setStatus(1, "Ready");
    setStatus(2, "Ready");
    m_dialog->show();
    EXPECT_TRUE(m_dialog->isVisible());
    // The list was empty from the start, which does not close the dialog, and neither does a
    // camera joining it. Only when camera 3 leaves again does a removal empty the list.
    setStatus(3, "Lost");
    EXPECT_TRUE(m_dialog->isVisible());
    setStatus(3, "Ready");
    EXPECT_FALSE(m_dialog->isVisible());
}

}  // namespace
