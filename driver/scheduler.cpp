#include "driver/driver.h"

#include "protocol/request_builders.h"

ComFrame *Delta_DVP_Series::ComCommunication()
{
    if (!comInfo)
        return nullptr;
    // A repeat, or the second request of a split range: the current variable is not done yet.
    if (!FrameQueue.isEmpty())
        return &FrameQueue.first();

    std::lock_guard<DriverMutex> lock(ListMutex);
    if (!WriteVarList.isEmpty() && WriteTurns < kTurnLimit) {
        ComMode = 1;
        const VarInfo &head = WriteVarList.first();
        // Without a valid answer lately the screen stored the value already when it queued it.
        if (DispatchWrite(head, FrameQueue, *comInfo) && !ComError)
            mirror.SetCacheData(head, comInfo->multiStation != 0);
        ++WriteTurns;
    } else if (!OnceReadVarList.isEmpty() && OnceTurns < kTurnLimit) {
        ComMode = 2;
        DispatchRead(OnceReadVarList.first(), FrameQueue, *comInfo);
        ++OnceTurns;
    } else if (!ReadVarList.isEmpty()) {
        ComMode = 0;
        DispatchRead(ReadVarList.first(), FrameQueue, *comInfo);
        WriteTurns = 0;
        OnceTurns = 0;
    } else {
        WriteTurns = 0;
        OnceTurns = 0;
        comInfo->scanDone = 1;
        return nullptr;
    }

    if (FrameQueue.isEmpty()) {
        // No request exists for this entry; left at the head it would hold up its whole list.
        DropUnbuildable();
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

int Delta_DVP_Series::AddListReadVar(const VarInfo *var)
{
    std::lock_guard<DriverMutex> lock(ListMutex);
    if (var)
        ReadVarList.append(*var);
    return ReadVarList.size();
}
