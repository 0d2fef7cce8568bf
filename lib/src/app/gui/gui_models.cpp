// The models are empty until the table-model work lands; this unit gives them their meta-objects.
#include "app/gui/gui_models.h"
