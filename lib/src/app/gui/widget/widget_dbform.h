// Small builders shared by the database windows' forms: named widgets, the expanding spacer of the
// button rows, and labels for catalogue text.
#pragma once

#include <QHBoxLayout>
#include <QLabel>
#include <QSpacerItem>
#include <QString>

namespace qx {

template <typename W>
W* dbform_named(W* widget, const char* name)
{
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

inline QHBoxLayout* dbform_row(const char* name, int spacing = -1)
{
    auto* layout = dbform_named(new QHBoxLayout, name);
    if (spacing >= 0)
        layout->setSpacing(spacing);
    return layout;
}

inline QSpacerItem* dbform_spacer()
{
    return new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
}

// Photo names come from scanned barcodes and camera names from the cameras: never rendered as markup.
inline QLabel* dbform_plain_label(const char* name, const QString& text)
{
    auto* label = dbform_named(new QLabel(text), name);
    label->setTextFormat(Qt::PlainText);
    return label;
}

}  // namespace qx
