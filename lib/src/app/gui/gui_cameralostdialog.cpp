// The camera-lost dialog is empty until its list lands; this unit gives it its meta-object.
#include "app/gui/gui_cameralostdialog.h"
