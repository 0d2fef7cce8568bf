// A camera's live view as the windows receive it, for the tests and benchmarks that feed one: a picture
// encoded as JPEG and stored by the grid as the camera's newest frame, the way its server or a node
// delivers it.
#pragma once

#include "grid/grid.h"
#include "grid/gridliveview.h"

#include "qx/core/buffer.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>

namespace qxtest {

// The picture as JPEG at the quality given; empty when it does not encode.
inline QByteArray jpeg_bytes(const QImage& picture, int quality)
{
    QByteArray jpeg;
    QBuffer out(&jpeg);
    out.open(QIODevice::WriteOnly);
    if (!picture.save(&out, "JPEG", quality))
        return QByteArray();
    return jpeg;
}

// One live-view frame of the camera. The grid keeps one frame of a camera per live-view tick (a grid poll
// in the program) and drops a second: with newRound it first advances the tick, as a poll would. False
// when the picture does not encode or the grid drops the frame.
inline bool send_liveview_frame(grid_t& grid, CameraId camera, const QImage& picture, int quality = 85,
                                bool newRound = false)
{
    const QByteArray jpeg = jpeg_bytes(picture, quality);
    if (jpeg.isEmpty())
        return false;
    buffer_t encoded;
    buffer_init(encoded);
    buffer_ref(encoded, jpeg.constData(), uint64_t(jpeg.size()));
    if (newRound)
        grid_liveview_tick(grid);
    return grid_set_liveview_frame(grid, camera, encoded);
}

}  // namespace qxtest
