/*
 * Keeps one barcode text for the whole process behind a mutex, so that static methods can set,
 * read and clear it from different threads.
 */
#include "app/cameracontext.h"

#include <mutex>

namespace {
struct camerastate_t {
    std::mutex mutex;
    qx::String barcode;
};
camerastate_t& camera_state()
{
    static camerastate_t state;
    return state;
}
}  // namespace

namespace qx {

void CameraContext::clearOptions()
{
    camerastate_t& state = camera_state();
    std::lock_guard<std::mutex> lock(state.mutex);
    string_clear(&state.barcode);
}

String CameraContext::barcode()
{
    camerastate_t& state = camera_state();
    std::lock_guard<std::mutex> lock(state.mutex);
    // Filled under the lock; returning a reference instead would expose the text while setBarcode
    // rewrites it.
    String copy;
    string_copy(&copy, &state.barcode);
    return copy;
}

void CameraContext::setBarcode(const string_t* text)
{
    camerastate_t& state = camera_state();
    std::lock_guard<std::mutex> lock(state.mutex);
    string_copy(&state.barcode, text);
}

}  // namespace qx
