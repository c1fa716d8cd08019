#include "driver/answers.h"

#include "driver/driver.h"
#include "protocol/encoding.h"

int FailureOffset(const VarInfo &var)
{
    return var.ownerId >= 0 && var.ownerId <= 11 ? var.ownerId : 0;
}

int CheckAnswer(const ComFrame &head, const QByteArray &answer)
{
    const int n = FailureOffset(head.var);
    const int length = answer.size();
    const int expected = head.replyLength;
    if (length == 0 && expected != 0)
        return kNoAnswerBase + n;
    if (length != 0 && length != expected && expected != -1)
        return kWrongLengthBase + n;
    if (length == 0)
        return kAccepted; // a broadcast: no answer is due and nothing is decoded
    if (FitOfAnswer(head.frame, answer, head.var.operation == 0, head.dataChars / 2)
        != AnswerFit::Fits)
        return kBadAnswerBase + n;
    if (head.var.operation != 0 && head.var.operation != 1)
        return kBadAnswerBase + n;
    return kAccepted;
}

int Delta_DVP_Series::DataCom(const QByteArray *answer)
{
    ComInfo *const info = comInfo;
    if (!info || FrameQueue.isEmpty())
        return kRepeatPending;
    const QByteArray received = answer ? *answer : QByteArray();
    const ComFrame &head = FrameQueue.first();
    const int result = CheckAnswer(head, received);

    if (result == kAccepted) {
        if (head.var.operation == 0) {
            std::lock_guard<DriverMutex> lock(mirror.CacheMutex);
            mirror.DecodeReadReply(head, received, info->multiStation != 0);
        }
        ComError = false;
        // Each request gets its own retries: failures of earlier requests are forgiven.
        info->retryCount = 0;
        FrameQueue.removeFirst();
        ++info->framesDone;
        // The queue, not the host's record, says whether the variable is complete: a record
        // handed over between two requests of a split range carries no count of its own.
        if (!FrameQueue.isEmpty())
            return kAccepted;
        std::lock_guard<DriverMutex> lock(ListMutex);
        CountScan(*info);
        FinishVariable(*info, false);
        return kAccepted;
    }

    {
        std::lock_guard<DriverMutex> lock(ListMutex);
        ScanCount = 0;
        info->scanDone = 0;
    }
    // Compared before counting, so a count the host left near INT_MAX cannot overflow; one it
    // left negative counts from 0.
    const int failures = qMax(info->retryCount, 0);
    if (failures < info->retryLimit) {
        info->retryCount = failures + 1;
        return kRepeatPending;
    }
    info->retryCount = 0;
    FrameQueue.clear();
    ComError = true;
    std::lock_guard<DriverMutex> lock(ListMutex);
    FinishVariable(*info, true);
    return result;
}

void Delta_DVP_Series::CountScan(ComInfo &info)
{
    if (info.scanDone != 0)
        return;
    if (++ScanCount > ReadVarList.size()) {
        ScanCount = 0;
        info.scanDone = 1;
    }
}

void Delta_DVP_Series::FinishVariable(const ComInfo &info, bool givenUp)
{
    switch (ComMode) {
    case 1:
        if (!WriteVarList.isEmpty()) {
            NotifyHost(info, WriteVarList, WritesGivenUp, givenUp);
            WriteVarList.removeFirst();
        }
        break;
    case 2:
        if (!OnceReadVarList.isEmpty()) {
            NotifyHost(info, OnceReadVarList, OnceReadsGivenUp, givenUp);
            OnceReadVarList.removeFirst();
        }
        break;
    case 0:
        // The cyclic list is a ring: served or given up, the block goes to the tail (moved as
        // it is, not copied).
        if (!ReadVarList.isEmpty())
            ReadVarList.move(0, ReadVarList.size() - 1);
        break;
    default:
        break;
    }
}

void Delta_DVP_Series::DropUnbuildable(const ComInfo &info)
{
    switch (ComMode) {
    case 1:
        NotifyHost(info, WriteVarList, WritesGivenUp, true);
        WriteVarList.removeFirst();
        break;
    case 2:
        NotifyHost(info, OnceReadVarList, OnceReadsGivenUp, true);
        OnceReadVarList.removeFirst();
        break;
    case 0:
        ReadVarList.removeFirst();
        break;
    default:
        break;
    }
}

void Delta_DVP_Series::NotifyHost(const ComInfo &info, const QList<VarInfo> &list,
                                  QSet<QPair<int, int>> &givenUp, bool headGivenUp)
{
    const VarInfo &head = list.first();
    const QPair<int, int> ids(head.ownerId, head.itemId);
    for (int i = 1; i < list.size(); ++i) {
        if (list.at(i).ownerId == ids.first && list.at(i).itemId == ids.second) {
            // Not the last piece of this request: remember a failure for the final report.
            if (headGivenUp)
                givenUp.insert(ids);
            return;
        }
    }
    const bool anyGivenUp = givenUp.remove(ids) || headGivenUp;
    const HostCallback callback = CallbackFn;
    if (callback)
        callback(info.callbackTag, ids.first, ids.second, anyGivenUp ? 2 : 1);
}
