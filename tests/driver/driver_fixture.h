#ifndef DVP_TESTS_DRIVER_FIXTURE_H
#define DVP_TESTS_DRIVER_FIXTURE_H

// A fresh driver object with a settings record and a recording callback, for tests that drive
// the scheduler and the answer handling directly.

#include "driver/driver.h"
#include "protocol/encoding.h"

#include <gtest/gtest.h>
#include <memory>
#include <vector>

struct CallbackRecord
{
    int tag, ownerId, itemId, status;
    bool operator==(const CallbackRecord &o) const
    {
        return tag == o.tag && ownerId == o.ownerId && itemId == o.itemId && status == o.status;
    }
};

inline std::ostream &operator<<(std::ostream &os, const CallbackRecord &r)
{
    return os << "(" << r.tag << ", " << r.ownerId << ", " << r.itemId << ", " << r.status << ")";
}

inline std::vector<CallbackRecord> &RecordedCallbacks()
{
    static std::vector<CallbackRecord> calls;
    return calls;
}

inline void RecordCallback(int tag, int ownerId, int itemId, int status)
{
    RecordedCallbacks().push_back({ tag, ownerId, itemId, status });
}

inline QByteArray Bytes(const std::vector<int> &values)
{
    QByteArray out;
    for (int v : values)
        out.append(static_cast<char>(v));
    return out;
}

inline VarInfo Var(const char *type, int start, int count, int station = 1, int operation = 0,
                   int ownerId = 0, int itemId = -1)
{
    VarInfo v;
    v.regType = QLatin1String(type);
    v.start = start;
    v.count = count;
    v.station = station;
    v.operation = operation;
    v.ownerId = ownerId;
    v.itemId = itemId;
    return v;
}

// The answer a PLC sends to a read: station, function, byte count, data.
inline QByteArray ReadAnswer(int station, int function, const std::vector<int> &data)
{
    QByteArray body;
    body.append(static_cast<char>(data.size()));
    body.append(Bytes(data));
    return EncodeRequest(station, static_cast<std::uint8_t>(function), body);
}

// A PLC echoes the header of a write request: the request's first 13 characters plus LRC.
inline QByteArray EchoOf(const ComFrame &request)
{
    QByteArray body;
    for (int pos = 5; pos < 13; pos += 2)
        body.append(static_cast<char>(HexByteAt(request.frame, pos)));
    return EncodeRequest(HexByteAt(request.frame, 1), HexByteAt(request.frame, 3), body);
}

class DriverTest : public testing::Test
{
protected:
    void SetUp() override
    {
        RecordedCallbacks().clear();
        info.blockSize = 16;
        info.stationNo = 1;
        info.retryLimit = 2;
        info.writeMode = 2;
        info.callbackTag = 77;
        driver->SetComInfo(&info);
        driver->RegistCallBackFuncIntf(&RecordCallback, 0);
    }

    // Answers whatever request is current with `answer` and returns DataCom's result.
    int Answer(const QByteArray &answer)
    {
        EXPECT_FALSE(driver->FrameQueue.isEmpty());
        return driver->DataCom(&answer);
    }

    // Serves the next request with a well-formed answer (echo for writes, zeros for reads).
    const ComFrame *PollGood()
    {
        ComFrame *f = driver->ComCommunication();
        if (!f)
            return nullptr;
        const ComFrame sent = *f;
        QByteArray answer;
        if (f->replyLength == 0)
            answer.clear();
        else if (f->var.operation == 1)
            answer = EchoOf(*f);
        else
            answer = ReadAnswer(HexByteAt(f->frame, 1), HexByteAt(f->frame, 3),
                                std::vector<int>(static_cast<size_t>(f->dataChars / 2), 0));
        EXPECT_EQ(driver->DataCom(&answer), 1) << answer.constData();
        last = sent;
        return &last;
    }

    ComInfo info;
    std::unique_ptr<Delta_DVP_Series> driver = std::make_unique<Delta_DVP_Series>();
    ComFrame last;
};

#endif // DVP_TESTS_DRIVER_FIXTURE_H
