#ifndef DVP_DELTADVP_RECORDS_H
#define DVP_DELTADVP_RECORDS_H

// The four records shared with the host runtime. Both sides are compiled against the same
// layout; on the 32-bit target every offset below is binding (QString and QByteArray are one
// pointer wide there). Field order must never change.

#include <QByteArray>
#include <QList>
#include <QString>

extern "C" {

// The host's communication settings and status record. The host owns it and may make it
// larger; the driver touches only the named fields (offsets 16..72) and never frees it.
struct ComInfo
{
    int hostReserved0[4] = {}; // 0..15: the host's own, never touched
    int blockSize = 0; // 16: largest block of one request (registers, or groups of 8 bits)
    int hostReserved1 = 0; // 20: the host's own, never touched
    int stationNo = 0; // 24: station of every variable while multiStation is 0
    int retryLimit = 0; // 28: failed answers tolerated before a variable is given up
    int retryCount = 0; // 32: failed answers since the last give-up (driver)
    int multiStation = 0; // 36: 0 one PLC and the fixed mirror; else per-variable stations
    int statusA = 0; // 40: zeroed by SetComInfo
    int frameCount = 0; // 44: requests built for the current variable (driver)
    int framesDone = 0; // 48: requests of the current variable answered so far (driver)
    int statusB = 0; // 52: zeroed by SetComInfo
    int hostParamA = 0; // 56: copied into descriptors built by the driver
    int hostParamB = 0; // 60: likewise
    int writeMode = 0; // 64: 2 queues host writes to the PLC; else mirror only
    int scanDone = 0; // 68: 1 once the cyclic list went round without a failure (driver)
    int callbackTag = 0; // 72: first argument of every host callback
};

// One block of PLC elements of one register type at one station, and what to do with it.
struct VarInfo
{
    int ownerId = 0; // 0: first requester id; selects n of the failure codes
    int itemId = 0; // 4: second requester id
    int operation = 0; // 8: 0 read, 1 write
    int hostParamA = 0; // 12
    int hostParamB = 0; // 16
    int reservedA = 0; // 20
    QString regType; // 24: "X" "Y" "M" "S" "T" "C" "D" "TV" "CV" "32CV"
    QString hostText; // 28
    int reservedB = 0; // 32
    int start = 0; // 36: first element number
    int station = 0; // 40: Modbus slave address; 0 broadcasts
    int count = 0; // 44: elements (groups of 8 bits for bit types on the read lists)
    int stateA = 0; // 48
    int stateB = 0; // 52
    QByteArray data; // 56: the values of a write
};

// One Modbus ASCII request, with what is needed to check and use its answer.
struct ComFrame
{
    QByteArray frame; // 0: ":" to CR LF
    int frameLength = 0; // 4
    int replyLength = 0; // 8: characters the answer must have; 0 when no answer comes
    int dataOffset = 0; // 12: first data character of the answer
    int dataChars = 0; // 16: data characters in the answer
    VarInfo var; // 20: the variable, narrowed to what this request covers
    int reserved1 = 0; // 80
    int reserved2 = 0; // 84
    int reserved3 = 0; // 88
};

// One value the host's screens poll, as handed to ReCreatReadVarList.
struct ReadItem
{
    QString hostName; // 0: not read
    unsigned char hostByte4 = 0; // 4: not read
    unsigned char hostByte5 = 0; // 5: not read
    unsigned char station = 0; // 6: used only in multi-station mode
    unsigned char hostByte7 = 0; // 7: not read
    QString hostName2; // 8: not read
    QString hostText; // 12
    QString regType; // 16
    int count = 0; // 20: single bits, registers or counters
    int hostInt24 = 0; // 24: not read
    int start = 0; // 28: first element number
};

// The host callback: (callbackTag, ownerId, itemId, status 1 served / 2 given up).
typedef void (*HostCallback)(int, int, int, int);

} // extern "C"

#endif // DVP_DELTADVP_RECORDS_H
