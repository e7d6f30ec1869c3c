#include "shared/Emergency/EmergencyLocationTypes.h"
