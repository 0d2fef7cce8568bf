// The filter every photo list puts in front of the shared photo model: twelve settings, each off by
// default (a true show flag, an empty text or set, a negative number), and a row shows only when it
// passes every setting that is on. The Photos and Backup windows and the filmstrip each own one.
#pragma once

#include "app/gui/model/model_filter.h"

#include <QSet>

namespace qx {

class FilteredPhotoModel : public FilterModel {
    Q_OBJECT

public:
    // Filters the GUI application's photo model (none before the application has made its models).
    explicit FilteredPhotoModel(QObject* parent = nullptr);
    ~FilteredPhotoModel() override;

public slots:
    void showHidden(bool show);
    void showOnCard(bool show);
    void showVideos(bool show);
    void showNotBackedUp(bool show);
    void setFilterCamera(const QString& cameraName);
    // Photos of cameras in this group; one catalogue query per row that the cheaper tests passed.
    void setFilterGroup(const QString& group);
    void setFilterImageTypes(const QSet<QString>& formats);
    void setFilterSessionName(const QString& sessionName);
    void setFilterRatings(const QSet<int>& ratings);
    void setFilterLocations(const QSet<QString>& locations);
    void setFilterBatchNum(int batchNum);
    void setFilterSessionNum(int sessionNum);

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

private:
    bool m_showHidden = true;
    bool m_showOnCard = true;
    bool m_showVideos = true;
    bool m_showNotBackedUp = true;
    QString m_camera;
    QString m_group;
    QSet<QString> m_imageTypes;
    QString m_sessionName;
    QSet<int> m_ratings;
    QSet<QString> m_locations;
    int m_batchNum = -1;
    int m_sessionNum = -1;
};

}  // namespace qx
