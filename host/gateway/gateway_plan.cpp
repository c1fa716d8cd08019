#include "host/gateway/gateway_plan.h"

#include "sim/memory_item.h"

namespace {

constexpr int kMaxStation = 247;

GatewayPlan Refuse(std::uint8_t function, std::uint8_t code)
{
    GatewayPlan plan;
    plan.kind = GatewayPlan::Answer;
    plan.answer = ExceptionPdu(function, code);
    return plan;
}

// The station a unit id names, or 0 when it names none behind the gateway.
int StationOf(const PlanContext &context, std::uint8_t unit)
{
    if (unit > kMaxStation)
        return 0;
    if (!context.multiStation)
        return unit == context.station ? unit : 0;
    return unit;
}

// The values a write puts into each element: bits 0 or 1, registers, or 32-bit counters built
// of a pair of registers, high half first.
QVector<std::uint32_t> WrittenValues(const PduRequest &r)
{
    QVector<std::uint32_t> values;
    if (r.function == kWriteSingleCoil)
        values << (r.value == kCoilOn ? 1u : 0u);
    else if (r.function == kWriteMultipleCoils)
        for (int i = 0; i < r.quantity; ++i)
            values << (r.CoilAt(i) ? 1u : 0u);
    else if (r.first.type->kind == RegKind::Counter32)
        for (int j = 0; j < r.elements; ++j)
            values << (std::uint32_t(r.RegisterAt(2 * j)) << 16 | r.RegisterAt(2 * j + 1));
    else
        for (int k = 0; k < r.quantity; ++k)
            values << r.RegisterAt(k);
    return values;
}

// One write per run of equal values: the driver's write takes one value for a range.
QList<WriteRequest> SplitIntoRuns(const Item &item, const QVector<std::uint32_t> &values,
                                  bool withStation)
{
    QList<WriteRequest> writes;
    int i = 0;
    while (i < values.size()) {
        int end = i + 1;
        while (end < values.size() && values.at(end) == values.at(i))
            ++end;
        WriteRequest w;
        w.item = item;
        w.item.start = item.start + i;
        w.item.count = end - i;
        w.item.text = ItemText(*item.type, item.station, withStation, w.item.start, w.item.count);
        w.value = values.at(i);
        w.valueText = QString::number(w.value);
        writes << w;
        i = end;
    }
    return writes;
}

} // namespace

QString ItemText(const RegisterType &type, int station, bool withStation, int start, int count)
{
    QString text = ElementName(type, start);
    if (count > 1)
        text += QStringLiteral(":%1").arg(count);
    return withStation ? QStringLiteral("%1/%2").arg(station).arg(text) : text;
}

GatewayPlan PlanRequest(const PlanContext &context, std::uint8_t unit, const QByteArray &pdu)
{
    if (pdu.isEmpty())
        return {};
    const auto function = static_cast<std::uint8_t>(pdu.at(0));
    const QByteArray body = pdu.mid(1);
    const bool broadcast = unit == 0;
    if (broadcast && !IsWriteFunction(function))
        return {}; // no station answers a broadcast, and a read is no broadcast
    const int station = broadcast ? 0 : StationOf(context, unit);
    if (!broadcast && station == 0)
        return Refuse(function, kExceptionGatewayPath);
    if (context.readOnly && IsWriteFunction(function))
        return broadcast ? GatewayPlan() : Refuse(function, kExceptionIllegalFunction);

    PduRequest request;
    if (const std::uint8_t code = CheckPdu(function, body, &request, PduView::Gateway))
        return broadcast ? GatewayPlan() : Refuse(function, code);

    GatewayPlan plan;
    plan.request = request;
    plan.broadcast = broadcast;
    Item &item = plan.item;
    item.type = request.first.type;
    // A broadcast in single-station mode reaches the line's one PLC.
    item.station = broadcast && !context.multiStation ? context.station : station;
    item.stationWritten = context.multiStation;
    item.start = request.first.element;
    item.count = request.elements;
    item.text = ItemText(*item.type, item.station, context.multiStation, item.start, item.count);
    if (!IsWriteFunction(function)) {
        plan.kind = GatewayPlan::Read;
        return plan;
    }
    const bool halfCounter
        = item.IsCounter32() && (request.quantity % 2 != 0 || request.firstHalf != 0);
    if (halfCounter)
        return broadcast ? GatewayPlan() : Refuse(function, kExceptionServerFailure);
    plan.kind = GatewayPlan::Write;
    plan.writes = SplitIntoRuns(item, WrittenValues(request), context.multiStation);
    return plan;
}

QByteArray ReadAnswer(const PduRequest &request, const QVector<std::uint32_t> &values)
{
    if (request.IsBitFunction()) {
        QVector<bool> bits;
        for (std::uint32_t v : values)
            bits << (v != 0);
        return BitsPdu(request.function, bits);
    }
    if (request.first.type->kind == RegKind::Counter32)
        return CountersPdu(request, values);
    QVector<std::uint16_t> registers;
    for (std::uint32_t v : values)
        registers << static_cast<std::uint16_t>(v);
    return RegistersPdu(registers);
}
