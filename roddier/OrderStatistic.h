// The order statistics live with the image types now; this name stays for the
// units that include it.
#pragma once

#include "imaging/OrderStatistic.h"
