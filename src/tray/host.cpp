#include "tray/host.h"
