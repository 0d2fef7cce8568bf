// The table models the windows share, owned by the application object.
#pragma once

#include "app/gui/model/model_barcodegrid.h"
#include "app/gui/model/model_cameragrid.h"
#include "app/gui/model/model_cameragroups.h"
#include "app/gui/model/model_nodegrid.h"
#include "app/gui/model/model_photogrid.h"
