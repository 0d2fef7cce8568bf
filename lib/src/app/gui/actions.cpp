/*
 * Turns a property value given as text into one grid_set_property call for the cameras in the
 * current selection. The slots differ just in the property constant they pass; the text conversion
 * and the call to the grid sit in cameraSetProperty. The selection is read when a slot runs, so a
 * caller sets it first and then calls the slot.
 */
#include "app/gui/actions.h"

namespace qx {

Actions::Actions(grid_t& grid, QObject* parent) : QObject(parent), m_grid(grid) {}

Actions::~Actions() = default;

void Actions::cameraSetProperty(CameraPropertyType property, const QString& value)
{
    // The named array keeps the bytes alive while string_set_n reads them. The length is taken
    // from the array, not from value, because it has to count bytes: a single "½" is one QChar but
    // two UTF-8 bytes, so value.size() would cut such a text short.
    const QByteArray utf8 = value.toUtf8();
    String text;
    string_set_n(&text, utf8.constData(), uint64_t(utf8.size()));
    grid_set_property(m_grid, m_cameraSelection, property, &text);
}

void Actions::cameraSetAperture(const QString& value) { cameraSetProperty(CAMERAPROPERTYTYPE_Aperture, value); }
void Actions::cameraSetShutterSpeed(const QString& value) { cameraSetProperty(CAMERAPROPERTYTYPE_ShutterSpeed, value); }
void Actions::cameraSetISO(const QString& value) { cameraSetProperty(CAMERAPROPERTYTYPE_ISO, value); }
void Actions::cameraSetExposure(const QString& value) { cameraSetProperty(CAMERAPROPERTYTYPE_Exposure, value); }
void Actions::cameraSetQuality(const QString& value) { cameraSetProperty(CAMERAPROPERTYTYPE_Quality, value); }
void Actions::cameraSetMeteringMode(const QString& value) { cameraSetProperty(CAMERAPROPERTYTYPE_MeteringMode, value); }
void Actions::cameraSetWhiteBalance(const QString& value) { cameraSetProperty(CAMERAPROPERTYTYPE_WhiteBalance, value); }
void Actions::cameraSetColourTemperature(const QString& value)
{
    cameraSetProperty(CAMERAPROPERTYTYPE_ColourTemperature, value);
}
void Actions::cameraSetFocusMode(const QString& value) { cameraSetProperty(CAMERAPROPERTYTYPE_FocusMode, value); }
void Actions::cameraSetDriveMode(const QString& value) { cameraSetProperty(CAMERAPROPERTYTYPE_DriveMode, value); }
void Actions::cameraSetStorage(const QString& value) { cameraSetProperty(CAMERAPROPERTYTYPE_Storage, value); }
void Actions::cameraSetControlMode(const QString& value) { cameraSetProperty(CAMERAPROPERTYTYPE_ControlMode, value); }
void Actions::cameraSetMirrorLockup(const QString& value) { cameraSetProperty(CAMERAPROPERTYTYPE_MirrorLockup, value); }
void Actions::cameraSetPixelShiftMode(const QString& value)
{
    cameraSetProperty(CAMERAPROPERTYTYPE_PixelShiftMode, value);
}

}  // namespace qx
