#ifndef DVP_HOST_GATEWAY_GATEWAY_PLAN_H
#define DVP_HOST_GATEWAY_GATEWAY_PLAN_H

// What the gateway does with one Modbus TCP request, decided from the unit id and the PDU
// alone: answer at once (an exception, or nothing for a broadcast read), read elements, or
// write them. The PDU is checked by the PLC's own rule (protocol/modbus_pdu.h), so a request
// the PLC would refuse is refused here with the PLC's exception and never reaches the line;
// the gateway's view adds the counter pairs (C200..C255 as two 16-bit registers each, from
// 0x0F00), read and written as the counters they name.
//
// Beyond what the PLC itself answers:
//   01 every write while the gateway is read-only;
//   03 a PDU whose length does not fit its function (the PLC is silent; a TCP client would
//      otherwise wait for nothing);
//   04 a register write that sets half of a 32-bit counter (06, or 16 with an odd number of
//      registers, on C200..C255; in the counter pairs also a 16 from a low half): the driver
//      writes counters whole;
//   0A a unit id that names no station behind the gateway (248..255, or another station than
//      the line's in single-station mode).

#include "host/items/items.h"
#include "protocol/modbus_pdu.h"

#include <QByteArray>
#include <QList>
#include <QVector>
#include <cstdint>

struct PlanContext
{
    bool readOnly = false;
    bool multiStation = false;
    int station = 1; // the line's station in single-station mode
};

struct GatewayPlan
{
    enum Kind {
        Answer, // send `answer` now (an exception PDU)
        Silent, // send nothing: a read or a malformed request to the broadcast unit
        Read, // read `item` and answer with ReadAnswer
        Write // write `writes`, in order, and answer with WriteEchoPdu(request) once served
    } kind
        = Silent;
    QByteArray answer;
    PduRequest request;
    Item item; // Read and Write: the elements the request names
    QList<WriteRequest> writes;
    bool broadcast = false; // unit 0: carried out, answered by none
};

GatewayPlan PlanRequest(const PlanContext &context, std::uint8_t unit, const QByteArray &pdu);

// The answer to a read: `values` holds one value per element of the item (32-bit counters
// whole), as PollSession::ReadValues gives them.
QByteArray ReadAnswer(const PduRequest &request, const QVector<std::uint32_t> &values);

// "D100:8", "2/X17", "32CV200": the item's text as dvp writes it.
QString ItemText(const RegisterType &type, int station, bool withStation, int start, int count);

#endif // DVP_HOST_GATEWAY_GATEWAY_PLAN_H
