#include "driver/driver.h"

#include "planning/block_limits.h"
#include "protocol/request_builders.h"

ComFrame *Delta_DVP_Series::ComCommunication()
{
    ComInfo *const info = comInfo;
    if (!info)
        return nullptr;
    // A repeat, or the second request of a split range: the current variable is not done yet.
    if (!FrameQueue.isEmpty())
        return &FrameQueue.first();

    std::lock_guard<DriverMutex> lock(ListMutex);
    if (!WriteVarList.isEmpty() && WriteTurns < kTurnLimit) {
        ComMode = 1;
        const VarInfo &head = WriteVarList.first();
        // Without a valid answer lately the screen stored the value already when it queued it.
        if (DispatchWrite(head, FrameQueue, *info) && !ComError)
            mirror.SetCacheData(head, info->multiStation != 0);
        ++WriteTurns;
    } else if (!OnceReadVarList.isEmpty() && OnceTurns < kTurnLimit) {
        ComMode = 2;
        const VarInfo &head = OnceReadVarList.first();
        // A one-shot read wholly outside its area gets no request: the host hears it given up.
        const RegisterType *type = FindRegisterType(head.regType);
        if (type && ReachesArea(*type, head))
            DispatchRead(head, FrameQueue, *info);
        ++OnceTurns;
    } else if (!ReadVarList.isEmpty()) {
        ComMode = 0;
        DispatchRead(ReadVarList.first(), FrameQueue, *info);
        WriteTurns = 0;
        OnceTurns = 0;
    } else {
        WriteTurns = 0;
        OnceTurns = 0;
        info->scanDone = 1;
        return nullptr;
    }

    if (FrameQueue.isEmpty()) {
        // No request exists for this entry; left at the head it would hold up its whole list.
        DropUnbuildable(*info);
        return nullptr;
    }
    return &FrameQueue.first();
}

int Delta_DVP_Series::AddListWriteVar(const VarInfo *var)
{
    std::lock_guard<DriverMutex> lock(ListMutex);
    if (var && WriteVarList.size() < kListLimit)
        WriteVarList.append(*var);
    return WriteVarList.size();
}

int Delta_DVP_Series::QueueHostWrite(const VarInfo &var, bool multiStation)
{
    std::lock_guard<DriverMutex> lock(ListMutex);
    if (WriteVarList.size() < kListLimit)
        WriteVarList.append(var);
    // Also when the list is full: the screen shows what it wrote, as it does when queued.
    if (ComError)
        mirror.SetCacheData(var, multiStation);
    return WriteVarList.size();
}

int Delta_DVP_Series::AddListReadVar(const VarInfo *var)
{
    std::lock_guard<DriverMutex> lock(ListMutex);
    if (var)
        ReadVarList.append(*var);
    return ReadVarList.size();
}
