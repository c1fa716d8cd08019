#include "driver/driver.h"

Delta_DVP_Series::Delta_DVP_Series() = default;

// The lists, the frame queue and the station cache release their copies themselves; the
// host's ComInfo and callback are the host's and are left alone.
Delta_DVP_Series::~Delta_DVP_Series() = default;

void Delta_DVP_Series::SetComInfo(ComInfo *info)
{
    if (info) {
        info->statusA = 0;
        info->statusB = 0;
    }
    comInfo = info;
}

void Delta_DVP_Series::FlashLocalRegister(int a, int b, int c)
{
    hostValues[0] = a;
    hostValues[1] = b;
    hostValues[2] = c;
}

void Delta_DVP_Series::RegistCallBackFuncIntf(HostCallback callback, int context)
{
    CallbackFn = callback;
    CallbackContext = context;
}
